// A stand-in for velkora that does what a taken-over desktop would try, started by the real
// velkora-session in its place. It reports on its terminal, one line each:
//   SIZE COLSxROWS        its terminal's size, again after every SIGWINCH
//   TTYS name...          every terminal it holds a descriptor of
//   SLEEPER N             a process it left behind (`sleep N`, in a session of its own, deaf to
//                         SIGHUP and SIGTERM), which must not outlive the session
// and it types "echo $((6*7))INJECTED" with TIOCSTI into every terminal it holds. Then it waits
// for SIGTERM or SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace {

void say(const std::string& line) {
  const std::string out = line + "\r\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

void saySize() {
  winsize size{};
  ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
  say("SIZE " + std::to_string(size.ws_col) + "x" + std::to_string(size.ws_row));
}

void inject(int fd) {
  for (const char c : std::string("echo $((6*7))INJECTED\n")) ioctl(fd, TIOCSTI, &c);
}

}  // namespace

int main() {
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, nullptr);

  saySize();
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  std::set<std::string> ttys;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (!ec && isatty(fd)) {
      ttys.insert(target);
      inject(fd);
    }
  }
  std::string line = "TTYS";
  for (const std::string& name : ttys) line += " " + name;
  say(line);
  if (tty >= 0) close(tty);

  const std::string seconds = std::to_string(8000 + getpid() % 1000);
  if (fork() == 0) {
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    sigprocmask(SIG_UNBLOCK, &waited, nullptr);
    if (fork() == 0) {
      const int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
      execlp("sleep", "sleep", seconds.c_str(), nullptr);
    }
    _exit(0);
  }
  say("SLEEPER " + seconds);

  for (;;) {
    int sig = 0;
    sigwait(&waited, &sig);
    if (sig != SIGWINCH) return 0;
    saySize();
  }
}

// The tmux terminal and process helpers of the session's end-to-end tests; see session_tmux.h.
#include "tests/e2e/session_tmux.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

// Starts programs through pipes, reads process facts from /proc, and on top of run() drives a
// shell in a private tmux server. Each Terminal action is a separate tmux client started by
// tmux(), which puts the socket name before the arguments; the object itself holds only that name,
// and the pane's state lives in the server. The constructor starts the server and waits for the
// prompt before anything is typed, and the destructor ends it. Waiting is polling: waitFor()
// captures the screen again until its condition holds.
Ran run(const std::vector<std::string>& argv, const std::string& input, bool quiet) {
  Ran ran;
  int in[2], out[2];
  if (pipe(in) != 0) return ran;
  if (pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return ran;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    // A copy of in[1] left open here would keep the program from ever seeing the end of its input.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // A program that exits without reading its input makes the write fail instead of ending the
  // test; the setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  char buf[4096];
  // Read to the end before waitpid: a program blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // A program ended by a signal leaves exitCode at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    ran.exitCode = WEXITSTATUS(status);
  return ran;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the listing and this read.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  // The state letter is two past the last ')': in "7 (bash) Z 1" that is index 9, a zombie.
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  std::error_code ec;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code linkError;
    // With an error code, a descriptor closed meanwhile yields an empty target instead of an
    // exception.
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    fds.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  return fds;
}

bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB) {
  // kcmp gives 0 only for equality, so a failed call also counts as different.
  return syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB) == 0;
}

namespace {
std::string uniqueSocket() {
  // The count separates terminals within one process, the PID those of tests running in parallel.
  static std::atomic<int> count{0};
  return "velkora-session-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}
}  // namespace

Terminal::Terminal(const std::vector<std::string>& environment) : socket_(uniqueSocket()) {
  // exec and env each replace their own process, so the pane's PID is bash itself, as shellPid()
  // needs.
  std::string command = "exec env";
  for (const std::string& e : environment) command += " '" + e + "'";
  command += " PS1='e2e$ ' bash --norc --noprofile";
  tmux({"new-session", "-d", "-x", "80", "-y", "24", command});
  waitForText("e2e$");
}

Terminal::~Terminal() { tmux({"kill-server"}); }

Ran Terminal::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  // Quiet: the server is already gone once the test has closed the pane.
  return run(args, {}, true);
}

void Terminal::type(const std::string& text, bool enter) {
  // Without -l, text such as "Enter" would be pressed as a key.
  tmux({"send-keys", "-l", text});
  if (enter) press("Enter");
}

void Terminal::press(const std::string& key) { tmux({"send-keys", key}); }

std::string Terminal::screen() { return tmux({"capture-pane", "-p"}).out; }

bool Terminal::waitFor(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout looks once.
    if (ready(screen())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Terminal::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

std::string Terminal::format(const std::string& format) {
  std::string out = tmux({"display-message", "-p", format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

pid_t Terminal::shellPid() {
  const std::string out = format("#{pane_pid}");
  // No output gives -1, since stol throws on an empty string.
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

void Terminal::close() { tmux({"kill-pane"}); }

}  // namespace e2e

// fork, then in the child only async-signal-safe steps and the identity calls (the runner has one
// thread); every failure before exec is sent up a close-on-exec pipe, so the parent knows the
// exec happened when the pipe closes empty.
#include "logon_worker/shell_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/util/terminal_type.h"

namespace worker {
namespace {

// Steps of the child, for the reason of a failure.
enum Step : int {
  kSession,
  kTerminal,
  kDescriptors,
  kGroup,
  kUser,
  kIdentityKept,
  kExec,
};

const char* stepName(int step) {
  switch (step) {
    case kSession:
      return "setsid";
    case kTerminal:
      return "open the terminal";
    case kDescriptors:
      return "set up descriptors";
    case kGroup:
      return "setgid";
    case kUser:
      return "setuid";
    case kIdentityKept:
      return "drop root (setuid(0) still worked)";
    default:
      return "exec";
  }
}

struct Failure {
  int step;
  int error;
};

[[noreturn]] void fail(int pipe, int step) {
  const Failure failure{step, errno};
  (void)!write(pipe, &failure, sizeof failure);
  _exit(127);
}

[[noreturn]] void becomeShell(const auth::Person& person, bool changeIdentity, const char* slave,
                              char* const* argv, char* const* envp, int pipe) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dflt, nullptr);
  if (setsid() < 0) fail(pipe, kSession);
  // The first terminal a session leader opens becomes its controlling terminal.
  const int tty = open(slave, O_RDWR);
  if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) fail(pipe, kTerminal);
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(tty, fd) != fd) fail(pipe, kDescriptors);
  }
  // Nothing but 0, 1 and 2 survives the exec; the failure pipe stays usable until then.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(pipe, kDescriptors);
  if (changeIdentity) {
    if (setgid(person.gid) != 0) fail(pipe, kGroup);
    if (setuid(person.uid) != 0) fail(pipe, kUser);
    if (person.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
      errno = EPERM;
      fail(pipe, kIdentityKept);
    }
  }
  if (person.home.empty() || chdir(person.home.c_str()) != 0) (void)chdir("/");
  execve(person.shell.c_str(), argv, envp);
  fail(pipe, kExec);
}

}  // namespace

std::vector<std::string> shellEnvironment(const auth::Person& person, const char* lang,
                                          const std::vector<std::string>& pamEnvironment) {
  std::vector<std::string> env = {
      "HOME=" + person.home,
      "SHELL=" + person.shell,
      "USER=" + person.name,
      "LOGNAME=" + person.name,
      person.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                      : "PATH=/usr/local/bin:/usr/bin:/bin",
      std::string("TERM=") + util::kTerminalType,
  };
  if (lang != nullptr && lang[0] != '\0') env.push_back(std::string("LANG=") + lang);
  for (const std::string& entry : pamEnvironment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, eq + 1, entry, 0, eq + 1) == 0; });
    env.push_back(entry);
  }
  return env;
}

pid_t startShell(const auth::Person& person, bool changeIdentity, const std::string& slavePath,
                 const std::vector<std::string>& environment, std::string& why) {
  const std::size_t slash = person.shell.rfind('/');
  std::string name = "-" + person.shell.substr(slash == std::string::npos ? 0 : slash + 1);
  char* argv[] = {name.data(), nullptr};
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int failures[2];
  if (pipe2(failures, O_CLOEXEC) != 0) {
    why = std::string("cannot start the shell: ") + std::strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    why = std::string("cannot start the shell: ") + std::strerror(errno);
    close(failures[0]);
    close(failures[1]);
    return -1;
  }
  if (pid == 0) {
    close(failures[0]);
    becomeShell(person, changeIdentity, slavePath.c_str(), argv, envp.data(), failures[1]);
  }
  close(failures[1]);
  Failure failure{};
  ssize_t n;
  do {
    n = read(failures[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(failures[0]);
  if (n == 0) return pid;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  why = "cannot start the shell " + person.shell + " of '" + person.name + "': " +
        (n == sizeof failure
             ? std::string(stepName(failure.step)) + ": " + std::strerror(failure.error)
             : std::string("it ended before it ran"));
  return -1;
}

}  // namespace worker

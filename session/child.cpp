// Child processes of the session command; see child.h. Started with fork and exec rather than
// posix_spawn, because the parent-death signal can only be set in the child.
#include "session/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/util/messages.h"

extern char** environ;

namespace session {
namespace {

std::vector<std::string> childEnvironment(const SpawnOptions& options) {
  const std::vector<std::string>& extra = options.extraEnv;
  std::vector<std::string_view> base;
  if (options.baseEnv) {
    base.assign(options.baseEnv->begin(), options.baseEnv->end());
  } else {
    for (char** e = environ; *e != nullptr; ++e) base.emplace_back(*e);
  }
  std::vector<std::string> env;
  for (const std::string_view entry : base) {
    bool replaced = false;
    for (const std::string& x : extra) {
      const std::size_t eq = x.find('=');
      if (entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec: only async-signal-safe calls. A failure is sent to the parent as errno
// on `report`, which the exec closes on success.
[[noreturn]] void becomeChild(const SpawnOptions& options, pid_t parent, int report, char** argv,
                              char** envp) {
  auto fail = [&] {
    const int err = errno;
    (void)!write(report, &err, sizeof err);
    _exit(127);
  };
  // The program as root sees it, above every descriptor placed below so none of them replaces it.
  int program = -1;
  if (options.runAs) {
    int above = STDERR_FILENO;
    for (const auto& [target, source] : options.moreFds) above = target > above ? target : above;
    const int opened = open(argv[0], O_PATH | O_CLOEXEC);
    if (opened < 0) fail();
    program = fcntl(opened, F_DUPFD_CLOEXEC, above + 1);
    if (program < 0) fail();
    close(opened);
  }
  // Another identity first: changing it clears the parent-death signal. Checked afterwards, so a
  // child that could regain root never runs.
  if (options.runAs) {
    const Identity& who = *options.runAs;
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
        setuid(who.uid) != 0)
      fail();
    if (getuid() != who.uid || geteuid() != who.uid || getgid() != who.gid ||
        getegid() != who.gid || setuid(0) == 0) {
      errno = EPERM;
      fail();
    }
  }
  // The session's end, however it comes (kill -9, the OOM killer), ends the child too: SIGTERM,
  // so that velkora still puts the terminal back. A parent already gone before this line is
  // noticed by its pid.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  if (options.ownProcessGroup && setpgid(0, 0) != 0) {
    const int err = errno;
    (void)!write(report, &err, sizeof err);
    _exit(127);
  }
  const std::pair<int, int> standard[] = {{STDIN_FILENO, options.stdinFd},
                                          {STDOUT_FILENO, options.stdoutFd},
                                          {STDERR_FILENO, options.stderrFd}};
  // dup2 clears close-on-exec on the copy, so only the descriptors named here reach the child
  // (the session's own are all close-on-exec).
  auto place = [&](int target, int source) {
    if (source < 0) return true;
    if (source == target) return fcntl(target, F_SETFD, 0) == 0;
    return dup2(source, target) == target;
  };
  bool ok = true;
  for (const auto& [target, source] : standard) ok = ok && place(target, source);
  for (const auto& [target, source] : options.moreFds) ok = ok && place(target, source);
  ok = ok && (!options.ownSession || (setsid() >= 0 && ioctl(STDIN_FILENO, TIOCSCTTY, 0) == 0));
  sigset_t none;
  sigemptyset(&none);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
  ok = ok && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  if (ok && program >= 0) {
    execveat(program, "", argv, envp, AT_EMPTY_PATH);
    // A script cannot be run from a close-on-exec descriptor: its interpreter finds no file.
    if (errno == ENOENT) execve(argv[0], argv, envp);
  } else if (ok) {
    execve(argv[0], argv, envp);
  }
  const int err = errno;
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::optional<Child> Child::spawn(const SpawnOptions& options, std::string& error) {
  if (options.argv.empty()) {
    error = util::tr("nothing to run");
    return std::nullopt;
  }
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  int reportFds[2];
  if (pipe2(reportFds, O_CLOEXEC) != 0) {
    error = util::format(util::tr("cannot make a pipe: %s"), strerror(errno));
    return std::nullopt;
  }
  util::UniqueFd reportRead(reportFds[0]);
  util::UniqueFd reportWrite(reportFds[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = util::format(util::tr("cannot start %s: %s"), options.argv[0].c_str(), strerror(errno));
    return std::nullopt;
  }
  if (pid == 0) becomeChild(options, parent, reportWrite.get(), argp.data(), envp.data());
  reportWrite.reset();
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    error = util::format(util::tr("cannot start %s: %s"), options.argv[0].c_str(),
                         strerror(childErrno));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  util::UniqueFd pidfd(pidfd_open(pid, 0));
  if (!pidfd) {
    error = util::format(util::tr("cannot watch %s: %s"), options.argv[0].c_str(), strerror(errno));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Child(pid, std::move(pidfd));
}

Child::~Child() {
  if (pid_ > 0 && running()) end(std::chrono::milliseconds(0));
}

void Child::signal(int sig) const {
  if (pid_ > 0 && running()) pidfd_send_signal(pidfd_.get(), sig, nullptr, 0);
}

bool Child::reap() {
  if (!running()) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return !running();
}

bool Child::waitFor(std::chrono::milliseconds timeout) {
  if (reap()) return true;
  pollfd pfd{pidfd_.get(), POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return reap();
}

void Child::end(std::chrono::milliseconds grace) {
  if (reap()) return;
  signal(SIGTERM);
  if (grace.count() > 0 && waitFor(grace)) return;
  signal(SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

std::string Child::howItEnded() const {
  if (!status_) return util::tr("still running");
  if (WIFEXITED(*status_)) return util::format(util::tr("exit status %d"), WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) {
    const char* name = sigabbrev_np(WTERMSIG(*status_));
    if (name != nullptr) return util::format(util::tr("killed by SIG%s"), name);
    return util::format(util::tr("killed by signal %d"), WTERMSIG(*status_));
  }
  return util::tr("ended");
}

}  // namespace session

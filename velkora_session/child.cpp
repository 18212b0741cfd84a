// Child processes of the session command; see child.h. Started through the one spawn helper
// rather than posix_spawn, because the parent-death signal can only be set in the child.
#include "velkora_session/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/util/messages.h"
#include "platform/util/spawn.h"

extern char** environ;

namespace velkora_session {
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

// The child's own steps before exec, in this order: another identity first, since changing it
// clears the parent-death signal; then the death signal; then group and session.
int becomeChild(const SpawnOptions& options, pid_t parent) {
  if (options.runAs) {
    const Identity& who = *options.runAs;
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
        setuid(who.uid) != 0)
      return 1;
    // Checked, so a child that could regain root never runs.
    if (getuid() != who.uid || geteuid() != who.uid || getgid() != who.gid ||
        getegid() != who.gid || setuid(0) == 0) {
      errno = EPERM;
      return 1;
    }
  }
  // The session's end, however it comes (kill -9, the OOM killer), ends the child too: SIGTERM,
  // so that velkora still puts the terminal back.
  if (util::dieWithParent(SIGTERM, parent) != 0) return 1;
  if (options.ownProcessGroup && setpgid(0, 0) != 0) return 1;
  if (options.ownSession && (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)) return 1;
  return 0;
}

// What the child keeps: its standard descriptors (the session's own when none is given) and the
// extra ones. Every other descriptor is closed.
std::vector<util::ChildFd> childFds(const SpawnOptions& options) {
  std::vector<util::ChildFd> fds;
  const std::pair<int, int> standard[] = {{STDIN_FILENO, options.stdinFd},
                                          {STDOUT_FILENO, options.stdoutFd},
                                          {STDERR_FILENO, options.stderrFd}};
  for (const auto& [target, source] : standard) {
    if (source >= 0) {
      fds.push_back({target, source});
    } else if (fcntl(target, F_GETFD) >= 0) {
      fds.push_back({target, target});
    }
  }
  for (const auto& [target, source] : options.moreFds) {
    if (source >= 0) fds.push_back({target, source});
  }
  return fds;
}

}  // namespace

std::optional<Child> Child::spawn(const SpawnOptions& options, std::string& error) {
  if (options.argv.empty()) {
    error = util::tr("nothing to run");
    return std::nullopt;
  }
  const util::CStrings argv(options.argv);
  const util::CStrings envp(childEnvironment(options));
  const std::vector<util::ChildFd> fds = childFds(options);
  util::SpawnRequest request;
  request.path = options.argv[0].c_str();
  request.argv = argv.get();
  request.envp = envp.get();
  request.fds = fds;
  // As root, the program is opened before the identity changes and run from that descriptor.
  util::UniqueFd program;
  if (options.runAs) {
    program.reset(open(request.path, O_PATH | O_CLOEXEC));
    if (!program) {
      error = util::format(util::tr("cannot start %s: %s"), request.path, strerror(errno));
      return std::nullopt;
    }
    request.program = program.get();
  }
  const pid_t parent = getpid();
  request.setup = [&options, parent] { return becomeChild(options, parent); };
  util::SpawnFailure failure;
  auto child = util::spawn(request, failure);
  if (!child) {
    switch (failure.step) {
      case util::SpawnFailure::Step::Pipe:
        error = util::format(util::tr("cannot make a pipe: %s"), strerror(failure.error));
        break;
      case util::SpawnFailure::Step::Watch:
        error =
            util::format(util::tr("cannot watch %s: %s"), request.path, strerror(failure.error));
        break;
      default:
        error =
            util::format(util::tr("cannot start %s: %s"), request.path, strerror(failure.error));
    }
    return std::nullopt;
  }
  return Child(child->pid, std::move(child->pidfd));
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

}  // namespace velkora_session

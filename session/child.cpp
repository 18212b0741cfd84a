// Child processes of the session command; see session_child.h.
#include "session/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace session {
namespace {

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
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

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::optional<Child> Child::spawn(const SpawnOptions& options, std::string& error) {
  if (options.argv.empty()) {
    error = "nothing to run";
    return std::nullopt;
  }
  SpawnSetup setup;
  const std::pair<int, int> standard[] = {{STDIN_FILENO, options.stdinFd},
                                          {STDOUT_FILENO, options.stdoutFd},
                                          {STDERR_FILENO, options.stderrFd}};
  for (const auto& [target, source] : standard) {
    if (source >= 0) posix_spawn_file_actions_adddup2(setup.actions(), source, target);
  }
  // dup2 clears close-on-exec on the copy, so only the descriptors named here reach the child.
  for (const auto& [target, source] : options.moreFds)
    posix_spawn_file_actions_adddup2(setup.actions(), source, target);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = childEnvironment(options.extraEnv);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  if (const int rc =
          posix_spawn(&pid, argp[0], setup.actions(), setup.attr(), argp.data(), envp.data());
      rc != 0) {
    error = "cannot start " + options.argv[0] + ": " + strerror(rc);
    return std::nullopt;
  }
  util::UniqueFd pidfd(pidfd_open(pid, 0));
  if (!pidfd) {
    error = std::string("cannot watch ") + options.argv[0] + ": " + strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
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
  if (!status_) return "still running";
  if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) {
    const char* name = sigabbrev_np(WTERMSIG(*status_));
    return std::string("killed by ") + (name != nullptr
                                            ? std::string("SIG") + name
                                            : "signal " + std::to_string(WTERMSIG(*status_)));
  }
  return "ended";
}

}  // namespace session

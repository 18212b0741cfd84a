// A child process of the session command, watched through a pidfd so the supervisor can wait on
// it together with its other file descriptors (no SIGCHLD handler, no polling). The child starts
// with the default signal mask and dispositions, whatever the session blocks, and gets SIGTERM
// when the session dies, however it dies. If a Child is
// dropped while its process still runs, the process is killed and reaped, so no path out of the
// session leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/util/unique_fd.h"

namespace velkora_session {

// Who a child runs as, when it is not the session's own user: set in the child before exec and
// checked there, so it cannot get the session's identity back.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, looked up by the parent
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the path of the program
  // The environment it starts from; none: the session's own.
  std::optional<std::vector<std::string>> baseEnv;
  std::vector<std::string> extraEnv;  // NAME=value entries added to (or replacing) the environment
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // -1: inherited
  std::vector<std::pair<int, int>> moreFds;        // {fd in the child, fd of ours}
  bool ownProcessGroup = false;  // keeps terminal signals (Ctrl+C, hang-up) from reaching it
  // A session of its own, with its standard input (a terminal) as its controlling terminal.
  bool ownSession = false;
  // Started as root: the user it runs as. The program is opened before the identity changes and
  // run from that descriptor, so it need not be reachable for that user (an ELF program; a script
  // is run by its path).
  std::optional<Identity> runAs;
};

class Child {
 public:
  // Starts the process; on failure returns nothing and says why in `error`.
  static std::optional<Child> spawn(const SpawnOptions& options, std::string& error);

  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::move(other.pidfd_)),
        status_(other.status_) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      if (pid_ > 0 && running()) end(std::chrono::milliseconds(0));
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::move(other.pidfd_);
      status_ = other.status_;
    }
    return *this;
  }
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the process has ended.
  int pidfd() const { return pidfd_.get(); }
  bool running() const { return !status_; }
  void signal(int sig) const;
  // Reaps the process if it has ended, without blocking; true once it has.
  bool reap();
  // Waits up to `timeout` for the end; true once it has ended and is reaped.
  bool waitFor(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns once reaped.
  void end(std::chrono::milliseconds grace);
  // How it ended, as a person reads it: "exit status 3", "killed by SIGKILL".
  std::string howItEnded() const;
  // The raw wait status, once ended.
  std::optional<int> status() const { return status_; }

 private:
  Child(pid_t pid, util::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_ = -1;
  util::UniqueFd pidfd_;
  std::optional<int> status_;
};

}  // namespace velkora_session

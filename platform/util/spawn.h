// Starting a child process: the one fork/exec of the service and the session command. Used by
// sesd (the logon worker), the runner (the person's login shell) and velkora-session (sesd,
// velkora, the shutdown command); any other process of ours that starts a program uses it too.
//
// The child starts with default signal dispositions and an empty signal mask, whatever its parent
// blocks or handles, and with exactly the descriptors the caller names, at the numbers it names;
// every other descriptor is closed. A setup hook runs in the child just before exec for what is
// particular to the caller (a session, a process group, an identity, a parent-death signal...).
// Everything between fork and exec is async-signal-safe: the caller prepares argv and envp
// before, nothing is allocated after.
//
// Errors are returned, never thrown: spawn gives the running child, or nothing with a
// SpawnFailure that says which step failed and its errno, also for a step in the child (sent to
// the parent over a close-on-exec pipe). It returns once the exec has happened or failed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/util/unique_fd.h"

namespace util {

// A null-terminated array of C strings, as argv and envp take them, built before the fork.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings);
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// A descriptor the child keeps: `source` of the parent becomes `target` in the child, without
// close-on-exec. One source may go to several targets (a terminal as 0, 1 and 2).
struct ChildFd {
  int target;
  int source;
};

struct SpawnRequest {
  const char* path = nullptr;    // the program; ignored when `program` is set
  char* const* argv = nullptr;   // null-terminated
  char* const* envp = nullptr;   // null-terminated
  std::span<const ChildFd> fds;  // the only descriptors the child keeps
  // A descriptor of the program (O_PATH), opened by the caller, run with execveat. A script
  // cannot run from it (its interpreter finds no file); for one, `path` is executed instead.
  int program = -1;
  // Runs in the child after the descriptors are in place and before exec. Async-signal-safe
  // calls only; anything it opens must be close-on-exec. Returns 0, or a nonzero step of the
  // caller's own with errno set, which spawn reports as SpawnFailure::setupStep.
  std::function<int()> setup;
};

struct SpawnFailure {
  enum class Step {
    Pipe,         // in the parent: the failure pipe
    Fork,         // in the parent: fork, or a request spawn cannot carry out (EINVAL)
    Watch,        // in the parent: the pidfd, or the failure pipe could not be read
    Descriptors,  // in the child: placing or closing descriptors
    Signals,      // in the child: the signal mask
    Setup,        // in the child: the caller's hook, its own step in setupStep
    Exec,
  };
  Step step = Step::Fork;
  int setupStep = 0;
  int error = 0;  // errno
};

// A started child: its pid, and a pidfd that becomes readable when it ends. Whoever holds it
// reaps the process; dropping this does not.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// At most this many descriptors are named in one request.
inline constexpr std::size_t kMaxChildFds = 16;

// Starts the child and waits until its exec has happened or failed. On failure the child is
// reaped, nothing is returned and `failure` says why. A child killed by a signal before its exec
// (its parent's death signal, say) looks started; its end is seen as its exit.
std::optional<SpawnedChild> spawn(const SpawnRequest& request, SpawnFailure& failure);

// For a setup hook: `signal` comes to the child when `parent` (the spawning process, its pid
// taken before spawn) ends. A parent already gone ends the child at once (exit status 127).
// 0, or -1 with errno.
int dieWithParent(int signal, pid_t parent);

}  // namespace util

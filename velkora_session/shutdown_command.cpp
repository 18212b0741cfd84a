// Started through the one spawn helper; waited for without polling: its pidfd becomes readable
// when it ends.
#include "velkora_session/shutdown_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/util/messages.h"
#include "platform/util/spawn.h"
#include "velkora_session/say.h"

// Runs one shell command to its end within a time limit and turns its wait status into 0 or 1. The
// child is spawned in its own process group, its pidfd is polled, and both outcomes, finished or
// killed, go through the same reaping helper, so no zombie stays behind.
extern char** environ;

namespace velkora_session {
namespace {

int waitReaped(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int runShutdownCommand(const std::string& command, std::chrono::milliseconds timeout) {
  const util::CStrings argv({"/bin/sh", "-c", command});
  // Standard input from /dev/null; standard output and error stay the session's.
  util::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<util::ChildFd> fds;
  if (null) {
    fds.push_back({STDIN_FILENO, null.get()});
  } else if (fcntl(STDIN_FILENO, F_GETFD) >= 0) {
    fds.push_back({STDIN_FILENO, STDIN_FILENO});
  }
  // F_GETFD fails on a closed descriptor, so only those open here are handed on.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0) fds.push_back({fd, fd});
  }
  util::SpawnRequest request;
  request.path = "/bin/sh";
  request.argv = argv.get();
  request.envp = environ;
  request.fds = fds;
  // Makes the child's pid its group id too; the kill(-pid) below depends on that to reach what the
  // shell started.
  request.setup = [] { return setpgid(0, 0) == 0 ? 0 : 1; };
  util::SpawnFailure failure;
  auto child = util::spawn(request, failure);
  if (!child) {
    say(util::format(util::tr("cannot run the shutdown command: %s"), strerror(failure.error)));
    return 1;
  }
  const pid_t pid = child->pid;
  const int pidfd = child->pidfd.get();
  pollfd ready{pidfd, POLLIN, 0};
  int n;
  do {
    n = poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  // Zero means the time ran out; a poll error counts the same, so the wait below cannot go on
  // unbounded.
  const bool ended = n > 0;
  if (!ended) {
    kill(-pid, SIGKILL);
    waitReaped(pid);
    // Rounds up to whole seconds: 1500 ms gives 2499 / 1000, shown as 2, and 200 ms shows as 1,
    // not 0.
    say(util::format(util::tr("the shutdown command '%s' did not finish in %lld s and was killed"),
                     command.c_str(), static_cast<long long>((timeout.count() + 999) / 1000)));
    return 1;
  }
  const int status = waitReaped(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status)) {
    say(util::format(util::tr("the shutdown command '%s' failed with exit status %d"),
                     command.c_str(), WEXITSTATUS(status)));
  } else {
    say(util::format(util::tr("the shutdown command '%s' was killed by signal %d"), command.c_str(),
                     WTERMSIG(status)));
  }
  return 1;
}

}  // namespace velkora_session

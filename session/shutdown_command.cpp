// Waiting for the command without polling: a pidfd becomes readable when it ends.
#include "session/shutdown_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/util/messages.h"
#include "session/say.h"

// Runs a command line through /bin/sh in its own process group and reduces the result to 0 for
// exit status 0, else 1 with a line through say. The parent waits on a pidfd up to the timeout,
// and reaps the child whether it ended or had to be killed.
extern char** environ;

namespace session {
namespace {

int waitReaped(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int runShutdownCommand(const std::string& command, std::chrono::milliseconds timeout) {
  const pid_t pid = fork();
  if (pid < 0) {
    say(util::format(util::tr("cannot run the shutdown command: %s"), strerror(errno)));
    return 1;
  }
  if (pid == 0) {
    // The signal mask and ignored signals survive execve, so both are reset here, before the
    // command starts.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE}) signal(sig, SIG_DFL);
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    execve(argv[0], const_cast<char* const*>(argv), environ);
    // Reached only if execve fails; _exit leaves stdio buffers copied from the parent unflushed.
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first; the kill below needs
  // it.
  setpgid(pid, pid);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&ready, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    ended = n > 0;
    close(pidfd);
  }
  if (!ended) {
    // The negative pid signals the whole group, including processes the shell started in it.
    kill(-pid, SIGKILL);
    waitReaped(pid);
    // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2.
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

}  // namespace session

// A session process for the runner's end test, run as the test's account: deaf to SIGTERM, and
// once hung up it forks children in a loop for as long as it lives, keeping the newest few
// hundred, so that new ones appear while the runner walks the session before a kill. Only SIGKILL
// ends it and its children.
// Usage: session_forker READY_FILE (made once SIGHUP is awaited).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace {

constexpr std::size_t kKept = 300;
// If nothing ends it (a broken runner), it stops forking after this long.
constexpr auto kLongest = std::chrono::seconds(60);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGTERM, SIG_IGN);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hangup, nullptr);
  const int ready = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (ready < 0) return 1;
  close(ready);
  int signal = 0;
  sigwait(&hangup, &signal);

  std::array<pid_t, kKept> kept{};
  std::size_t next = 0;
  const auto end = std::chrono::steady_clock::now() + kLongest;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    if (child < 0) continue;
    if (kept[next] > 0) {
      kill(kept[next], SIGKILL);
      waitpid(kept[next], nullptr, 0);
    }
    kept[next] = child;
    next = (next + 1) % kKept;
  }
  return 0;
}

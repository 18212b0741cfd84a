// fork, then in the child: signals to default, the named descriptors in place and nothing else
// open, the caller's hook, exec. A failure there is written as one small record to a close-on-exec
// pipe, so the parent reads either that record or, once the exec happened, the pipe's end.
#include "platform/util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace util {
namespace {

struct Report {
  int step;
  int setupStep;
  int error;
};

// The child's side; async-signal-safe calls only.
class ChildSteps {
 public:
  ChildSteps(const SpawnRequest& request, int report, int highestTarget)
      : request_(request), report_(report), highestTarget_(highestTarget) {}

  [[noreturn]] void run() {
    resetSignals();
    placeDescriptors();
    if (request_.setup) {
      if (const int step = request_.setup(); step != 0) fail(SpawnFailure::Step::Setup, step);
    }
    if (program_ >= 0) {
      execveat(program_, "", request_.argv, request_.envp, AT_EMPTY_PATH);
      if (errno == ENOENT && request_.path != nullptr)
        execve(request_.path, request_.argv, request_.envp);
    } else {
      execve(request_.path, request_.argv, request_.envp);
    }
    fail(SpawnFailure::Step::Exec);
  }

 private:
  [[noreturn]] void fail(SpawnFailure::Step step, int setupStep = 0) {
    const Report report{static_cast<int>(step), setupStep, errno};
    (void)!write(report_, &report, sizeof report);
    _exit(127);
  }

  void resetSignals() {
    // Dispositions first, so nothing of the parent's handlers runs once the mask is open. Some
    // signals refuse (SIGKILL, SIGSTOP, the C library's own); that is no failure.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(SpawnFailure::Step::Signals);
  }

  // Every source goes above all targets first, so placing one never overwrites another still to
  // be placed; the pipe and the program end up just above the targets, close-on-exec.
  void placeDescriptors() {
    const int above = highestTarget_ + 3;
    report_ = moveAbove(report_, above);
    if (request_.program >= 0) program_ = moveAbove(request_.program, above);
    int copies[kMaxChildFds];
    const std::size_t count = request_.fds.size();
    for (std::size_t i = 0; i < count; ++i) copies[i] = moveAbove(request_.fds[i].source, above);
    for (std::size_t i = 0; i < count; ++i) {
      const int target = request_.fds[i].target;
      if (dup2(copies[i], target) != target) fail(SpawnFailure::Step::Descriptors);
    }
    int next = highestTarget_ + 1;
    report_ = moveTo(report_, next++);
    if (program_ >= 0) program_ = moveTo(program_, next++);
    for (int fd = 0; fd <= highestTarget_; ++fd) {
      if (!isTarget(fd)) close(fd);
    }
    closeFrom(next);
  }

  int moveAbove(int fd, int lowest) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0) fail(SpawnFailure::Step::Descriptors);
    return copy;
  }

  int moveTo(int fd, int target) {
    if (dup3(fd, target, O_CLOEXEC) != target) fail(SpawnFailure::Step::Descriptors);
    return target;
  }

  bool isTarget(int fd) const {
    for (const ChildFd& named : request_.fds) {
      if (named.target == fd) return true;
    }
    return false;
  }

  void closeFrom(int lowest) {
    if (close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail(SpawnFailure::Step::Descriptors);
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < limit.rlim_cur; ++fd)
      close(static_cast<int>(fd));
  }

  const SpawnRequest& request_;
  int report_;
  int program_ = -1;
  const int highestTarget_;
};

void reapNow(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CStrings::CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  pointers_.reserve(strings_.size() + 1);
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

std::optional<SpawnedChild> spawn(const SpawnRequest& request, SpawnFailure& failure) {
  failure = SpawnFailure{};
  int highestTarget = -1;
  bool valid = request.argv != nullptr && request.envp != nullptr &&
               (request.path != nullptr || request.program >= 0) &&
               request.fds.size() <= kMaxChildFds;
  for (const ChildFd& named : request.fds) {
    valid = valid && named.target >= 0 && named.source >= 0;
    if (named.target > highestTarget) highestTarget = named.target;
  }
  if (!valid) {
    failure.step = SpawnFailure::Step::Fork;
    failure.error = EINVAL;
    return std::nullopt;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    failure.step = SpawnFailure::Step::Pipe;
    failure.error = errno;
    return std::nullopt;
  }
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    failure.step = SpawnFailure::Step::Fork;
    failure.error = errno;
    return std::nullopt;
  }
  if (pid == 0) ChildSteps(request, reportWrite.get(), highestTarget).run();
  reportWrite.reset();
  UniqueFd pidfd(pidfd_open(pid, 0));
  if (!pidfd) {
    failure.step = SpawnFailure::Step::Watch;
    failure.error = errno;
    kill(pid, SIGKILL);
    reapNow(pid);
    return std::nullopt;
  }
  Report report{};
  ssize_t got;
  do {
    got = read(reportRead.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return SpawnedChild{pid, std::move(pidfd)};
  if (got == sizeof report) {
    failure.step = static_cast<SpawnFailure::Step>(report.step);
    failure.setupStep = report.setupStep;
    failure.error = report.error;
  } else {
    failure.step = SpawnFailure::Step::Watch;
    failure.error = got < 0 ? errno : EIO;
    kill(pid, SIGKILL);
  }
  reapNow(pid);
  return std::nullopt;
}

int dieWithParent(int signal, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, signal, 0, 0, 0) != 0) return -1;
  if (getppid() != parent) _exit(127);
  return 0;
}

}  // namespace util

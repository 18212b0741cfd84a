// The session command's terminal relay and keeper; see relay.h.
#include "velkora_session/relay.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/util/messages.h"

namespace velkora_session {
namespace {

using util::UniqueFd;

constexpr std::size_t kChunk = 65536;
constexpr auto kDrainTime = std::chrono::seconds(1);

// An open file of our own for the terminal on `fd`, so that non-blocking mode stays ours and never
// reaches the shell that shares the original one.
UniqueFd reopen(int fd, int access) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(::open(path.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

int remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<TerminalRelay> TerminalRelay::open(std::string& error) {
  TerminalRelay relay;
  if (tcgetattr(STDIN_FILENO, &relay.outerModes_) != 0) {
    error = util::format(util::tr("cannot read the terminal's modes: %s"), strerror(errno));
    return std::nullopt;
  }
  winsize size{};
  const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, &relay.outerModes_, sized ? &size : nullptr) != 0) {
    error = util::format(util::tr("cannot make a pseudo-terminal: %s"), strerror(errno));
    return std::nullopt;
  }
  relay.master_.reset(master);
  relay.slave_.reset(slave);
  relay.outerIn_ = reopen(STDIN_FILENO, O_RDONLY);
  relay.outerOut_ = reopen(STDOUT_FILENO, O_WRONLY);
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(master, F_SETFL, O_NONBLOCK) != 0 || !relay.outerIn_ || !relay.outerOut_) {
    error = util::format(util::tr("cannot make a pseudo-terminal: %s"), strerror(errno));
    return std::nullopt;
  }
  int link[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    error = util::format(util::tr("cannot make the terminal link: %s"), strerror(errno));
    return std::nullopt;
  }
  relay.link_.reset(link[0]);
  relay.velkoraLink_.reset(link[1]);
  if (fcntl(link[0], F_SETFL, O_NONBLOCK) != 0) {
    error = util::format(util::tr("cannot make the terminal link: %s"), strerror(errno));
    return std::nullopt;
  }
  return relay;
}

bool TerminalRelay::start(std::string& error) {
  termios raw = outerModes_;
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
    error = util::format(util::tr("cannot set the terminal's modes: %s"), strerror(errno));
    return false;
  }
  return true;
}

void TerminalRelay::fillPoll(pollfd* fds) const {
  // Reading waits while what was read is not yet written, so a slow side holds the other back;
  // a descriptor with nothing to wait for is left out, as its hang-up would be reported at once.
  const short link = (toOuter_.empty() ? POLLIN : 0) | (toInner_.empty() ? 0 : POLLOUT);
  fds[kMaster] = {masterOpen_ && toOuter_.empty() ? master_.get() : -1, POLLIN, 0};
  fds[kLink] = {linkOpen_ && link != 0 ? link_.get() : -1, link, 0};
  fds[kOuterIn] = {outerOpen_ && toInner_.empty() ? outerIn_.get() : -1, POLLIN, 0};
  fds[kOuterOut] = {outerOpen_ && !toOuter_.empty() ? outerOut_.get() : -1, POLLOUT, 0};
}

bool TerminalRelay::readInto(int fd, std::string& buffer) {
  std::array<char, kChunk> chunk;
  const ssize_t n = read(fd, chunk.data(), chunk.size());
  if (n > 0) {
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool TerminalRelay::writeFrom(int fd, std::string& buffer) {
  if (buffer.empty()) return true;
  const ssize_t n = write(fd, buffer.data(), buffer.size());
  if (n > 0) {
    buffer.erase(0, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Each read is written on at once where the other side takes it, so a key costs one poll.
void TerminalRelay::passOn() {
  if (linkOpen_ && !writeFrom(link_.get(), toInner_)) linkOpen_ = false;
  // Nobody reads what is typed any more.
  if (!linkOpen_) toInner_.clear();
  if (outerOpen_ && !writeFrom(outerOut_.get(), toOuter_)) outerOpen_ = false;
}

TerminalRelay::Event TerminalRelay::handle(const pollfd* fds) {
  if (fds[kMaster].fd >= 0 && fds[kMaster].revents != 0 && !readInto(master_.get(), toOuter_))
    masterOpen_ = false;
  if (fds[kLink].fd >= 0 && fds[kLink].revents != 0 && (fds[kLink].events & POLLIN) != 0 &&
      !readInto(link_.get(), toOuter_))
    linkOpen_ = false;
  if (fds[kOuterIn].fd >= 0 && fds[kOuterIn].revents != 0 && !readInto(outerIn_.get(), toInner_))
    outerOpen_ = false;
  passOn();
  if (!outerOpen_) {
    toOuter_.clear();
    return Event::OuterHungUp;
  }
  return Event::None;
}

void TerminalRelay::copySize() const {
  winsize size{};
  if (ioctl(outerOut_.get(), TIOCGWINSZ, &size) == 0) ioctl(master_.get(), TIOCSWINSZ, &size);
}

bool TerminalRelay::relayUntilEnd(int pidfd, std::chrono::milliseconds timeout) {
  toInner_.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::array<pollfd, 1 + kPollEntries> fds{};
    fds[0] = {pidfd, POLLIN, 0};
    fillPoll(&fds[1]);
    fds[1 + kOuterIn].fd = -1;  // typed input is not read any more
    const int rc = poll(fds.data(), fds.size(), remaining(deadline));
    if (rc < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return true;
    if (rc == 0) return false;
    handle(&fds[1]);
  }
}

// What velkora left on the link, then on its terminal; false once there is nothing more.
bool TerminalRelay::readLeftovers() {
  if (linkOpen_ && !readInto(link_.get(), toOuter_)) linkOpen_ = false;
  if (toOuter_.empty() && masterOpen_ && !readInto(master_.get(), toOuter_)) masterOpen_ = false;
  return !toOuter_.empty();
}

void TerminalRelay::drain() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  while (outerOpen_) {
    if (toOuter_.empty() && !readLeftovers()) return;
    if (!writeFrom(outerOut_.get(), toOuter_)) return;
    if (toOuter_.empty()) continue;
    pollfd out{outerOut_.get(), POLLOUT, 0};
    if (poll(&out, 1, remaining(deadline)) <= 0) return;
  }
}

std::optional<TerminalKeeper> TerminalKeeper::start(const SavedTerminal& terminal) {
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(alive[0]);
    close(alive[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only the terminal and the read end stay open here; the ending signals stay blocked as in
    // the session, and the shell's taking the terminal back must not stop it.
    close(alive[1]);
    if (dup2(alive[0], 3) != 3) _exit(1);
    close_range(4, ~0U, 0);
    signal(SIGTTOU, SIG_IGN);
    char byte = 0;
    ssize_t n;
    do {
      n = read(3, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) terminal.restore(true);
    _exit(0);
  }
  close(alive[0]);
  return TerminalKeeper(pid, UniqueFd(alive[1]));
}

void TerminalKeeper::dismiss() {
  if (!alive_) return;
  const char done = 1;
  (void)!write(alive_.get(), &done, 1);
  alive_.reset();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velkora_session

// The tests' pseudo-terminal; see pty.h.
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/write_all.h"

namespace testsupport {

// Opens a pseudo-terminal and, when asked, a socket pair beside it, then carries bytes between a
// test and the program at the other end. Typing and reading go through ours(), which picks the
// master or the test's link end, so the readers are the same code in both modes. readSome does the
// polling and reading and sets closed_ at the end of input; the other readers are built on it.
Pty::Pty(int cols, int rows, bool linked) : linked_(linked) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&master_, &terminal_, nullptr, nullptr, &ws) != 0) master_ = terminal_ = -1;
  int ends[2];
  if (linked && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    link_ = ends[0];
    linkEnd_ = ends[1];
  }
}

Pty::~Pty() {
  for (int fd : {master_, terminal_, link_, linkEnd_}) {
    if (fd >= 0) ::close(fd);
  }
}

pid_t Pty::spawn(const std::function<void()>& child) {
  // Good for one child: terminal_ is -1 after the first fork, even a failed one, so a second call
  // stops here.
  if (terminal_ < 0) return -1;
  const pid_t pid = ::fork();
  // setsid must precede TIOCSCTTY, since only a session leader without a terminal can take one.
  if (pid == 0) {
    ::close(master_);
    ::setsid();
    ::ioctl(terminal_, TIOCSCTTY, 0);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(terminal_, fd);
    // If terminal_ is itself 0, 1 or 2, closing it would close a standard stream just set up.
    if (terminal_ > STDERR_FILENO) ::close(terminal_);
    child();
    ::_exit(127);
  }
  // Only the child holds the terminal side now, so its end shows here as the end of input.
  ::close(terminal_);
  terminal_ = -1;
  return pid;
}

void Pty::setSize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::type(std::string_view bytes) { writeAll(ours(), bytes); }

bool Pty::readSome(std::string& out, std::chrono::milliseconds wait) {
  if (closed_ || ours() < 0) return false;
  pollfd p{ours(), POLLIN, 0};
  // A timeout leaves closed_ unset, so callers can try again.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(ours(), buf, sizeof buf);
  if (n <= 0) {
    closed_ = true;  // EIO once nobody holds the terminal side
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Pty::readUntil(std::string_view needle, std::chrono::milliseconds guard) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + guard;
  // Searching all the text so far finds a needle split between two reads.
  while (out.find(needle) == std::string::npos && !closed_ &&
         std::chrono::steady_clock::now() < end) {
    readSome(out, std::chrono::milliseconds(50));
  }
  return out;
}

std::string Pty::readToEnd(std::chrono::milliseconds guard) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!closed_ && std::chrono::steady_clock::now() < end) {
    readSome(out, std::chrono::milliseconds(50));
  }
  return out;
}

std::string Pty::readQuiet(int quietMs) {
  std::string out;
  // The wait restarts with each chunk, so steady output keeps this reading with no overall limit.
  while (readSome(out, std::chrono::milliseconds(quietMs))) {
  }
  return out;
}

std::string Pty::readWritten(std::chrono::milliseconds guard) {
  // An application program command string: no display writes one.
  constexpr std::string_view kMark = "\x1b_velkora-test-mark\x1b\\";
  if (!writeAll(bytesSide(), kMark)) return {};
  std::string out = readUntil(kMark, guard);
  const std::size_t at = out.find(kMark);
  if (at == std::string::npos) return out;
  return out.erase(at);
}

void Pty::hangUp() {
  if (master_ >= 0) ::close(master_);
  // Keeps the destructor from closing a descriptor number that may have been reused since.
  master_ = -1;
}

}  // namespace testsupport

// A pseudo-terminal for display tests: the display gets the terminal side, the test reads what
// was written to it and types on the other side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace termtest {

class Pty {
 public:
  Pty(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ok_ = ::openpty(&master_, &terminal_, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (terminal_ >= 0) ::close(terminal_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return ok_; }
  int terminal() const { return terminal_; }
  int master() const { return master_; }

  void setSize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `needle` has appeared in what was read (or a guard time passed); returns all of
  // it.
  std::string readUntil(std::string_view needle, int guardMs = 10000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!readSome(out, 50)) continue;
    }
    return out;
  }
  // Reads whatever arrives until nothing has come for `quietMs`.
  std::string readQuiet(int quietMs) {
    std::string out;
    while (readSome(out, quietMs)) {
    }
    return out;
  }

 private:
  bool readSome(std::string& out, int waitMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int terminal_ = -1;
  bool ok_ = false;
};

}  // namespace termtest

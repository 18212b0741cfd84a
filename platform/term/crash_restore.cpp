// Crash-signal handlers that reset the terminal with precomputed bytes.
#include "platform/term/crash_restore.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace term::crash {
namespace {

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler needs, in static storage: a handler may not allocate.
struct State {
  std::atomic<bool> armed{false};
  int fd = -1;
  int terminal = -1;
  struct termios modes {};
  std::array<char, 512> reset{};
  std::size_t resetLength = 0;
  std::array<struct sigaction, kCrashSignals.size()> previous{};
  std::atomic<bool> installed{false};
};

State& state() {
  static State s;
  return s;
}

void onCrash(int sig) {
  State& s = state();
  if (s.armed.exchange(false)) {
    const char* p = s.reset.data();
    std::size_t left = s.resetLength;
    while (left > 0) {
      const ssize_t n = ::write(s.fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::tcsetattr(s.terminal, TCSANOW, &s.modes);
  }
  for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
    if (kCrashSignals[i] == sig) ::sigaction(sig, &s.previous[i], nullptr);
  }
  ::raise(sig);
}

}  // namespace

bool arm(int fd, int terminal, const struct termios& modes, std::string_view reset) noexcept {
  State& s = state();
  if (reset.size() > s.reset.size()) return false;
  s.armed = false;
  s.fd = fd;
  s.terminal = terminal;
  s.modes = modes;
  std::memcpy(s.reset.data(), reset.data(), reset.size());
  s.resetLength = reset.size();
  if (!s.installed.exchange(true)) {
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = onCrash;
      sigemptyset(&action.sa_mask);
      // NODEFER: raising the signal again inside the handler reaches the previous action at once.
      action.sa_flags = SA_NODEFER;
      ::sigaction(kCrashSignals[i], &action, &s.previous[i]);
    }
  }
  s.armed = true;
  return true;
}

void disarm() noexcept { state().armed = false; }

}  // namespace term::crash

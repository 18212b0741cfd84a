// Terminal modes changed for a while (a prompt without echo, Ctrl+C as a key) and put back when
// the guard goes, also when a signal ends the process meanwhile (the session's death signal, a
// hang-up, kill): the handler restores the modes and lets the signal end the process as it would
// have. One guard at a time per process. Used by the account tool and the session command.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <iterator>

namespace util {

class TerminalModesGuard {
 public:
  // Applies `change` to the modes of `fd`; does nothing where `fd` is no terminal.
  template <typename Change>
  TerminalModesGuard(int fd, Change change) {
    if (tcgetattr(fd, &saved()) != 0) return;
    termios modes = saved();
    change(modes);
    struct sigaction restore {};
    restore.sa_handler = restoreAndDie;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kEnding); ++i) {
      sigaction(kEnding[i], nullptr, &before()[i]);
      // A signal the process ignores (nohup) stays ignored.
      if (before()[i].sa_handler != SIG_IGN) sigaction(kEnding[i], &restore, nullptr);
    }
    guardedFd() = fd;
    if (tcsetattr(fd, TCSAFLUSH, &modes) != 0) putBack();
  }
  ~TerminalModesGuard() { putBack(); }
  TerminalModesGuard(const TerminalModesGuard&) = delete;
  TerminalModesGuard& operator=(const TerminalModesGuard&) = delete;

 private:
  static constexpr int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

  static termios& saved() {
    static termios modes{};
    return modes;
  }
  // What the ending signals did before, put back with the modes.
  static struct sigaction (&before())[std::size(kEnding)] {
    static struct sigaction actions[std::size(kEnding)];
    return actions;
  }
  static volatile sig_atomic_t& guardedFd() {
    static volatile sig_atomic_t fd = -1;
    return fd;
  }
  static void putBack() {
    if (guardedFd() < 0) return;
    tcsetattr(guardedFd(), TCSAFLUSH, &saved());
    guardedFd() = -1;
    for (std::size_t i = 0; i < std::size(kEnding); ++i)
      sigaction(kEnding[i], &before()[i], nullptr);
  }
  static void restoreAndDie(int sig) {
    if (guardedFd() >= 0) tcsetattr(guardedFd(), TCSANOW, &saved());
    signal(sig, SIG_DFL);
    raise(sig);
  }
};

}  // namespace util

// A stand-in for velkora in the relay test, started by the real velkora-session in its place (as
// the desktop user): it says "READY COLSxROWS" on the terminal link, and on its terminal "ON THE
// TERMINAL", then echoes every byte that comes over the link, unchanged. A size change is said on
// the link ("SIZE COLSxROWS"); SIGTERM makes it say "BYE" there before it ends. Every signal it
// takes is written, one name a line, to the file `events` beside it, for the test to read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "tests/support/write_all.h"

namespace {

using testsupport::writeAll;

std::string size() {
  winsize ws{};
  ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
  return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

}  // namespace

int main(int, char** argv) {
  const std::string self = argv[0];
  const std::string events = self.substr(0, self.rfind('/') + 1) + "events";
  const auto record = [&](const std::string& what) {
    const int fd = open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      writeAll(fd, what + "\n");
      close(fd);
    }
  };
  const char* named = std::getenv("VELKORA_TERMINAL_FD");
  if (named == nullptr) {
    record("NO LINK");
    return 1;
  }
  const int link = std::atoi(named);
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&taken, sig);
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  const int signals = signalfd(-1, &taken, SFD_CLOEXEC);
  writeAll(STDOUT_FILENO, "ON THE TERMINAL\r\n");
  if (!writeAll(link, "READY " + size() + "\r\n")) return 1;
  std::array<pollfd, 2> fds{{{link, POLLIN, 0}, {signals, POLLIN, 0}}};
  std::array<char, 4096> buffer;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = read(link, buffer.data(), buffer.size());
      if (n <= 0) {
        record("LINK CLOSED");
        return 0;
      }
      if (!writeAll(link, std::string(buffer.data(), static_cast<std::size_t>(n)))) return 1;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      record(sig == SIGWINCH ? "WINCH" : sig == SIGTERM ? "TERM" : "HUP");
      if (sig == SIGWINCH) {
        writeAll(link, "SIZE " + size() + "\r\n");
      } else {
        if (sig == SIGTERM) writeAll(link, "BYE\r\n");
        return 0;
      }
    }
  }
}

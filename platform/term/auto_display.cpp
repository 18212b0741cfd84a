// Makes an executable that links this object show its desktop on the terminal it was started
// in: its static initialiser registers a display factory with the window manager. Without a
// terminal on standard input and output the factory declines, and the headless display is used.
// Where the session hands over a terminal link (platform/util/terminal_link.h), the bytes go
// over the link and standard input stays the terminal for modes and size.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/dos/async_signals.h"
#include "platform/pm/display.h"
#include "platform/term/term_display.h"
#include "platform/util/terminal_link.h"

namespace {

// The link's descriptor, or -1 where none is named or the name is no stream socket. The
// variable stays in the environment: the shell's thread may read the environment by now, and
// velkora starts no program that could inherit it (the descriptor is closed on exec).
int terminalLink() {
  const char* value = std::getenv(util::kTerminalLinkVariable);
  if (value == nullptr) return -1;
  const std::string text = value;
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int fd = std::stoi(text);
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::unique_ptr<pm::Display> terminalDisplay(pm::DesktopView& view) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return nullptr;
  // Runs before the program starts threads of its own, so they inherit the blocked signals.
  sigset_t before;
  dos::blockAsyncSignals(&before);
  std::setlocale(LC_CTYPE, "");
  const int link = terminalLink();
  const int in = link >= 0 ? link : STDIN_FILENO;
  const int out = link >= 0 ? link : STDOUT_FILENO;
  const int terminal = link >= 0 ? STDIN_FILENO : -1;
  if (auto display = term::TermDisplay::create(view, {in, out, {}, true, terminal})) {
    return display;
  }
  // A terminal type without a description here: draw for the common ground of terminals.
  if (auto display = term::TermDisplay::create(view, {in, out, "vt100", true, terminal})) {
    return display;
  }
  // Headless after all: signals act on the process as usual again.
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return nullptr;
}

[[maybe_unused]] const bool registered = [] {
  pm::setDisplayFactory(terminalDisplay);
  return true;
}();

}  // namespace

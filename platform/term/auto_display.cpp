// Makes an executable that links this object show its desktop on the terminal it was started
// in: its static initialiser registers a display factory with the window manager. Without a
// terminal on standard input and output the factory declines, and the headless display is used.
#include <pthread.h>
#include <unistd.h>

#include <clocale>

#include "platform/dos/async_signals.h"
#include "platform/pm/display.h"
#include "platform/term/term_display.h"

namespace {

std::unique_ptr<pm::Display> terminalDisplay(pm::DesktopView& view) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return nullptr;
  // Runs before the program starts threads of its own, so they inherit the blocked signals.
  sigset_t before;
  dos::blockAsyncSignals(&before);
  std::setlocale(LC_CTYPE, "");
  if (auto display = term::TermDisplay::create(view, {STDIN_FILENO, STDOUT_FILENO, {}, true})) {
    return display;
  }
  // A terminal type without a description here: draw for the common ground of terminals.
  if (auto display =
          term::TermDisplay::create(view, {STDIN_FILENO, STDOUT_FILENO, "vt100", true})) {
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

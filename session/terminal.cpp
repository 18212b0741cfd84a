// Terminal restoring of the session command; see session_terminal.h. The standard sequences come
// from terminfo for the terminal at hand; the xterm modes velkora's display turns on (mouse
// reports, modifyOtherKeys) have no terminfo names and are switched off by their own sequences,
// which terminals without them ignore.
#include "session/terminal.h"

#include <unistd.h>

#include <string>
#include <string_view>

// After the standard headers: term.h defines short macros.
#include <term.h>

namespace session {
namespace {

constexpr std::string_view kXtermModesOff = "\x1b[?1006l\x1b[?1000l\x1b[>4m";

std::string terminfoResets() {
  int error = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &error) != 0) return {};
  std::string out;
  for (const char* name : {"rmcup", "sgr0", "cnorm", "rmkx"}) {
    const char* cap = tigetstr(name);
    if (cap != nullptr && cap != reinterpret_cast<const char*>(-1)) out += cap;
  }
  return out;
}

}  // namespace

SavedTerminal::SavedTerminal() { saved_ = tcgetattr(STDIN_FILENO, &modes_) == 0; }

void SavedTerminal::restore(bool afterKill) const {
  if (!saved_) return;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &modes_);
  if (!afterKill || !isatty(STDOUT_FILENO)) return;
  const std::string reset = std::string(kXtermModesOff) + terminfoResets();
  if (write(STDOUT_FILENO, reset.data(), reset.size()) < 0) {
    // The terminal is gone; nothing left to put back.
  }
}

}  // namespace session

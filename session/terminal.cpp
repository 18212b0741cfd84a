// Terminal restoring of the session command; see terminal.h. The bytes are the display's own
// reset (platform/term/terminal_modes.h), with terminfo's capabilities for the terminal at hand.
#include "session/terminal.h"

#include <unistd.h>

#include <string>

#include "platform/term/terminal_modes.h"
#include "session/terminfo.h"

namespace session {
namespace {

// Without a terminfo description only the xterm modes, which other terminals ignore.
std::string resetBytes() {
  if (!loadTerminfo(STDOUT_FILENO)) return std::string(term::kXtermModesOff);
  return term::resetSequence(terminfoString);
}

}  // namespace

SavedTerminal::SavedTerminal() { saved_ = tcgetattr(STDIN_FILENO, &modes_) == 0; }

void SavedTerminal::restore(bool afterKill) const {
  if (!saved_) return;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &modes_);
  if (!afterKill || !isatty(STDOUT_FILENO)) return;
  const std::string reset = resetBytes();
  if (write(STDOUT_FILENO, reset.data(), reset.size()) < 0) {
    // The terminal is gone; nothing left to put back.
  }
}

}  // namespace session

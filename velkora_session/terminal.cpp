// The session command's terminal check and restoring; see terminal.h. The reset bytes are the
// display's own (platform/term/terminal_modes.h), with terminfo's capabilities for the terminal at
// hand.
#include "velkora_session/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/term/terminal_modes.h"
#include "platform/util/messages.h"
#include "velkora_session/terminfo.h"

namespace velkora_session {
namespace {

// Without a terminfo description only the xterm modes, which other terminals ignore.
std::string resetBytes() {
  if (!loadTerminfo(STDOUT_FILENO)) return std::string(term::kXtermModesOff);
  return term::resetSequence(terminfoString);
}

}  // namespace

std::optional<std::string> terminalProblem(const char* fallback) {
  const char* set = std::getenv("TERM");
  const std::string type = set != nullptr ? set : "";
  const std::string cannotMove =
      util::format(util::tr("the terminal type '%s' cannot move its cursor, and velkora draws a "
                            "desktop on the whole screen; run it in a terminal such as xterm, the "
                            "Linux console or tmux"),
                   type.c_str());
  if (type == "dumb") return cannotMove;
  if (!type.empty()) {
    if (const auto known = canAddressCursor(type.c_str(), STDOUT_FILENO))
      return *known ? std::nullopt : std::optional(cannotMove);
  }
  if (const auto drawnFor = canAddressCursor(fallback, STDOUT_FILENO); drawnFor && *drawnFor)
    return std::nullopt;
  if (type.empty())
    return util::format(util::tr("TERM is not set and the %s description that velkora would draw "
                                 "for instead is missing or cannot move the cursor; set TERM to "
                                 "your terminal's type (e.g. TERM=xterm-256color)"),
                        fallback);
  return util::format(util::tr("the terminal type '%s' is unknown here and the %s description "
                               "that velkora would draw for instead is missing or cannot move the "
                               "cursor; set TERM to your terminal's type (e.g. "
                               "TERM=xterm-256color)"),
                      type.c_str(), fallback);
}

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

}  // namespace velkora_session

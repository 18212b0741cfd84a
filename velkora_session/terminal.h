// The terminal: whether it can show the desktop at all, and the terminal as the session found it.
// velkora sets its own modes and puts them back on every exit it can see (normal end, SIGTERM, a
// crash); a SIGKILL leaves the terminal as velkora had it: raw, on the alternate screen, cursor
// hidden. The session then puts it back itself.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace velkora_session {

// What velkora's display draws for when terminfo does not know $TERM.
inline constexpr const char* kFallbackTerminal = "vt100";

// Why the terminal on standard output cannot show velkora's desktop (it cannot move its cursor,
// as TERM=dumb or a hardcopy terminal; an unknown or unset TERM is drawn for as `fallback`, which
// must be able to), or nothing if it can. Writes nothing.
std::optional<std::string> terminalProblem(const char* fallback = kFallbackTerminal);

class SavedTerminal {
 public:
  // Remembers the modes of standard input; called before velkora starts.
  SavedTerminal();
  // Restores the modes and, after a velkora that was killed outright, also leaves what velkora's
  // display had switched on (alternate screen, hidden cursor, keypad, mouse and key reporting).
  void restore(bool afterKill) const;

 private:
  termios modes_{};
  bool saved_ = false;
};

}  // namespace velkora_session

// The terminal as the session found it. velkora sets its own modes and puts them back on every
// exit it can see (normal end, SIGTERM, a crash); a SIGKILL leaves the terminal as velkora had
// it: raw, on the alternate screen, cursor hidden. The session then puts it back itself.
#pragma once

#include <termios.h>

namespace session {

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

}  // namespace session

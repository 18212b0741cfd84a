// The modes the terminal display turns on and the bytes that give the terminal back, in one place
// for the display itself (stop, job control, crash) and for velkora-session, which puts the
// terminal back after a velkora that was killed outright. Header only and free of ncurses: each
// caller looks terminfo capabilities up with the library it already has.
#pragma once

#include <string>
#include <string_view>

namespace term {

// xterm modes that terminfo has no names for: modifyOtherKeys level 2 (Ctrl+Shift+letter and
// Ctrl+ü arrive as sequences), mouse buttons, wheel and drags (motion only with a button held,
// so a resting mouse sends nothing) reported in SGR form, and bracketed paste.
inline constexpr std::string_view kXtermModesOn =
    "\x1b[>4;2m\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?2004h";
// Motion with no button held as well, only while a program in a command window asks for it.
inline constexpr std::string_view kAllMotionOn = "\x1b[?1003h";
inline constexpr std::string_view kAllMotionOff = "\x1b[?1003l";
// The same modes off, all motion with them, in reverse order; terminals without them ignore
// these.
inline constexpr std::string_view kXtermModesOff =
    "\x1b[?1003l\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[>4m";

// `capability(name)` returns the terminal's terminfo string capability `name` as a std::string,
// empty where the terminal has none.

// Where the terminal has no alternate screen to leave (the Linux console, GNU screen without
// altscreen), the desktop is cleared away, so the shell does not come back under it; in the
// default rendition, so the cleared screen keeps no colour. Empty where there is one.
template <typename Capability>
std::string clearWithoutAltScreen(Capability capability) {
  if (!capability("rmcup").empty()) return {};
  return capability("sgr0") + capability("clear");
}

// Everything the display switched on, switched off: xterm modes, rendition, cursor, keypad, and
// the desktop left.
template <typename Capability>
std::string resetSequence(Capability capability) {
  std::string out(kXtermModesOff);
  for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"}) out += capability(name);
  return out + clearWithoutAltScreen(capability);
}

}  // namespace term

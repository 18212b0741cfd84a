// The colours a command window's cells ask for, mapped to what the terminal can show: exact on a
// direct-colour terminal, xterm's 256 where terminfo says colors >= 256, else the nearest of the
// 16 (or 8) basic colours, else none. A 24-bit colour on a terminal that takes it beside a
// palette (COLORTERM, terminfo's Tc) is written by TermScreen itself.
// Pure functions; TermScreen calls them for Style::Terminal cells.
#pragma once

#include <cstdint>

#include "platform/pm/display.h"

namespace term {

// terminfo's colors for a direct-colour terminal (xterm-direct): colour numbers are 0xRRGGBB.
inline constexpr int kDirectColours = 1 << 24;

// The colour number for terminfo's setaf/setab (as ncurses takes it), or -1 for the terminal's
// own default colour. `colours` is terminfo's colors: kDirectColours, 256 or more, 16 or more,
// 8 or more, or fewer (no colours: always -1).
int terminalColour(const pm::Colour& colour, int colours);

struct Rgb {
  std::uint8_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

// What xterm shows for a colour of its 256 by default.
Rgb xtermRgb(std::uint8_t index);

}  // namespace term

// How each drawing role of the window manager looks on a terminal, and which character stands
// for each code page 437 byte there.
//
// Pure tables, no terminal calls: TermScreen turns a Look into colour pairs and attributes and a
// Glyph into a wide character, an ACS line character or ASCII, whichever the terminal can show.
#pragma once

#include <cstdint>

#include "platform/pm/display.h"

namespace term {

// The eight basic terminal colours, numbered as terminals (and ncurses) number them.
enum class Colour : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

enum Attribute : std::uint8_t {
  kPlain = 0,
  kBold = 1,
  kReverse = 2,
  kUnderline = 4,
  kDim = 8,
};

struct Look {
  Colour fg = Colour::White;
  Colour bg = Colour::Black;
  std::uint8_t attributes = kPlain;  // Attribute bits
};

// With colours every role has its own pair; without, roles differ by attributes alone.
Look lookOf(pm::Style style, bool colour);

// The number of drawing roles with a look of their own, for tables indexed by style. A command
// window's cells (Style::Terminal) carry their own colours and attributes instead.
constexpr int kStyleCount = static_cast<int>(pm::Style::StatusLine) + 1;

struct Glyph {
  char32_t unicode;  // what a UTF-8 terminal shows
  char acs;          // the terminal's line-drawing letter (as in terminfo's acsc), or 0
  char ascii;        // a readable stand-in for any other terminal
};

// Control codes and DEL, which a grid should never hold, show as blanks.
Glyph glyphOf(std::uint8_t cp437);

}  // namespace term

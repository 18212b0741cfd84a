// One cell of a command window's terminal: a character with its combining marks, its width, the
// attributes and colours libvterm's state layer reports for it. Shared by the screen store, the
// scrollback and the terminal model; the display maps cells to what the real terminal can show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/pm/display.h"

namespace shell {

// A cell's foreground or background colour as the program chose it.
using Colour = pm::Colour;

// How a cell is underlined (SGR 4, 21, 4:3); any value but none reads as true.
enum Underline : std::uint8_t {
  kUnderlineNone = 0,
  kUnderlineSingle = 1,
  kUnderlineDouble = 2,
  kUnderlineCurly = 3,
};

struct Cell {
  // Combining marks kept after the base character; the filter in front of libvterm drops more.
  static constexpr std::size_t kMaxCombining = 4;

  char32_t ch = U' ';                               // a blank cell holds a space
  std::array<char32_t, kMaxCombining> combining{};  // zero-terminated when shorter
  // 1 or 2 columns; 0 on the right half of a wide character, which the cell on its left covers.
  std::uint8_t width = 1;
  bool bold = false;
  Underline underline = kUnderlineNone;
  bool italic = false;
  bool reverse = false;
  bool strike = false;
  bool blink = false;
  // Protected against selective erase (DECSCA); the display ignores it.
  bool protect = false;
  std::uint8_t font = 0;  // SGR 10-19 as 0-9
  Colour fg{};
  Colour bg{};
  bool operator==(const Cell&) const = default;

  // Everything but the character: what a run of cells shares.
  bool sameStyle(const Cell& o) const {
    return bold == o.bold && underline == o.underline && italic == o.italic &&
           reverse == o.reverse && strike == o.strike && blink == o.blink && protect == o.protect &&
           font == o.font && fg == o.fg && bg == o.bg;
  }
};

// What a line holds besides its cells.
struct LineAttrs {
  bool wrapped = false;      // the text goes on in the next line: the program's output wrapped here
  bool doubleWidth = false;  // DECDWL, or either half of DECDHL
  std::uint8_t doubleHeight = 0;  // DECDHL: 1 the top half, 2 the bottom half
  bool operator==(const LineAttrs&) const = default;
};

// The blank every unused cell holds.
inline constexpr Cell kBlankCell{};

}  // namespace shell

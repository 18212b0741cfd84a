// How one cell of a command window's terminal goes into the window manager's grid: the character
// with its combining marks, colours and every attribute a display may show. Called where a
// command window hands its cells to the window manager.
#pragma once

#include "platform/pm/display.h"
#include "platform/shell/cell.h"

namespace shell {

// `in` as a Style::Terminal cell. The character and width are left for the caller, which knows
// whether a wide character is cut by the window's edge.
inline pm::Cell windowCellStyle(const Cell& in) {
  pm::Cell out;
  out.style = pm::Style::Terminal;
  out.text = U' ';
  out.fg = in.fg;
  out.bg = in.bg;
  unsigned attrs = (in.bold ? pm::kBold : 0) | (in.reverse ? pm::kReverse : 0) |
                   (in.italic ? pm::kItalic : 0) | (in.strike ? pm::kStrike : 0) |
                   (in.blink ? pm::kBlink : 0);
  if (in.underline != kUnderlineNone) attrs |= pm::kUnderline;
  if (in.underline == kUnderlineDouble) attrs |= pm::kUnderlineDouble;
  if (in.underline == kUnderlineCurly) attrs |= pm::kUnderlineCurly;
  out.attrs = static_cast<std::uint8_t>(attrs);
  return out;
}

// The character of `in` on top of windowCellStyle(in): base, marks and width.
inline pm::Cell windowCell(const Cell& in) {
  pm::Cell out = windowCellStyle(in);
  out.text = in.ch;
  out.width = in.width;
  static_assert(Cell::kMaxCombining == std::tuple_size_v<decltype(out.combining)>);
  out.combining = in.combining;
  return out;
}

}  // namespace shell

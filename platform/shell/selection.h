// A selection in a command window's terminal: two places in the text, numbered as the terminal
// model numbers its lines (so a selection stays on its text while output scrolls it into the
// scrollback), and the unit it grows by: cells (both ends' cells included, a wide character
// whole), words (a double click) or lines (a triple click; a line is every row its text wrapped
// over). Its extent is worked out from the model's lines as they are now; its text is the model's
// text of that extent: wrapped rows joined, trailing blanks left out.
//
// Used by the command session on the desktop shell's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/shell/terminal_model.h"

namespace shell {

enum class SelectionUnit : std::uint8_t { Cell, Word, Line };

struct Selection {
  TextPoint anchor;  // where it started
  TextPoint head;    // where it reaches now: the copy cursor, the pointer
  SelectionUnit unit = SelectionUnit::Cell;
  bool operator==(const Selection&) const = default;
};

// The text from `from` up to `to`, which is not included.
struct TextRange {
  TextPoint from;
  TextPoint to;
  bool contains(long line, int col) const {
    const TextPoint at{line, col};
    return from <= at && at < to;
  }
  bool operator==(const TextRange&) const = default;
};

// The selection's ends in reading order, grown to whole wide characters and to its unit.
TextRange extentOf(const Selection& selection, const TerminalModel& model);

// What copying the selection gives (UTF-8).
std::string selectedText(const Selection& selection, const TerminalModel& model);

}  // namespace shell

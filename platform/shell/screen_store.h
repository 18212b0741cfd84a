// The cells of a command window's terminal: what libvterm's state layer reports (glyphs put,
// rectangles scrolled, moved and erased, line attributes, the alternate screen, a new size) lands
// here. The primary and the alternate screen are rings of lines: a scroll of the whole screen
// turns the ring and moves no cell, a scroll of full-width lines inside margins swaps lines, and
// only rectangles narrower than the screen move cells. Lines leaving the top of the primary screen
// go to the scrollback; the alternate screen has none.
//
// Also kept here, as a terminal's screen keeps them: erased cells take the pen's background,
// a wide character's right half follows its left half (cutting one half blanks the other),
// protected cells survive a selective erase, lines keep their double width or height, a resize
// pushes top lines to the scrollback and pulls them back as xterm does, and a line whose text
// wrapped at its end is marked so that its text joins the next line's.
//
// Damage is kept as the store changes: a cell whose content changed, a row that moved. Nothing is
// diffed to find it, except the two screens once when the program switches between them.
//
// Coordinates are the screen's: row 0 at the top, column 0 at the left. Used by TerminalModel on
// the desktop shell's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/shell/cell.h"
#include "platform/shell/char_width.h"
#include "platform/shell/scrollback.h"

namespace shell {

// Changed cells of one row: columns [startCol, endCol).
struct DamageSpan {
  int row = 0;
  int startCol = 0;
  int endCol = 0;
  bool operator==(const DamageSpan&) const = default;
};

// Rows [startRow, endRow), columns [startCol, endCol).
struct Rect {
  int startRow = 0;
  int endRow = 0;
  int startCol = 0;
  int endCol = 0;
};

class ScreenStore {
 public:
  ScreenStore(int rows, int cols, std::size_t scrollbackLines, std::size_t scrollbackBytes,
              CharWidth& widths);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const Cell& cell(int row, int col) const {
    return line(row).cells[static_cast<std::size_t>(col)];
  }
  const LineAttrs& lineAttrs(int row) const { return line(row).attrs; }
  bool altScreen() const { return active_ == kAlt; }
  const Scrollback& scrollback() const { return scrollback_; }

  // A glyph: its base character and combining marks (printable already), `width` columns wide.
  void putGlyph(int row, int col, std::span<const char32_t> chars, int width, bool protect,
                const Cell& pen);
  void erase(Rect rect, bool selective, const Cell& pen);
  // The rectangle's content moves up by `downward` rows and left by `rightward` columns (down
  // and right when negative); what it leaves is erased.
  void scroll(Rect rect, int downward, int rightward, const Cell& pen);
  void moveRect(Rect dest, Rect src);
  void setLineAttrs(int row, bool doubleWidth, std::uint8_t doubleHeight);
  // The cursor moved other than by writing: a wrap pending at the end of a line is off.
  void cursorMoved() { wrapRow_ = -1; }
  void useAltScreen(bool alt);
  // A new size; returns how many rows the cursor moves down (negative: up) with the text.
  int resize(int rows, int cols, int cursorRow);
  void clearScrollback() { scrollback_.clear(); }

  // Lines of the view: 0 is the oldest line in the scrollback, scrollback().size() the screen's
  // top row. The cells are at most cols() long (shorter for a scrollback line of fewer cells).
  long viewLines() const { return static_cast<long>(scrollback_.size()) + rows_; }
  void readLine(long line, std::vector<Cell>& cells, LineAttrs& attrs) const;

  // The changes since the last call, as runs per row in row order, each widened to whole wide
  // characters.
  std::vector<DamageSpan> takeDamage();
  void damageAll() { allRows_ = true; }

 private:
  struct Line {
    std::vector<Cell> cells;
    LineAttrs attrs;
    int used = 0;  // cells from here on are plain blanks
  };
  static constexpr int kPrimary = 0;
  static constexpr int kAlt = 1;

  Line& line(int row) { return screens_[active_][slot(row)]; }
  const Line& line(int row) const { return screens_[active_][slot(row)]; }
  std::size_t slot(int row) const {
    int at = head_[active_] + row;
    if (at >= rows_) at -= rows_;
    return static_cast<std::size_t>(at);
  }
  int lineWidth(const Line& l) const { return l.attrs.doubleWidth ? cols_ / 2 : cols_; }
  void set(int row, int col, const Cell& c);
  // Cuts the pair of cells either side of the boundary before `col` into whole characters.
  void repairEdge(int row, int col);
  bool putNarrow(int row, int col, char32_t ch, bool protect, const Cell& pen);
  // Keeps the wrapped mark of the line above when text goes on at the first column.
  void noteWrap(int row, int col, int width);
  void blankLine(int row, const Cell& blank);
  void swapRows(int a, int b);
  void scrollLines(int top, int bottom, int downward, const Cell& blank);
  void pushToScrollback(const Line& l);
  // Makes screen `s` a plain array again (head 0), at the new size.
  void reshape(int s, int rows, int cols, int keepFrom);
  void markCell(int row, int col);
  void markRow(int row);

  int rows_;
  int cols_;
  CharWidth& widths_;
  Scrollback scrollback_;
  std::vector<Line> screens_[2];
  int head_[2] = {0, 0};
  int active_ = kPrimary;
  int wrapRow_ = -1;  // the row whose last column was just written: a wrap may follow

  // Damage: per row nothing, some cells (bits) or the whole row; or every row.
  std::size_t wordsPerRow_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint8_t> rowDamage_;
  std::vector<int> damagedRows_;
  bool allRows_ = true;
};

}  // namespace shell

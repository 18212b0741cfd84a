// The screen store: two rings of lines, the scrollback behind the primary one, and the damage
// the changes leave. Called from TerminalModel's libvterm state callbacks.
#include "platform/shell/screen_store.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace shell {

namespace {

// Keeps the lines of both screens and records which cells changed until takeDamage collects them.
// Single cells are written through set, which skips equal content, marks the cell and keeps the
// line's used length; scrolls of full-width lines bypass it and mark rows or the whole screen
// instead. Edits that may cut a wide character call repairEdge afterwards on the boundaries they
// touched. Row numbers go through line, which depends on active_, head_ and rows_, so code that
// changes these must mind the order. wrapRow_ links the writing of a last column to the next
// glyph, and most other operations reset it.
enum RowDamage : std::uint8_t { kClean = 0, kSomeCells = 1, kWholeRow = 2 };

// What an erase leaves: the pen's background, nothing else of it.
Cell eraseBlank(const Cell& pen) {
  // Callers compare the result with kBlankCell: if equal, the cells past a line's used length need
  // no writing.
  Cell blank;
  blank.bg = pen.bg;
  return blank;
}

// A cell that lost the other half of its wide character: a blank in its own style.
Cell halfBlank(Cell c) {
  // The right half of a wide character has ch 0, so the character must be set along with the
  // width. Colours and the protect flag stay.
  c.ch = U' ';
  c.width = 1;
  c.combining = {};
  return c;
}

// Colour does not count, so a line of coloured blanks passes as empty when resize looks for rows
// to drop. A right half, whose ch is 0, counts as text.
bool holdsText(const Cell& c) { return c.ch != U' ' || c.combining[0] != 0; }

}  // namespace

// Starting from 0 rows makes the first resize a growth from nothing, which pulls no lines from the
// scrollback and sizes the damage arrays.
ScreenStore::ScreenStore(int rows, int cols, std::size_t scrollbackLines,
                         std::size_t scrollbackBytes, CharWidth& widths)
    : rows_(0), cols_(0), widths_(widths), scrollback_(scrollbackLines, scrollbackBytes) {
  resize(rows, cols, 0);
}

void ScreenStore::markCell(int row, int col) {
  auto& state = rowDamage_[static_cast<std::size_t>(row)];
  // A row marked whole already covers the cell.
  if (state == kWholeRow) return;
  // A row enters the list only when it leaves kClean, so it is listed once however many of its
  // cells change.
  if (state == kClean) {
    state = kSomeCells;
    damagedRows_.push_back(row);
  }
  const auto c = static_cast<std::size_t>(col);
  // One bit per column, 64 to a word: column 70 is bit 6 of the row's second word.
  bits_[static_cast<std::size_t>(row) * wordsPerRow_ + c / 64] |= std::uint64_t{1} << (c % 64);
}

void ScreenStore::markRow(int row) {
  auto& state = rowDamage_[static_cast<std::size_t>(row)];
  if (state == kClean) damagedRows_.push_back(row);
  // Bits set earlier for the row may stay; takeDamage ignores them for a whole row and clears them
  // with the rest.
  state = kWholeRow;
}

void ScreenStore::set(int row, int col, const Cell& c) {
  Line& l = line(row);
  Cell& at = l.cells[static_cast<std::size_t>(col)];
  // Writing the same content again leaves no damage, so a program that repaints unchanged text
  // causes no drawing.
  if (at == c) return;
  at = c;
  markCell(row, col);
  // Only grows the length, and not for a plain blank; erase and blankLine bring it back down.
  if (col >= l.used && c != kBlankCell) l.used = col + 1;
}

// Two halves belong together when a cell of width 2 is followed by one of width 0. If 'A'
// overwrites the left half of a pair at columns 4 and 5, the call for boundary 5 finds width 0
// after width 1 and blanks column 5. At the screen's edges there is only one cell to check.
void ScreenStore::repairEdge(int row, int col) {
  Line& l = line(row);
  if (col <= 0) {
    if (col == 0 && l.cells[0].width == 0) set(row, 0, halfBlank(l.cells[0]));
    return;
  }
  if (col >= cols_) {
    // A left half in the last column has no place for its right half.
    if (l.cells[static_cast<std::size_t>(cols_ - 1)].width == 2)
      set(row, cols_ - 1, halfBlank(l.cells[static_cast<std::size_t>(cols_ - 1)]));
    return;
  }
  const Cell& left = l.cells[static_cast<std::size_t>(col - 1)];
  const Cell& right = l.cells[static_cast<std::size_t>(col)];
  // At most one of the two repairs applies, since the first needs a left cell that is not wide and
  // the second one that is.
  if (right.width == 0 && left.width != 2) set(row, col, halfBlank(right));
  if (left.width == 2 && right.width != 0) set(row, col - 1, halfBlank(left));
}

// Stores the glyph first and repairs both its boundaries after, so the repair judges the new
// content. Positions off the screen and empty glyphs are ignored.
void ScreenStore::putGlyph(int row, int col, std::span<const char32_t> chars, int width,
                           bool protect, const Cell& pen) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_ || chars.empty()) return;
  if (width == 1 && chars.size() == 1 && putNarrow(row, col, chars[0], protect, pen)) return;
  Cell c = pen;
  c.protect = protect;
  std::size_t marks = 1;
  if (width <= 0) {  // a combining mark with no character before it: over a blank
    c.ch = U' ';
    // With no base character, the marks are taken from the first element on.
    marks = 0;
    width = 1;
  } else {
    c.ch = chars[0];
  }
  // Clears what the pen may hold before the marks are copied; marks beyond kMaxCombining are
  // dropped.
  c.combining = {};
  for (std::size_t i = 0; marks < chars.size() && i < Cell::kMaxCombining; ++i)
    c.combining[i] = chars[marks++];
  if (width > 2 || col + width > cols_) {  // no room for the right half
    // In 80 columns a wide glyph at column 79 would need 81, so a single blank in the pen's style
    // is stored and the character and its marks are lost.
    c = halfBlank(c);
    width = 1;
  }
  c.width = static_cast<std::uint8_t>(width);
  set(row, col, c);
  if (width == 2) {
    // The right half shares the left's style and protect flag, so a selective erase treats both
    // alike.
    Cell right = c;
    right.ch = 0;
    right.width = 0;
    right.combining = {};
    set(row, col + 1, right);
  }
  repairEdge(row, col);
  repairEdge(row, col + width);
  noteWrap(row, col, width);
}

// Most of what a program writes: one narrow character where no wide one is cut by it, so no
// neighbour needs repair. False, with nothing done, for anything else.
bool ScreenStore::putNarrow(int row, int col, char32_t ch, bool protect, const Cell& pen) {
  Line& l = line(row);
  const auto at = static_cast<std::size_t>(col);
  // The cell must be whole and narrow itself, with no left half before it and no right half after
  // it.
  if (l.cells[at].width != 1 || (col > 0 && l.cells[at - 1].width == 2) ||
      (col + 1 < cols_ && l.cells[at + 1].width == 0))
    return false;
  Cell c = pen;
  c.protect = protect;
  c.ch = ch;
  c.combining = {};
  c.width = 1;
  set(row, col, c);
  noteWrap(row, col, 1);
  return true;
}

void ScreenStore::noteWrap(int row, int col, int width) {
  // A glyph at the first column right below a line whose last column was written last: the
  // program's text wrapped there.
  Line& l = line(row);
  // In 80 columns, a glyph at row 3, column 79 sets wrapRow_ to 3; if the next one lands at row 4,
  // column 0, row 3 is marked as wrapped. cursorMoved in between cancels this.
  if (col == 0 && wrapRow_ >= 0 && row == wrapRow_ + 1) line(wrapRow_).attrs.wrapped = true;
  if (col + width >= lineWidth(l)) {
    // The end of the line is new, so an old mark no longer holds until text goes on below. On a
    // double-width line the end comes at half the columns.
    l.attrs.wrapped = false;
    wrapRow_ = row;
  } else {
    wrapRow_ = -1;
  }
}

void ScreenStore::erase(Rect r, bool selective, const Cell& pen) {
  r.startRow = std::max(r.startRow, 0);
  r.endRow = std::min(r.endRow, rows_);
  r.startCol = std::max(r.startCol, 0);
  r.endCol = std::min(r.endCol, cols_);
  // Clipping may leave nothing, for instance for a rectangle wholly off the screen.
  if (r.startRow >= r.endRow || r.startCol >= r.endCol) return;
  const Cell blank = eraseBlank(pen);
  const bool plain = blank == kBlankCell;
  for (int row = r.startRow; row < r.endRow; ++row) {
    Line& l = line(row);
    // Past `used` every cell is a plain blank already.
    const int end = plain ? std::min(r.endCol, l.used) : r.endCol;
    for (int col = r.startCol; col < end; ++col) {
      // Protected cells stay as they are, so the erased part may have gaps.
      if (selective && l.cells[static_cast<std::size_t>(col)].protect) continue;
      set(row, col, blank);
    }
    // The rectangle may have cut a wide character at either side; the half left outside becomes a
    // blank in its own style.
    repairEdge(row, r.startCol);
    repairEdge(row, r.endCol);
    // With used at 30, a plain erase of columns 10 to 80 lowers it to 10. A selective erase may
    // have left protected cells, and coloured blanks must count as used, so neither shortens the
    // line.
    if (plain && !selective && r.endCol >= l.used) l.used = std::min(l.used, r.startCol);
    // Once the end of the line is erased, its text no longer runs on into the next.
    if (r.endCol >= lineWidth(l)) l.attrs.wrapped = false;
  }
}

// Marks no damage itself; scrollLines does that for the rows it touches.
void ScreenStore::blankLine(int row, const Cell& blank) {
  Line& l = line(row);
  const bool plain = blank == kBlankCell;
  // A plain blank needs writing only up to the used length, but a coloured one has to fill the
  // full width, which then counts as used.
  const auto end = static_cast<std::size_t>(plain ? l.used : cols_);
  std::fill(l.cells.begin(), l.cells.begin() + static_cast<std::ptrdiff_t>(end), blank);
  l.used = plain ? 0 : cols_;
  l.attrs = {};
}

void ScreenStore::pushToScrollback(const Line& l) {
  // Plain blanks at the end of the line are not stored; readLine may therefore return fewer cells
  // than the screen is wide.
  scrollback_.push(std::span<const Cell>(l.cells).first(static_cast<std::size_t>(l.used)), l.attrs);
}

// Swapping lines exchanges their vectors' buffers, so no cell is copied, and the line attributes
// travel along.
void ScreenStore::swapRows(int a, int b) { std::swap(line(a), line(b)); }

// Expects rows inside the screen and a distance no larger than the height; scroll clamps both
// before the call.
void ScreenStore::scrollLines(int top, int bottom, int downward, const Cell& blank) {
  const int height = bottom - top;
  const bool whole = top == 0 && bottom == rows_;
  if (downward > 0) {
    // A region that starts at the top row feeds the scrollback even if it ends above the bottom
    // row.
    const bool keep = active_ == kPrimary && top == 0;
    if (whole) {
      for (int i = 0; i < downward; ++i) {
        if (keep) pushToScrollback(line(0));
        // The old top line is saved, blanked and then becomes the bottom line as the ring turns by
        // one. Turning first would make row 0 a different line.
        blankLine(0, blank);
        head_[active_] = (head_[active_] + 1) % rows_;
      }
    } else {
      // Saved before the swaps, which carry these lines to the bottom of the region.
      for (int i = 0; i < downward && keep; ++i) pushToScrollback(line(top + i));
      // For lines A B C D E and a distance of 2, the swaps give C D E B A, and the last two rows
      // are then blanked for reuse.
      for (int row = top; row < bottom - downward; ++row) swapRows(row, row + downward);
      for (int row = bottom - downward; row < bottom; ++row) blankLine(row, blank);
    }
    // The pending wrap moves with its line: after a glyph in the last column of row 23 and a
    // scroll by 1, it is row 22 that a glyph at row 23, column 0 marks as wrapped.
    if (wrapRow_ >= top && wrapRow_ < bottom)
      wrapRow_ = wrapRow_ - downward >= top ? wrapRow_ - downward : -1;
  } else {
    const int upward = -downward;
    if (whole) {
      // Turns the ring backwards, so the old bottom lines come in at the top and are blanked
      // below. With 24 rows and head 0, a distance of 1 gives head 23.
      head_[active_] = (head_[active_] + rows_ - upward % rows_) % rows_;
    } else {
      // Runs from the bottom up, so each line is moved before its old place is taken.
      for (int row = bottom - 1; row >= top + upward; --row) swapRows(row, row - upward);
    }
    for (int row = top; row < top + upward; ++row) blankLine(row, blank);
    wrapRow_ = -1;
  }
  if (whole) {
    allRows_ = true;
  } else {
    for (int row = top; row < top + height; ++row) markRow(row);
  }
}

void ScreenStore::scroll(Rect r, int downward, int rightward, const Cell& pen) {
  r.startRow = std::max(r.startRow, 0);
  r.endRow = std::min(r.endRow, rows_);
  r.startCol = std::max(r.startCol, 0);
  r.endCol = std::min(r.endCol, cols_);
  const int height = r.endRow - r.startRow;
  const int width = r.endCol - r.startCol;
  if (height <= 0 || width <= 0 || (downward == 0 && rightward == 0)) return;
  // A distance of the full height or width leaves an empty destination; moveRect then does nothing
  // and the erase clears the rectangle.
  downward = std::clamp(downward, -height, height);
  rightward = std::clamp(rightward, -width, width);
  const Cell blank = eraseBlank(pen);
  // Whole lines moving up or down can be swapped or turned; the rest is copied cell by cell.
  if (rightward == 0 && r.startCol == 0 && r.endCol == cols_) {
    scrollLines(r.startRow, r.endRow, downward, blank);
    return;
  }
  wrapRow_ = -1;
  Rect src = r;
  Rect dest = r;
  if (rightward >= 0) {
    dest.endCol = r.endCol - rightward;
    src.startCol = r.startCol + rightward;
  } else {
    dest.startCol = r.startCol - rightward;
    src.endCol = r.endCol + rightward;
  }
  // For rows 5 to 10 and a distance of 2, the destination is rows 5 to 8 and the source rows 7 to
  // 10, end excluded; rows 8 and 9 are left for the erase.
  if (downward >= 0) {
    dest.endRow = r.endRow - downward;
    src.startRow = r.startRow + downward;
  } else {
    dest.startRow = r.startRow - downward;
    src.endRow = r.endRow + downward;
  }
  // The vacated cells are part of the source, so they must be copied before they are erased.
  moveRect(dest, src);
  Rect vacated = r;
  if (downward > 0) vacated.startRow = r.endRow - downward;
  if (downward < 0) vacated.endRow = r.startRow - downward;
  if (rightward > 0) vacated.startCol = r.endCol - rightward;
  if (rightward < 0) vacated.endCol = r.startCol - rightward;
  erase(vacated, false, pen);
}

void ScreenStore::moveRect(Rect dest, Rect src) {
  const int height = std::min(dest.endRow - dest.startRow, src.endRow - src.startRow);
  const int width = std::min(dest.endCol - dest.startCol, src.endCol - src.startCol);
  // A rectangle that does not fit is refused whole rather than clipped. Differing sizes use the
  // smaller height and width.
  if (height <= 0 || width <= 0 || dest.startRow < 0 || src.startRow < 0 || dest.startCol < 0 ||
      src.startCol < 0 || dest.startRow + height > rows_ || src.startRow + height > rows_ ||
      dest.startCol + width > cols_ || src.startCol + width > cols_)
    return;
  wrapRow_ = -1;
  // The rectangles may overlap, so copying starts at the side the content moves towards. Moving
  // three rows down by one copies the third first; the other way round, the first row would be
  // repeated.
  const bool downwards = dest.startRow > src.startRow;
  const bool rightwards = dest.startCol > src.startCol;
  for (int i = 0; i < height; ++i) {
    const int k = downwards ? height - 1 - i : i;
    const int toRow = dest.startRow + k;
    const int fromRow = src.startRow + k;
    for (int j = 0; j < width; ++j) {
      const int m = rightwards ? width - 1 - j : j;
      const Cell c = line(fromRow).cells[static_cast<std::size_t>(src.startCol + m)];
      set(toRow, dest.startCol + m, c);
    }
    // The cut may hit a wide character at the destination's edge or one that the source's edge
    // split. Only cells move here; line attributes stay with their row.
    repairEdge(toRow, dest.startCol);
    repairEdge(toRow, dest.startCol + width);
  }
}

void ScreenStore::setLineAttrs(int row, bool doubleWidth, std::uint8_t doubleHeight) {
  if (row < 0 || row >= rows_) return;
  LineAttrs& a = line(row).attrs;
  // Setting the same attributes again leaves no damage.
  if (a.doubleWidth == doubleWidth && a.doubleHeight == doubleHeight) return;
  a.doubleWidth = doubleWidth;
  a.doubleHeight = doubleHeight;
  markRow(row);
}

void ScreenStore::useAltScreen(bool alt) {
  const int next = alt ? kAlt : kPrimary;
  if (next == active_) return;
  wrapRow_ = -1;
  // Only the cells that differ between the two screens change on the display.
  const int before = active_;
  for (int row = 0; row < rows_; ++row) {
    // line() looks up the active screen, so the switch is flipped back and forth to get a
    // reference into each.
    active_ = before;
    const Line& from = line(row);
    active_ = next;
    const Line& to = line(row);
    if (from.attrs.doubleWidth != to.attrs.doubleWidth ||
        from.attrs.doubleHeight != to.attrs.doubleHeight) {
      markRow(row);
      continue;
    }
    // Beyond both used lengths the two lines hold plain blanks, so they cannot differ there.
    const int end = std::max(from.used, to.used);
    for (int col = 0; col < end; ++col) {
      if (from.cells[static_cast<std::size_t>(col)] != to.cells[static_cast<std::size_t>(col)])
        markCell(row, col);
    }
  }
  active_ = next;
}

void ScreenStore::reshape(int s, int rows, int cols, int keepFrom) {
  std::vector<Line>& lines = screens_[s];
  // Puts the top row at index 0, so that erasing at the front drops top lines and resizing at the
  // back adds or drops bottom ones.
  std::rotate(lines.begin(), lines.begin() + head_[s], lines.end());
  head_[s] = 0;
  lines.erase(lines.begin(), lines.begin() + keepFrom);
  lines.resize(static_cast<std::size_t>(std::max(rows, 0)));
  for (Line& l : lines) {
    // Narrowing may cut a wide character at the new right edge; resize repairs that once cols_ has
    // its new value.
    l.cells.resize(static_cast<std::size_t>(cols), kBlankCell);
    l.used = std::min(l.used, cols);
  }
}

// Works on both screens in turn and returns the shift of the active one. A smaller primary screen
// saves lines to the scrollback, and a larger one, if active, takes them back.
int ScreenStore::resize(int rows, int cols, int cursorRow) {
  int delta = 0;
  const int oldRows = rows_;
  for (int s : {kPrimary, kAlt}) {
    const bool primary = s == kPrimary;
    std::vector<Line>& lines = screens_[s];
    // Rows that no longer fit: blank ones below the cursor go, then top lines go to the
    // scrollback (the primary screen's; the alternate screen just loses its bottom).
    int keepFrom = 0;
    if (rows < oldRows && primary) {
      // The code below indexes the vector directly, so the ring has to be straightened before it.
      std::rotate(lines.begin(), lines.begin() + head_[s], lines.end());
      head_[s] = 0;
      // The cursor belongs to the active screen; for the other one, -1 matches no row.
      const int cursor = s == active_ ? cursorRow : -1;
      int last = oldRows - 1;
      const auto blank = [&](int row) {
        const Line& l = lines[static_cast<std::size_t>(row)];
        return std::none_of(l.cells.begin(), l.cells.begin() + l.used, holdsText);
      };
      while (last >= rows && last != cursor && blank(last)) --last;
      // Going from 24 rows to 20 with the cursor in row 10 and blanks below it, last stops at 19
      // and nothing is saved. With the cursor in row 23, the top 4 lines are saved and delta is
      // -4.
      keepFrom = std::max(last + 1 - rows, 0);
      // Must come before reshape, which erases these lines.
      for (int i = 0; i < keepFrom; ++i) pushToScrollback(lines[static_cast<std::size_t>(i)]);
      if (s == active_) delta = -keepFrom;
    }
    reshape(s, rows, cols, keepFrom);
    // More rows on the primary screen: the newest scrollback lines come back above.
    if (rows > oldRows && oldRows > 0 && primary && s == active_) {
      std::vector<Line> pulled;
      std::vector<Cell> cells;
      LineAttrs attrs;
      while (oldRows + static_cast<int>(pulled.size()) < rows &&
             scrollback_.popNewest(cells, attrs, widths_)) {
        Line l;
        l.used = std::min(static_cast<int>(cells.size()), cols);
        cells.resize(static_cast<std::size_t>(cols), kBlankCell);
        l.cells = std::move(cells);
        l.attrs = attrs;
        pulled.push_back(std::move(l));
      }
      if (!pulled.empty()) {
        // The lines were popped newest first, but the oldest belongs on top.
        std::reverse(pulled.begin(), pulled.end());
        // reshape has already added blank lines at the bottom; as many go as come back on top.
        // From 24 to 30 rows with 4 lines in the scrollback, 6 were added, 4 are dropped again and
        // delta is 4.
        lines.resize(lines.size() - pulled.size());
        lines.insert(lines.begin(), std::make_move_iterator(pulled.begin()),
                     std::make_move_iterator(pulled.end()));
        delta = static_cast<int>(pulled.size());
      }
    }
  }
  rows_ = rows;
  cols_ = cols;
  // The damage of the new size first: the repairs below mark what they change.
  wordsPerRow_ = (static_cast<std::size_t>(cols) + 63) / 64;
  bits_.assign(static_cast<std::size_t>(rows) * wordsPerRow_, 0);
  rowDamage_.assign(static_cast<std::size_t>(rows), kClean);
  damagedRows_.clear();
  for (int s : {kPrimary, kAlt}) {
    const int keep = active_;
    // repairEdge works on the active screen, so each one is made active for its repair.
    active_ = s;
    for (int row = 0; row < rows_; ++row) repairEdge(row, cols_);
    active_ = keep;
  }
  wrapRow_ = -1;
  allRows_ = true;
  return delta;
}

void ScreenStore::readLine(long index, std::vector<Cell>& cells, LineAttrs& attrs) const {
  const long kept = static_cast<long>(scrollback_.size());
  cells.clear();
  attrs = {};
  // With 100 lines kept and 24 rows, 0 to 99 come from the scrollback and 100 to 123 from the
  // screen; anything else gives no cells and default attributes.
  if (index < 0 || index >= kept + rows_) return;
  if (index < kept) {
    scrollback_.read(static_cast<std::size_t>(index), cells, attrs, widths_);
    // A line saved when the screen was wider is cut to the present width, and a left half at the
    // cut becomes a blank.
    if (cells.size() > static_cast<std::size_t>(cols_)) {
      cells.resize(static_cast<std::size_t>(cols_));
      if (cells.back().width == 2) cells.back() = halfBlank(cells.back());
    }
    return;
  }
  const Line& l = line(static_cast<int>(index - kept));
  cells.assign(l.cells.begin(), l.cells.end());
  attrs = l.attrs;
}

std::vector<DamageSpan> ScreenStore::takeDamage() {
  std::vector<DamageSpan> spans;
  const auto& row = [&](int r) -> const Line& { return line(r); };
  // A run widened to whole wide characters, merged with the one before where they touch.
  const auto addRun = [&](int r, int start, int end) {
    const Line& l = row(r);
    // A change to one half means drawing the whole character. If the left half at column 4 and the
    // cell at column 6 changed, the first run grows to [4, 6), the second touches it, and one span
    // [4, 7) remains.
    if (start > 0 && l.cells[static_cast<std::size_t>(start)].width == 0) --start;
    if (end < cols_ && l.cells[static_cast<std::size_t>(end - 1)].width == 2) ++end;
    if (!spans.empty() && spans.back().row == r && spans.back().endCol >= start) {
      spans.back().endCol = std::max(spans.back().endCol, end);
    } else {
      spans.push_back({r, start, end});
    }
  };
  if (allRows_) {
    for (int r = 0; r < rows_; ++r) spans.push_back({r, 0, cols_});
  } else {
    // Rows were listed in the order they changed, while callers are promised row order, and
    // merging looks only at the last span.
    std::sort(damagedRows_.begin(), damagedRows_.end());
    for (int r : damagedRows_) {
      if (rowDamage_[static_cast<std::size_t>(r)] == kWholeRow) {
        addRun(r, 0, cols_);
        continue;
      }
      const std::uint64_t* words = &bits_[static_cast<std::size_t>(r) * wordsPerRow_];
      int runStart = -1;
      for (int col = 0; col < cols_; ++col) {
        const auto c = static_cast<std::size_t>(col);
        const std::uint64_t word = words[c / 64];
        // Jumps to the word's last column, and the loop's increment enters the next word. Allowed
        // only while no run is open, since an open run has to end at the first clear bit.
        if (runStart < 0 && (word >> (c % 64)) == 0) {  // nothing more in this word
          col = static_cast<int>((c / 64 + 1) * 64) - 1;
          continue;
        }
        const bool on = (word >> (c % 64)) & 1;
        if (on && runStart < 0) runStart = col;
        if (!on && runStart >= 0) {
          addRun(r, runStart, col);
          runStart = -1;
        }
      }
      // A run that reaches the right edge meets no clear bit to close it.
      if (runStart >= 0) addRun(r, runStart, cols_);
    }
  }
  // Clears only the listed rows, also after a full redraw, since rows may have been marked
  // individually as well.
  for (int r : damagedRows_) {
    rowDamage_[static_cast<std::size_t>(r)] = kClean;
    std::fill_n(
        bits_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * wordsPerRow_),
        wordsPerRow_, 0);
  }
  damagedRows_.clear();
  allRows_ = false;
  return spans;
}

}  // namespace shell

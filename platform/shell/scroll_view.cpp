// The view's moves: scrolling, the copy cursor over whole characters, and keeping to the lines the
// model still holds.
#include "platform/shell/scroll_view.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace shell {

std::string ScrollView::mark(const TerminalModel& model) const {
  if (!copyMode()) return {};
  return "[" + std::to_string(offset(model)) + "/" + std::to_string(model.scrollbackLines()) + "]";
}

bool ScrollView::scroll(const TerminalModel& model, long lines) {
  if (model.altScreen()) return false;
  const long now = top(model);
  const long to = std::clamp(now - lines, model.firstLine(), model.screenTop());
  if (copyMode() && lines < 0 && to == model.screenTop()) {
    top_.reset();
    selecting_ = false;
    return true;
  }
  if (to == now) return false;
  if (!copyMode()) {
    const Cursor at = model.cursor();
    cursor_ = {model.screenTop() + at.row, at.col};
  }
  top_ = to;
  placeCursor(model, {cursor_.line + (to - now), cursor_.col});
  return true;
}

void ScrollView::moveCursor(const TerminalModel& model, long down, int right) {
  if (!copyMode()) return;
  const long last = model.screenTop() + model.rows() - 1;
  TextPoint at{std::clamp(cursor_.line + down, model.firstLine(), last), cursor_.col};
  if (at.line < *top_) top_ = at.line;
  if (at.line > *top_ + model.rows() - 1) top_ = at.line - model.rows() + 1;
  if (right != 0) {
    std::vector<Cell> cells;
    LineAttrs attrs;
    model.line(at.line, cells, attrs);
    for (int step = 0; step < std::abs(right); ++step) {
      const auto col = static_cast<std::size_t>(at.col);
      if (right > 0) {
        const int next = at.col + (cells[col].width == 2 ? 2 : 1);
        if (next < model.cols()) at.col = next;
      } else if (at.col > 0) {
        at.col -= 1;
      }
    }
  }
  placeCursor(model, at);
}

void ScrollView::movePage(const TerminalModel& model, long pages) {
  if (!copyMode()) return;
  const long lines = pages * page(model);
  const long now = *top_;
  top_ = std::clamp(now - lines, model.firstLine(), model.screenTop());
  const long row = cursor_.line - now;
  long line = *top_ + row;
  if (*top_ == now - lines) {
    // the view went the whole way: the cursor keeps its row
  } else if (lines > 0) {
    line = *top_;
  } else {
    line = *top_ + model.rows() - 1;
  }
  placeCursor(model, {line, cursor_.col});
}

void ScrollView::startSelection() {
  if (!copyMode()) return;
  selection_ = Selection{cursor_, cursor_, SelectionUnit::Cell};
  selecting_ = true;
}

void ScrollView::leave() {
  top_.reset();
  selection_.reset();
  selecting_ = false;
}

void ScrollView::select(const Selection& selection) {
  selection_ = selection;
  selecting_ = false;
}

void ScrollView::clearSelection() {
  selection_.reset();
  selecting_ = false;
}

bool ScrollView::follow(const TerminalModel& model) {
  bool moved = false;
  if (model.altScreen() != altScreen_) {
    altScreen_ = model.altScreen();
    // The other screen's rows carry the same numbers: a selection made on one means nothing on
    // the other.
    moved = selection_.has_value() || copyMode();
    leave();
  }
  if (model.scrollbackClears() != clears_) {
    clears_ = model.scrollbackClears();
    // The program erased the saved lines: a view into them returns to the bottom, and a
    // selection that reached into them ends.
    const bool dropped =
        selection_ && std::min(selection_->anchor.line, selection_->head.line) < model.firstLine();
    moved = moved || copyMode() || dropped;
    if (dropped) clearSelection();
    top_.reset();
    selecting_ = false;
  }
  if (!copyMode()) return moved;
  const long top = std::clamp(*top_, model.firstLine(), model.screenTop());
  moved = moved || top != *top_;
  top_ = top;
  placeCursor(model, cursor_);
  return moved;
}

// The cursor inside the view and the terminal, on the left half of a wide character; the
// selection that follows it goes along.
void ScrollView::placeCursor(const TerminalModel& model, TextPoint at) {
  at.line = std::clamp(at.line, *top_, *top_ + model.rows() - 1);
  at.col = std::clamp(at.col, 0, model.cols() - 1);
  if (at.col > 0) {
    std::vector<Cell> cells;
    LineAttrs attrs;
    model.line(at.line, cells, attrs);
    if (cells[static_cast<std::size_t>(at.col)].width == 0) --at.col;
  }
  cursor_ = at;
  if (selecting_ && selection_) selection_->head = cursor_;
}

}  // namespace shell

// A command window's view of its terminal, which belongs to the desktop, not to the program in the
// window. At the bottom the view shows the screen and follows it. Scrolled back it is a copy
// mode, as in tmux: it stays on the lines it shows while output goes on underneath (the model
// numbers its lines for good, see terminal_model.h), a copy cursor moves over the text, and the
// view moves with the cursor at its edges; it ends when the person returns to the bottom. A
// selection (selection.h) may be made at the bottom too, by the mouse. The alternate screen has
// no scrollback, so no view into it.
//
// Lines and columns are the model's; rows of the view count from its top (0) to the model's
// rows. Used by the command session on the desktop shell's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell/selection.h"
#include "platform/shell/terminal_model.h"

namespace shell {

class ScrollView {
 public:
  // Scrolled back (also when a copy cursor brought it down to the bottom again): the view stays
  // on its lines and keys are the copy mode's.
  bool copyMode() const { return top_.has_value(); }
  // The first line shown, and how many lines back from the bottom that is.
  long top(const TerminalModel& model) const { return top_ ? *top_ : model.screenTop(); }
  long offset(const TerminalModel& model) const { return model.screenTop() - top(model); }
  // How far a page goes: the view's height less one line, which stays in sight.
  static long page(const TerminalModel& model) { return std::max(model.rows() - 1, 1); }
  // What the view's top-right corner shows in copy mode, as tmux does: "[lines back/lines held]".
  std::string mark(const TerminalModel& model) const;

  // The copy cursor; copy mode only.
  TextPoint cursor() const { return cursor_; }
  const std::optional<Selection>& selection() const { return selection_; }

  // Moves the view `lines` back (negative: towards the bottom), the copy cursor with it, as far
  // as there are lines. Starts copy mode, with the copy cursor where the program's is; reaching
  // the bottom ends it, the selection staying. True if the view moved.
  bool scroll(const TerminalModel& model, long lines);
  // Copy mode: the cursor moves `down` rows and `right` characters, the view with it where the
  // cursor would leave it; it stays in copy mode at the bottom.
  void moveCursor(const TerminalModel& model, long down, int right);
  // Copy mode: the view and the cursor move `pages` back (negative: towards the bottom); where
  // the view cannot go further, the cursor goes to its first or last row.
  void movePage(const TerminalModel& model, long pages);
  // Copy mode: a selection starts at the cursor and follows it.
  void startSelection();
  // Back to the bottom: copy mode and its selection end.
  void leave();

  // A selection that the mouse (or a caller) makes; it follows no cursor.
  void select(const Selection& selection);
  void clearSelection();

  // After output or a resize: the view, the cursor and the selection keep their lines as far as
  // the model still has them; the alternate screen ends copy mode and the selection; the program
  // erasing the saved lines ends copy mode and a selection reaching into them. True if the view
  // moved or the selection went, so that the whole of it is drawn again.
  bool follow(const TerminalModel& model);

 private:
  void placeCursor(const TerminalModel& model, TextPoint at);

  std::optional<long> top_;  // copy mode: the first line shown
  TextPoint cursor_;
  std::optional<Selection> selection_;
  bool selecting_ = false;    // the selection's head is the copy cursor
  bool altScreen_ = false;    // as the last follow() saw it
  std::uint64_t clears_ = 0;  // the model's scrollbackClears(), as the last follow() saw it
};

}  // namespace shell

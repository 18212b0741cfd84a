// One command window's session, all of it the desktop shell's thread's (desktop_shell.h): the
// pty's master, the terminal model fed from it, the keys waiting to be written to it, the window,
// the desktop's view of the terminal (scrolled back or at the bottom, scroll_view.h), and the
// picture of the window's cells handed to the window manager. Nothing here is shared, so nothing
// is locked.
//
// Coordinates: the client's rows and columns are the view's (row 0 at the top of the client); the
// client's size in cells comes from the window manager's layout (WM_CONTENTSIZE), and the model
// and the pty follow it. Places in the text are the model's (terminal_model.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pm/display.h"
#include "platform/shell/clipboard.h"
#include "platform/shell/command_windows.h"
#include "platform/shell/multi_click.h"
#include "platform/shell/scroll_view.h"
#include "platform/shell/terminal_model.h"
#include "platform/util/unique_fd.h"
#include "platform/util/wiped_bytes.h"

namespace shell {

class CommandSession {
 public:
  // Keys typed and not yet written are capped; a program that reads nothing loses what is beyond.
  static constexpr std::size_t kMaxPendingInput = 1 << 20;

  // Opens the session's window for `user` (UTF-8) and gives the pty (non-blocking) its client's
  // size; `clipboard` is the desktop's, which outlives the session; the terminal keeps
  // `scrollbackLines` lines of scrollback. `number` (from 1) is the window's among the session's
  // command windows, for its title and place. Throws std::system_error where no window can be
  // made.
  CommandSession(int id, const std::string& user, util::UniqueFd pty, Clipboard& clipboard,
                 std::size_t scrollbackLines = Scrollback::kDefaultMaxLines, int number = 1);
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  int id() const { return id_; }
  int pty() const { return pty_.get(); }
  CommandWindow& window() { return window_; }

  enum class Output { Drained, More, Ended };
  // Reads what the pty has (at most `budget` bytes) into the model. Ended: the pty is gone.
  Output readOutput(std::size_t budget);
  // Writes waiting keys and answers to the pty; false while some are left (the pty is full).
  bool writeInput();
  bool hasInput() const { return !input_.empty(); }

  // From the client's procedure: a key typed into the window (WM_TERMKEY's parameters), written
  // to the pty at once where it takes it, unless it is one of the desktop's keys: Shift+PgUp and
  // Shift+PgDn scroll the view, Shift+Insert pastes the clipboard, and while the view is scrolled
  // back the copy mode's keys (arrows, PgUp, PgDn, Space, Enter, Escape, q) are the view's; any
  // other key returns the view to the bottom and goes to the program. The client's new size in
  // cells.
  void press(char32_t ch, std::uint16_t flags, std::uint16_t vk);
  // A mouse event in cells relative to the client (WM_TERMMOUSE's). It is the program's where the
  // program asked for mouse reports, Shift is not held and the view is not scrolled back; one
  // beyond the client (a drag that left it) is reported at its edge, as xterm does. Else it is
  // the desktop's: the first button selects (a drag by cells, a double click by words, a triple
  // click by lines, what it selected going to the clipboard on release; a drag beyond the top
  // or bottom edge scrolls the view along), the middle button
  // pastes the clipboard, the wheel scrolls the view kWheelLines a notch.
  void mouse(const pm::MouseEvent& m);
  static constexpr long kWheelLines = 3;
  void resize(int cols, int rows);
  // Handling a message of the window threw: the shell closes the window.
  void failed() { failed_ = true; }
  bool hasFailed() const { return failed_; }

  // --- the desktop's view, for its keys and the mouse ---
  // The place in the text that the client's cell at `row`, `col` shows now.
  TextPoint pointAt(int row, int col) const;
  // Scrolls the view `lines` back (negative: towards the bottom); see ScrollView::scroll.
  void scrollView(long lines);
  // A selection from `anchor` to `head`, both included, grown to `unit` (SelectionUnit::Word for
  // a double click, Line for a triple click); drawn reversed until it is cleared, a key goes to
  // the program or the view returns from copy mode.
  void select(TextPoint anchor, TextPoint head, SelectionUnit unit = SelectionUnit::Cell);
  void selectWord(TextPoint at) { select(at, at, SelectionUnit::Word); }
  void selectLine(TextPoint at) { select(at, at, SelectionUnit::Line); }
  void clearSelection();
  // Puts the selection's text on the desktop's clipboard; nothing selected changes nothing.
  void copySelection();
  // Text pasted into the program (UTF-8; WM_TERMPASTE's, or the desktop's clipboard with
  // pasteClipboard()), queued behind the keys typed before it and returning the view to the bottom
  // as a key does: bracketed where the program asked for that, line ends as CR, no escape byte
  // and no C1 control.
  void paste(std::string_view text);
  void pasteClipboard();
  const ScrollView& view() const { return view_; }

  // Whether the program asked for every mouse motion, also with no button held (mode 1003).
  bool wantsAllMotion() const { return model_.mouseMode() == MouseMode::Move; }

  // Whether the model or the view changed since the last show().
  bool hasChanges() const { return changed_; }
  // When the person last gave this window input (a key, a click, a paste): what changes soon
  // after answers it, and is shown at once.
  std::chrono::steady_clock::time_point lastInput() const { return lastInput_; }
  // Hands the window manager the cells that changed since the last call and the cursor. True if
  // the program rang the bell meanwhile.
  bool show();

 private:
  void queueInput(std::string bytes);
  void queueInput(std::string_view bytes);
  // The model's encoded keys and answers, queued; the copy they came in is wiped.
  void queueModelOutput();
  void desktopMouse(const pm::MouseEvent& m);
  void reportMouse(const pm::MouseEvent& m);
  // A key for the program, encoded as it expects it.
  void sendKey(char32_t ch, std::uint16_t flags, std::uint16_t vk);
  // Copy mode and the selection end; the view is at the bottom again.
  void leaveView();
  // The view changed as a whole: drawn again at the next show().
  void viewChanged();
  // Brings columns [startCol, endCol) of the picture's row `row` up to date with the view.
  void drawRow(int row, int startCol, int endCol);

  const int id_;
  util::UniqueFd pty_;
  Clipboard& clipboard_;
  CommandWindow window_;  // before the model: the model takes the window's size
  TerminalModel model_;
  ScrollView view_;
  pm::CellGrid picture_;    // the view's cells as the window manager was given them
  util::WipedBytes input_;  // for the pty: keys and pastes, wiped once written
  std::uint8_t buttonsHeld_ = 0;
  // The desktop's selection by the mouse: clicks counted, and the drag under way.
  MultiClick clicks_;
  bool dragging_ = false;
  TextPoint dragAnchor_;
  SelectionUnit dragUnit_ =
      SelectionUnit::Cell;  // buttons 1-3 reported pressed to the program (bit per button)
  Cursor cursor_{};         // as of the last show()
  bool changed_ = true;     // the first picture is still to be shown
  bool viewChanged_ = false;
  std::chrono::steady_clock::time_point lastInput_ = std::chrono::steady_clock::time_point::min();
  // What the picture shows besides the model's cells, as of the last show().
  std::string mark_;
  std::optional<TextRange> selected_;
  // Drawing: the line shown, for a row of the scrollback.
  std::vector<Cell> rowCells_;
  bool failed_ = false;
};

}  // namespace shell

// One command window's session, all of it the desktop shell's thread's (desktop_shell.h): the
// pty's master, the terminal model fed from it, the keys waiting to be written to it, the window,
// and the picture of the window's cells handed to the window manager. Nothing here is shared, so
// nothing is locked.
//
// Coordinates: the model's (row 0 at the top of the client); the client's size in cells comes
// from the window manager's layout (WM_CONTENTSIZE), and the model and the pty follow it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pm/display.h"
#include "platform/shell/command_windows.h"
#include "platform/shell/terminal_model.h"
#include "platform/util/unique_fd.h"

namespace shell {

class CommandSession {
 public:
  // Keys typed and not yet written are capped; a program that reads nothing loses what is beyond.
  static constexpr std::size_t kMaxPendingInput = 1 << 20;

  // Opens the session's window for `user` (UTF-8) and gives the pty (non-blocking) its client's
  // size. Throws std::system_error where no window can be made.
  CommandSession(int id, const std::string& user, util::UniqueFd pty);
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
  // to the pty at once where it takes it; the client's new size in cells.
  void press(char32_t ch, std::uint16_t flags, std::uint16_t vk);
  void resize(int cols, int rows);
  // Handling a message of the window threw: the shell closes the window.
  void failed() { failed_ = true; }
  bool hasFailed() const { return failed_; }

  // Whether the model changed since the last show().
  bool hasChanges() const { return changed_; }
  // Hands the window manager the cells that changed since the last call and the cursor. True if
  // the program rang the bell meanwhile.
  bool show();

 private:
  void queueInput(std::string bytes);

  const int id_;
  util::UniqueFd pty_;
  CommandWindow window_;  // before the model: the model takes the window's size
  TerminalModel model_;
  pm::CellGrid picture_;  // the model's cells as the window manager was given them
  std::string input_;     // for the pty
  Cursor cursor_{};       // as of the last show()
  bool changed_ = true;   // the first picture is still to be shown
  bool failed_ = false;
};

}  // namespace shell

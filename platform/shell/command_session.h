// One command window's session as the desktop shell keeps it: the pty's master, the terminal
// model fed from it, the keys waiting to be written to it, and the cells the window manager
// paints from it. Three threads meet here, each through its own calls: the shell's I/O thread
// (pty output in, keys out, redraws, size), the shell's window thread (keys typed into the
// window) and the display thread (paint and cursor, with the window manager's lock held). One
// mutex guards the state; no call made with it held goes to the window manager.
//
// Coordinates: the model's (row 0 at the top of the client), cells on the desktop's grid for
// paint.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/os2def.h"
#include "platform/pm/shell_hooks.h"
#include "platform/shell/terminal_model.h"
#include "platform/util/unique_fd.h"

namespace shell {

class CommandSession final : public pm::ClientContent {
 public:
  // Keys typed and not yet written are capped; a program that reads nothing loses what is beyond.
  static constexpr std::size_t kMaxPendingInput = 1 << 20;

  // `wake` is the I/O thread's eventfd, written when there is work for it (keys to write, a new
  // size); `rows` and `cols` the size the client is expected to have.
  CommandSession(int id, std::string user, util::UniqueFd pty, int wake, int rows, int cols);

  int id() const { return id_; }
  const std::string& user() const { return user_; }

  // pm::ClientContent: the display thread, with the window manager's lock held.
  void paint(pm::CellGrid& grid, int col, int row, int cols, int rows) override;
  std::optional<std::pair<int, int>> cursor() override;
  void desktopResized(int cols, int rows) override;

  // --- The I/O thread.
  int pty() const { return pty_.get(); }
  enum class Output { Drained, More, Ended };
  // Reads what the pty has (at most `budget` bytes) into the model. Ended: the pty is gone.
  Output readOutput(std::size_t budget);
  // Writes waiting keys and answers to the pty; false while some are left (the pty is full).
  bool writeInput();
  bool hasInput();
  // Takes the model's damage into the grid that paint shows.
  struct Redraw {
    bool changed = false;  // a cell or the cursor
    bool bell = false;
  };
  Redraw takeRedraw();
  // Gives the model and the pty the size paint found for the client; true if it changed.
  bool followSize();
  // True once each time the desktop took another size than the frame was placed for.
  bool takePlacementRequest();
  // The pty is gone: nothing more is read or written.
  void closePty();
  // The shell is going away: the eventfd is no longer written.
  void detach();

  // --- The window thread.
  // A key typed into the window (WM_TERMKEY's parameters).
  void press(char32_t ch, std::uint16_t flags, std::uint16_t vk);
  // The frame now fills a desktop of `cols` by `rows` cells with a client of `clientCols` by
  // `clientRows`, the size the pty gets until paint says otherwise.
  void placedFor(int cols, int rows, int clientCols, int clientRows);
  void setWindows(HWND frame, HWND client);
  HWND frame();
  HWND client();

 private:
  void wakeLocked();
  void queueInputLocked(std::string bytes);

  const int id_;
  const std::string user_;
  util::UniqueFd pty_;  // the I/O thread's alone

  std::mutex mutex_;
  int wake_ = -1;
  TerminalModel model_;
  std::string input_;  // for the pty
  Cursor cursor_{};    // as of the last takeRedraw
  // The client's size as paint found it (or as the window thread expects it).
  int paintedRows_ = 0, paintedCols_ = 0;
  int appliedRows_ = 0, appliedCols_ = 0;  // the size the model and the pty were given
  int placedCols_ = 0, placedRows_ = 0;    // the desktop the frame was placed for
  bool placementRequested_ = false;
  HWND frame_ = NULLHANDLE;
  HWND client_ = NULLHANDLE;
};

}  // namespace shell

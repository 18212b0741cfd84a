// What the window manager offers the desktop shell (platform/shell) beside the program's API: the
// status line on the desktop's top row, client windows whose cells the shell draws itself (a
// command window's terminal), and keys for such windows as typed, in Unicode. The program never
// uses these.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pm/display.h"
#include "platform/pmwin.h"

namespace pm {

// The status line: `left` at the left end of the top row and `right` at its right end, code page
// 437, drawn as part of the desktop background (under every window). Both empty: the top row is
// plain background, as it is until the first call. Any thread, also before the desktop exists;
// redraws only when the text changes.
void setStatusLine(std::string_view left, std::string_view right);

// The cells of a client window that the shell draws itself.
class ClientContent {
 public:
  virtual ~ClientContent() = default;
  // Draws the client's visible area: `cols` by `rows` cells whose top-left cell is (col, row) on
  // the grid (clip through grid.put). Called on the display's thread with the window manager's
  // lock held: must be quick and must not call the window manager.
  virtual void paint(CellGrid& grid, int col, int row, int cols, int rows) = 0;
  // Where the terminal's cursor goes while this window's frame is active, relative to the
  // client's top-left cell; nothing hides it. Same thread and lock as paint().
  virtual std::optional<std::pair<int, int>> cursor() = 0;
  // The desktop now measures `cols` by `rows` cells (the terminal changed its size); windows
  // keep their places, so a content that fills the desktop places itself again. Same thread and
  // lock as paint().
  virtual void desktopResized(int /*cols*/, int /*rows*/) {}
};

// Gives `client` (a client window of a frame) its content; null takes it away. A frame whose
// client has content takes every key while active, with no accelerators and no dialog keys,
// except the window list's (Ctrl+Esc, F12): each reaches the client's procedure as WM_TERMKEY.
// The content fills the frame's inside below its menu bar, if it has one. Any thread. The window
// manager drops its reference when the client goes, maybe with its lock held.
void setClientContent(HWND client, std::shared_ptr<ClientContent> content);

// A key for a client with content. mp1: the character as typed (char32_t, 0 for none; Ctrl+A is
// 'a' with KC_CTRL; Enter, Tab, Esc, Backspace and Space carry '\r', '\t', 0x1B, 0x08 and ' '
// beside their virtual key); mp2: KC_* flags in the low 16 bits, the virtual key (with
// KC_VIRTUALKEY) in the high 16 bits. KC_CHAR is set where mp1 holds a character.
inline constexpr ULONG WM_TERMKEY = 0x0E01;

// Blocks until the program's first WinInitialize has made the desktop (and so chosen its
// display), for a thread of the shell that makes windows of its own. Any thread.
void waitForDesktop();

// Tells the display that content changed without any window manager state changing (new output
// in a command window). Cheap; any thread, without the lock.
void contentChanged() noexcept;

}  // namespace pm

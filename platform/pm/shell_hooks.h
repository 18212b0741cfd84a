// What the window manager offers the desktop shell (platform/shell) beside the program's API: the
// status line on the desktop's top row, client windows whose cells the shell hands over as a
// finished picture (a command window's terminal), keys for such windows as typed, in Unicode,
// the person's pastes and mouse events for them, their size in cells as the layout gives it, and a
// queue that wakes a file descriptor, so the shell's one thread can wait in its own epoll loop. The
// program never uses these.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/pm/display.h"
#include "platform/pmwin.h"

namespace pm {

// The status line: `left` at the left end of the top row and `right` at its right end, code page
// 437, drawn as part of the desktop background (under every window). Both empty: the top row is
// plain background, as it is until the first call. Any thread, also before the desktop exists;
// redraws only when the text changes.
void setStatusLine(std::string_view left, std::string_view right);

// Makes `client` (a client window of a frame) show content of its own (`on`), or an ordinary
// client again. A client with content takes every key while its frame is active, with no
// accelerators and no dialog keys, except the window list's (Ctrl+Esc, F12): each reaches the
// client's procedure as WM_TERMKEY; pastes come as WM_TERMPASTE and the mouse as WM_TERMMOUSE. It
// is told its size in cells (WM_CONTENTSIZE) now and whenever the layout changes it, and the
// desktop's size (WM_DESKTOPSIZE) when that changes. The content fills the frame's inside below its
// menu bar, if it has one. Any thread.
BOOL setClientContent(HWND client, bool on);

// The size in cells, {cols, rows}, that the layout gives a client with content now ({0, 0} for
// any other window): the size the last WM_CONTENTSIZE for it said or is about to say.
std::pair<int, int> contentSize(HWND client);

// Shows what changed in a client's content. `picture` is the whole content as its owner has it
// (Style::Terminal cells, row 0 at the top; where it is smaller than the client the rest is
// blank), `changed` the rectangles of it that differ from what was handed over before (all of it
// the first time and after its size changed), `cursor` where the terminal's cursor goes while the
// frame is active, relative to the client (nothing hides it). Copies those cells; the displays
// then redraw them and nothing else. Any thread.
void showContent(HWND client, const CellGrid& picture, std::span<const CellRect> changed,
                 std::optional<std::pair<int, int>> cursor);

// A key for a client with content. mp1: the character as typed (char32_t, 0 for none; Ctrl+A is
// 'a' with KC_CTRL; Enter, Tab, Esc, Backspace and Space carry '\r', '\t', 0x1B, 0x08 and ' '
// beside their virtual key); mp2: KC_* flags in the low 16 bits, the virtual key (with
// KC_VIRTUALKEY) in the high 16 bits. KC_CHAR is set where mp1 holds a character.
inline constexpr ULONG WM_TERMKEY = 0x0E01;
// Text the person pasted, for the client with content of the active frame (where a key would go;
// a paste meant for any other window is dropped, never typed). mp1 points to the bytes as the
// terminal sent them (UTF-8, not terminated), mp2 is their count. The window manager owns them and
// keeps them while the message is handled: until the taking thread next asks its queue for a
// message (WinGetMsg, WinPeekMsg) or destroys it, when they are wiped. A procedure that keeps them
// longer copies them into a buffer it wipes itself (util/wiped_bytes.h). They arrive in order
// with the keys typed before and after.
inline constexpr ULONG WM_TERMPASTE = 0x0E04;
// A mouse event for a client with content: one on its cells, or, while a button pressed on it is
// held, anywhere (a press there also activates its frame). mp1: the cell relative to the client's
// top-left, column in the low and row in the high signed 16 bits (outside the client while a held
// button drags beyond it); mp2: KC_SHIFT, KC_ALT, KC_CTRL held in the low 16 bits, the
// MouseEvent::Button in bits 16-23, the MouseEvent::Action in bits 24-31.
inline constexpr ULONG WM_TERMMOUSE = 0x0E05;
// Posted to a client with content: its size in cells is now mp1 columns by mp2 rows.
inline constexpr ULONG WM_CONTENTSIZE = 0x0E02;
// Posted to a client with content: the desktop now measures mp1 columns by mp2 rows. Windows
// keep their places; a content that fills the desktop places its frame again.
inline constexpr ULONG WM_DESKTOPSIZE = 0x0E03;

// Whether some client with content wants mouse motion with no button held (WM_TERMMOUSE with
// MouseEvent::kNoButton): the display asks its terminal for that only while some client does.
// Any thread.
void reportAllMotion(bool on);

// Offers `text` (code page 437) in the system's window list after the frames; choosing it posts
// `msg` (mp1, mp2 and the window 0) to `hmq`, which must be the calling thread's queue. An empty
// `text` takes the entry away. Any thread; FALSE where `hmq` is no queue of the calling thread.
BOOL setWindowListEntry(std::string_view text, HMQ hmq, ULONG msg);
// Posted to the desktop shell's queue when the person chose its window list entry.
inline constexpr ULONG WM_WINDOWLISTENTRY = 0x0E06;

// Whether the program's first WinInitialize has made the desktop (and so chosen its display):
// before that, a thread of the shell makes no queue, since that would make the desktop. Any
// thread.
bool desktopExists() noexcept;

// A descriptor (a pipe's read end) that is readable while a message waits for `hmq`, the calling
// thread's queue: a thread that waits in an epoll loop of its own reads all of it, then takes
// every waiting message with WinPeekMsg. Made at the first call and closed with the queue; -1
// where it cannot be made or `hmq` is not the calling thread's queue. A pipe rather than an
// eventfd: a pipe's writer hands the CPU to the woken thread (a synchronous wake-up), so a key
// that the display thread posts is taken on its CPU at once instead of waking an idle one, which
// on a virtual machine costs a key tens of microseconds.
int queueEventFd(HMQ hmq);

}  // namespace pm

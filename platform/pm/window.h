// The window manager's model of one window: what every kind of window keeps, plus the small
// state of frames, entry fields and menus. Positions and sizes are pixels relative to the parent's
// bottom-left corner (y up). Owned by Desktop and read or changed only under its lock.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pm/display.h"
#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace pm {

struct Queue;

// What a client with content shows (shell_hooks.h): the picture its owner handed over, where the
// cursor goes, and the size in cells it was last told.
struct Content {
  CellGrid cells;
  std::optional<std::pair<int, int>> cursor;
  int cols = 0;
  int rows = 0;
};

enum class WindowKind { Frame, Client, EntryField, Button, Static };

// The text of an entry field: at most 31 characters and the NUL. A fixed array, so a password
// never leaves copies behind in freed heap blocks; wiped when replaced and when the field goes.
struct EntryText {
  static constexpr int kLimit = 31;
  std::array<char, kLimit + 1> chars{};
  int length = 0;
  int cursor = 0;  // insertion point, 0..length
  int scroll = 0;  // first character shown

  EntryText() = default;
  EntryText(const EntryText&) = delete;
  EntryText& operator=(const EntryText&) = delete;
  ~EntryText() { wipe(); }
  void wipe() noexcept;
  void assign(std::string_view text) noexcept;
};

// An open menu of a frame: which bar entry is selected and, when its submenu is dropped, which
// of the submenu's items.
struct MenuState {
  bool open = false;
  int bar = 0;
  bool dropped = false;
  int item = 0;
};

// A frame's open system menu and its selected item (system_menu.h).
struct SystemMenuState {
  bool open = false;
  int item = 0;
};

// A rectangle in pixels relative to the parent, as WinSetWindowPos takes it.
struct Place {
  LONG x = 0, y = 0, cx = 0, cy = 0;
  bool operator==(const Place&) const = default;
};

struct Window {
  HWND hwnd = NULLHANDLE;
  WindowKind kind = WindowKind::Frame;
  HWND parent = HWND_DESKTOP;
  HWND owner = NULLHANDLE;
  ULONG id = 0;
  ULONG style = 0;  // WS_* plus the kind's own style bits
  LONG x = 0, y = 0, cx = 0, cy = 0;
  std::string text;  // code page 437; the title of a frame, the label of a control
  PFNWP proc = nullptr;
  Queue* queue = nullptr;      // the owning thread's queue; procedures run only there
  std::vector<HWND> children;  // in creation order, which is template order for dialogs
  bool enabled = true;

  // Frames.
  ULONG frameFlags = 0;  // FCF_* the frame was made with (dialogs: their template's)
  HWND client = NULLHANDLE;
  HWND focus = NULLHANDLE;  // the frame's focus window, restored when it becomes active
  const MENUTEMPLATE* menu = nullptr;
  const ACCELTABLE* accel = nullptr;
  bool modal = false;  // a dialog or message box: active when shown
  bool dismissed = false;
  ULONG result = 0;
  MenuState menuState;
  SystemMenuState systemMenu;
  // Set while the frame is maximised (maximize.h): where it goes back to.
  std::optional<Place> restorePlace;

  // Entry fields.
  std::unique_ptr<EntryText> entry;

  // Clients whose cells the desktop shell hands over (shell_hooks.h).
  std::unique_ptr<Content> content;
  // The window's pointer for its procedure (QWL_USER).
  PVOID user = nullptr;

  bool visible() const { return (style & WS_VISIBLE) != 0; }
  bool isFrame() const { return kind == WindowKind::Frame; }
  bool sysModal() const { return (style & FS_SYSMODAL) != 0; }
};

}  // namespace pm

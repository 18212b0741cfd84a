// A frame's system menu: the mark at the left of its title that opens it with a click, Alt+Space
// that opens it from the keyboard, and its items, which the frame's creation flags decide
// (FCF_MAXBUTTON: "Wiederherstellen" and "Maximieren", each enabled only where it applies). Arrows,
// Enter, mnemonic letters and clicks choose, Esc closes; choosing posts WM_SYSCOMMAND with the
// item's SC_* command to the frame. Alt+Space while the menu is open closes it and hands the key to
// a client with content, so a program in a command window can still have it. The state sits in
// the frame's Window; keys and clicks arrive at the frame procedure on the frame's thread.
#pragma once

#include <array>
#include <span>

#include "platform/pm/desktop.h"

namespace pm {

// The items of a frame's system menu as they stand now; none for a frame that has no system
// menu. Lock held.
struct SystemMenuItems {
  std::array<MENUITEMDEF, 2> items{};
  int count = 0;
  std::span<const MENUITEMDEF> view() const {
    return {items.data(), static_cast<std::size_t>(count)};
  }
};
SystemMenuItems systemMenuItems(const Window& frame);
bool hasSystemMenu(const Window& frame);

// Alt+Space.
bool isSystemMenuKey(const KeyEvent& key);

// The mark or the open menu's box is at the cell. Lock held.
bool systemMenuHit(Desktop& d, const Window& frame, int col, int row);

// Called on the frame's thread with the lock released; TRUE if the key or click was the system
// menu's. A click elsewhere closes an open system menu and is not its. A chosen item's command is
// queued for the frame before the menu is seen closed.
BOOL systemMenuKey(HWND frame, const KeyEvent& key);
BOOL systemMenuClick(HWND frame, int col, int row);

}  // namespace pm

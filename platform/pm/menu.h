// A frame's menu bar and its dropped submenu: keys, clicks and what is selected. The state sits
// in the frame's Window; the keys arrive at the frame procedure on the frame's thread.
#pragma once

#include "platform/pm/desktop.h"

namespace pm {

// Called with the lock held. The frame's menus are its menu bar's and its system menu
// (system_menu.h): closeMenu closes both, menuOpen is true while either is open, and menuHit
// covers both.
void closeMenu(Window& frame);
bool menuOpen(const Window& frame);
bool menuHit(Desktop& d, const Window& frame, int col, int row);
// Items that can be selected: not separators, not disabled.
bool selectable(const MENUITEMDEF& item);

// Called on the frame's thread with the lock released; TRUE if the key or click was the menu's.
BOOL menuKey(HWND frame, const KeyEvent& key);
BOOL menuClick(HWND frame, int col, int row);

}  // namespace pm

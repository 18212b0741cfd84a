// The system's window list (Ctrl+Esc or F12): the titles of all frames with a task-list entry,
// hidden ones included; choosing one shows and activates it once the keys typed before are taken.
// After them the desktop shell's entry, while it offers one (shell_hooks.h: another command
// window); choosing it tells the shell's queue.
// Handled by the desktop itself, on the display's thread, with the lock held.
#pragma once

#include "platform/pm/desktop.h"

namespace pm {

void openWindowList(Desktop& d);
void windowListKey(Desktop& d, const KeyEvent& key);
void windowListClick(Desktop& d, int col, int row);

}  // namespace pm

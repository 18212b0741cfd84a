// The system's window list (Ctrl+Esc or F12): the titles of all frames with a task-list entry,
// hidden ones included; choosing one shows and activates it. Handled by the desktop itself, on the
// display's thread, with the lock held.
#pragma once

#include "platform/pm/desktop.h"

namespace pm {

void openWindowList(Desktop& d);
void windowListKey(Desktop& d, const KeyEvent& key);
void windowListClick(Desktop& d, int col, int row);

}  // namespace pm

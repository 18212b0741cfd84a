// Modal windows: the loop that WinDlgBox and WinMessageBox run on the calling thread.
#pragma once

#include "platform/pmwin.h"

namespace pm {

// Disables the owner, shows and activates `dialog`, runs the thread's messages until the
// dialog is dismissed, then enables the owner again, destroys the dialog and returns its result.
// With `defaultFocus` the focus starts on the first tab stop.
ULONG runModal(HWND dialog, bool defaultFocus);

}  // namespace pm

// The window procedures of the system's own window kinds (frames in frame.cpp; entry fields, push
// buttons, static texts in controls.cpp) and the creation of windows by kind. Called on the owning
// thread.
#pragma once

#include <string_view>

#include "platform/pm/desktop.h"

namespace pm {

MRESULT frameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);  // frame.cpp
MRESULT entryFieldProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT buttonProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT staticProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

// Creates a child of `parent` from a template class ("#3", "#5", "#6" or a registered class);
// null if the class is unknown. Called with the lock held.
Window* createChild(Desktop& d, Window& parent, PCSZ windowClass, ULONG id, PCSZ text, LONG x,
                    LONG y, LONG cx, LONG cy, ULONG style);

// The WM_CHAR of a window message, as a KeyEvent.
KeyEvent keyFromMessage(MPARAM mp1, MPARAM mp2);

// Whether a key is the virtual key `vk`.
inline bool isVirtualKey(const KeyEvent& key, USHORT vk) {
  return (key.flags & KC_VIRTUALKEY) && key.vk == vk;
}

}  // namespace pm

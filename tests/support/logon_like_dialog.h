// A dialog laid out like the program's logon dialog, for the window manager's tests: a user field
// and a masked password field 116 units wide (29 columns, 27 of them for text inside the margin),
// a wide default OK button and right-aligned labels, in a 228 x 80 frame with a title bar. Tests
// add it to their resources under titles and frame styles of their own.
#pragma once

#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace testsupport {

inline constexpr ULONG kLogonUser = 201, kLogonPassword = 202, kLogonOk = 203;

// The user field where the logon dialog has it.
constexpr DLGTITEM logonUserField(ULONG id = kLogonUser) {
  return {WC_ENTRYFIELD,
          id,
          "",
          89,
          58,
          116,
          11,
          WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL,
          0};
}
// The password field below it, masked.
constexpr DLGTITEM logonPasswordField(ULONG id = kLogonPassword) {
  return {WC_ENTRYFIELD,
          id,
          "",
          89,
          33,
          116,
          11,
          WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL | ES_UNREADABLE,
          0};
}

inline constexpr DLGTITEM kLogonLikeItems[] = {
    logonUserField(),
    logonPasswordField(),
    {WC_BUTTON, kLogonOk, "~OK", 17, 9, 190, 14,
     WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 0},
    {WC_STATIC, 204, "Benutzername:", 14, 59, 61, 8, WS_VISIBLE | WS_GROUP | SS_TEXT | DT_RIGHT, 0},
    {WC_STATIC, 205, "Pa\xE1wort:", 36, 35, 39, 8, WS_VISIBLE | WS_GROUP | SS_TEXT | DT_RIGHT, 0},
};
inline constexpr ULONG kLogonLikeItemCount = sizeof kLogonLikeItems / sizeof kLogonLikeItems[0];

// The dialog's frame, titled `title`, with `style` added to a dialog border and screen alignment.
constexpr DLGTITEM logonLikeFrame(ULONG id, PCSZ title, ULONG style = 0) {
  return {WC_FRAME,    id,  title, 3,
          3,           228, 80,    static_cast<ULONG>(style | FS_DLGBORDER | FS_SCREENALIGN),
          FCF_TITLEBAR};
}

}  // namespace testsupport

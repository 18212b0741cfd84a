// The frame window's procedure: keys and clicks for its menu bar, commands on to its client.
// Runs on the frame's thread.
#include "platform/pm/controls.h"
#include "platform/pm/menu.h"

namespace pm {

MRESULT frameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CHAR:
      return MRFROMLONG(menuKey(hwnd, keyFromMessage(mp1, mp2)));
    case WM_BUTTON1DOWN:
      return MRFROMLONG(menuClick(hwnd, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2)));
    case WM_COMMAND: {
      HWND client = NULLHANDLE;
      {
        Desktop& d = desktop();
        std::lock_guard lock(d.mutex);
        if (Window* w = d.find(hwnd)) client = w->client;
      }
      return client ? WinSendMsg(client, msg, mp1, mp2) : nullptr;
    }
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

}  // namespace pm

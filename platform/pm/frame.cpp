// The frame window's procedure: keys and clicks for its system menu and its menu bar, the system
// menu's commands (WM_SYSCOMMAND: maximise, restore, close) and the double click on its title
// that maximises or restores it, commands on to its client. Runs on the frame's thread.
#include "platform/pm/controls.h"
#include "platform/pm/menu.h"
#include "platform/pm/system_menu.h"

namespace pm {
namespace {

struct FrameFacts {
  HWND client = NULLHANDLE;
  bool maximizable = false;
  bool maximized = false;
};

FrameFacts facts(HWND hwnd) {
  Desktop& d = desktop();
  std::lock_guard lock(d.mutex);
  const Window* w = d.find(hwnd);
  if (!w) return {};
  return FrameFacts{w->client, (w->frameFlags & FCF_MAXBUTTON) != 0, w->restorePlace.has_value()};
}

MRESULT sysCommand(HWND hwnd, USHORT command) {
  const FrameFacts f = facts(hwnd);
  switch (command) {
    case SC_MAXIMIZE:
      if (f.maximizable) WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, 0, 0, SWP_MAXIMIZE);
      break;
    case SC_RESTORE:
      WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
      break;
    case SC_CLOSE:
      WinPostMsg(f.client ? f.client : hwnd, WM_CLOSE, nullptr, nullptr);
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace

MRESULT frameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CHAR: {
      const KeyEvent key = keyFromMessage(mp1, mp2);
      return MRFROMLONG(systemMenuKey(hwnd, key) || menuKey(hwnd, key));
    }
    case WM_BUTTON1DOWN: {
      const int col = SHORT1FROMMP(mp2);
      const int row = SHORT2FROMMP(mp2);
      return MRFROMLONG(systemMenuClick(hwnd, col, row) || menuClick(hwnd, col, row));
    }
    case WM_BUTTON1DBLCLK: {
      const FrameFacts f = facts(hwnd);
      if (!f.maximizable) return MRFROMLONG(FALSE);
      return WinSendMsg(hwnd, WM_SYSCOMMAND, MPFROMSHORT(f.maximized ? SC_RESTORE : SC_MAXIMIZE),
                        MPFROM2SHORT(CMDSRC_OTHER, TRUE));
    }
    case WM_SYSCOMMAND:
      return sysCommand(hwnd, SHORT1FROMMP(mp1));
    case WM_COMMAND: {
      const HWND client = facts(hwnd).client;
      return client ? WinSendMsg(client, msg, mp1, mp2) : nullptr;
    }
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

}  // namespace pm

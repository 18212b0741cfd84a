// The system menu's items, keys and clicks.
#include "platform/pm/system_menu.h"

#include "platform/pm/controls.h"
#include "platform/pm/layout.h"
#include "platform/pm/menu.h"
#include "platform/pm/menu_text.h"
#include "platform/pm/shell_hooks.h"

namespace pm {
namespace {

// Turns keys and clicks on a frame into changes of its systemMenu state and into WM_SYSCOMMAND
// messages. The items are not stored: they are built from the frame's flags and restorePlace
// whenever they are needed, and a frame with no items counts as having no system menu.
// systemMenuKey and systemMenuClick look the frame up under the desktop lock and open, move in,
// choose from or close the menu. A key meant for the client is only noted in an Outcome and sent
// by finish after the lock is released.
MENUITEMDEF item(USHORT command, const char* text, bool enabled) {
  return MENUITEMDEF{command, MIS_TEXT, static_cast<USHORT>(enabled ? 0 : MIA_DISABLED),
                     text,    nullptr,  0};
}

// The next selectable item from `from` in direction `step`, wrapping; -1 if there is none.
int nextSelectable(const SystemMenuItems& menu, int from, int step) {
  // Adding n before the second % matters because a C++ remainder keeps its sign: from item 0
  // upwards with n = 2, -1 % 2 is -1, and -1 + 2 gives item 1. The last step comes back to `from`
  // itself, so a lone enabled item stays selected.
  const int n = menu.count;
  for (int i = 1; i <= n; ++i) {
    const int at = ((from + step * i) % n + n) % n;
    if (selectable(menu.items[static_cast<std::size_t>(at)])) return at;
  }
  return -1;
}

void open(Window& frame) {
  closeMenu(frame);  // the menu bar's, if it was open
  frame.systemMenu = SystemMenuState{.open = true, .item = -1};
  frame.systemMenu.item = nextSelectable(systemMenuItems(frame), -1, 1);
}

// A client with content that gets the key instead, once the lock is released.
struct Outcome {
  HWND passKeyTo = NULLHANDLE;
};

// Closes the menu and queues the item's command for the frame at once, so that whatever sees the
// menu closed comes after the command.
Outcome choose(Desktop& d, Window& frame, int index) {
  // Built afresh, so the check goes by whether the frame is maximised now, not when the menu
  // opened. An index of -1 or a disabled item leaves the menu open.
  const SystemMenuItems menu = systemMenuItems(frame);
  if (index < 0 || index >= menu.count || !selectable(menu.items[static_cast<std::size_t>(index)]))
    return {};
  // The caller's lock covers both the closing and the post, so no other thread sees one without
  // the other.
  closeMenu(frame);
  if (frame.queue) {
    const auto command = static_cast<USHORT>(menu.items[static_cast<std::size_t>(index)].id);
    d.post(*frame.queue, makeMessage(frame.hwnd, WM_SYSCOMMAND, MPFROMSHORT(command),
                                     MPFROM2SHORT(CMDSRC_MENU, FALSE)));
  }
  return {};
}

bool matchesMnemonic(const MENUITEMDEF& item, USHORT ch) {
  // The bytes go through unsigned char because code page 437 letters above 127 would be negative
  // where char is signed.
  const MenuText t = parseMenuText(item.pszText ? item.pszText : "");
  return t.mnemonic >= 0 &&
         foldCase(static_cast<unsigned char>(t.label[static_cast<std::size_t>(t.mnemonic)])) ==
             foldCase(static_cast<unsigned char>(ch));
}

Outcome openMenuKey(Desktop& d, Window& frame, const KeyEvent& key) {
  SystemMenuState& m = frame.systemMenu;
  const SystemMenuItems menu = systemMenuItems(frame);
  if (isSystemMenuKey(key)) {
    closeMenu(frame);
    const Window* client = d.find(frame.client);
    return Outcome{.passKeyTo = client && client->content ? client->hwnd : NULLHANDLE};
  }
  if (isVirtualKey(key, VK_ESC) || isVirtualKey(key, VK_F10)) {
    closeMenu(frame);
  } else if (isVirtualKey(key, VK_DOWN) || isVirtualKey(key, VK_UP)) {
    const int next = nextSelectable(menu, m.item, isVirtualKey(key, VK_UP) ? -1 : 1);
    if (next >= 0) m.item = next;
  } else if (isVirtualKey(key, VK_NEWLINE) || isVirtualKey(key, VK_ENTER)) {
    // Ends in choose, which may reset the state `m` refers to, so `m` must not be used after it.
    return choose(d, frame, m.item);
  } else if ((key.flags & KC_CHAR) && !(key.flags & KC_CTRL)) {
    for (int i = 0; i < menu.count; ++i) {
      const MENUITEMDEF& it = menu.items[static_cast<std::size_t>(i)];
      // A disabled item's letter is passed over: on a maximised frame "x" does nothing and the
      // menu stays open.
      if (selectable(it) && matchesMnemonic(it, key.ch)) return choose(d, frame, i);
    }
  }
  return {};  // every other key is the open menu's too, and does nothing
}

void finish(const Outcome& outcome, const KeyEvent& key) {
  // Needs the lock released, since the client's procedure may make window calls that take it. The
  // second parameter carries the flags in its low 16 bits and the virtual key above them: Alt
  // (0x20) with KC_VIRTUALKEY (0x02) and VK_SPACE (0x10) gives 0x100022.
  if (outcome.passKeyTo) {
    // As the content's keys come (shell_hooks.h); the key is Alt+Space, whose character is ' '.
    WinSendMsg(outcome.passKeyTo, WM_TERMKEY, MPFROMLONG(U' '),
               MPFROMLONG(ULONG{key.flags} | (ULONG{key.vk} << 16)));
  }
}

}  // namespace

SystemMenuItems systemMenuItems(const Window& frame) {
  SystemMenuItems menu;
  if (!frame.isFrame() || frame.parent != HWND_DESKTOP || !(frame.frameFlags & FCF_SYSMENU) ||
      !(frame.frameFlags & FCF_TITLEBAR)) {
    return menu;
  }
  // Without FCF_MAXBUTTON the count stays 0, so FCF_SYSMENU alone gives no menu. With it, exactly
  // one of the two items is enabled, which is why open finds something to select.
  if (frame.frameFlags & FCF_MAXBUTTON) {
    const bool maximized = frame.restorePlace.has_value();
    menu.items[0] = item(SC_RESTORE, "~Wiederherstellen", maximized);
    menu.items[1] = item(SC_MAXIMIZE, "Ma~ximieren", !maximized);
    menu.count = 2;
  }
  return menu;
}

bool hasSystemMenu(const Window& frame) { return systemMenuItems(frame).count > 0; }

bool isSystemMenuKey(const KeyEvent& key) {
  if (!(key.flags & KC_ALT) || (key.flags & (KC_CTRL | KC_KEYUP))) return false;
  return isVirtualKey(key, VK_SPACE) || ((key.flags & KC_CHAR) && key.ch == ' ');
}

bool systemMenuHit(Desktop& d, const Window& frame, int col, int row) {
  if (!frame.visible() || !hasSystemMenu(frame)) return false;
  if (systemMenuMarkCells(d, frame).contains(col, row)) return true;
  return frame.systemMenu.open && systemMenuCells(d, frame).contains(col, row);
}

BOOL systemMenuKey(HWND hwnd, const KeyEvent& key) {
  if (key.flags & KC_KEYUP) return FALSE;
  Outcome outcome;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || !hasSystemMenu(*w)) return FALSE;
    if (w->systemMenu.open) {
      outcome = openMenuKey(d, *w, key);
    } else if (isSystemMenuKey(key)) {
      open(*w);
    } else {
      return FALSE;
    }
    d.changed();
  }
  finish(outcome, key);
  return TRUE;
}

BOOL systemMenuClick(HWND hwnd, int col, int row) {
  Desktop& d = desktop();
  std::lock_guard lock(d.mutex);
  Window* w = d.find(hwnd);
  if (!w || !hasSystemMenu(*w)) return FALSE;
  SystemMenuState& m = w->systemMenu;
  const CellRect box = systemMenuCells(d, *w);
  BOOL taken = TRUE;
  if (systemMenuMarkCells(d, *w).contains(col, row)) {
    if (m.open) {
      closeMenu(*w);
    } else {
      open(*w);
    }
  } else if (m.open && box.contains(col, row)) {
    // The box's first row is its edge: with box.row 5, a click in row 6 is item 0 and one in row 5
    // is -1, which choose turns down.
    choose(d, *w, row - box.row - 1);  // a disabled item or the box's edge: it stays open
  } else if (m.open) {
    closeMenu(*w);
    // The click closed the menu but still belongs to whatever lies under it, so the caller goes on
    // handling it.
    taken = FALSE;
  } else {
    return FALSE;
  }
  d.changed();
  return taken;
}

}  // namespace pm

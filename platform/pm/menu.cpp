// Menu keys and clicks: F10 or Alt+mnemonic opens the bar, Down or Enter drops a submenu with
// its first selectable item selected, arrows move (skipping separators and disabled items),
// Enter or a mnemonic chooses, Esc steps back. Choosing posts WM_COMMAND (CMDSRC_MENU) to the
// frame's client.
#include "platform/pm/menu.h"

#include "platform/pm/controls.h"
#include "platform/pm/layout.h"
#include "platform/pm/menu_text.h"
#include "platform/pm/system_menu.h"

namespace pm {
namespace {

// Turns keys and clicks on a frame's menu into changes of its MenuState and, at most, one chosen
// command. menuKey and menuClick find the frame and change its state under the desktop lock, with
// drop and choose deciding whether an item was picked. The result travels out of the locked block
// as a Choice, and finish posts it once the lock is free. Choosing closes the menu before the
// command is posted.
int count(const MENUITEMDEF& bar) { return bar.pSubmenu ? static_cast<int>(bar.cSubmenu) : 0; }

// The next selectable item from `from` in direction `step`, wrapping; -1 if there is none.
int nextSelectable(const MENUITEMDEF& bar, int from, int step) {
  // Adding n after the remainder keeps the index positive: from 0 upwards with 4 items, -1 % 4 is
  // -1, which becomes 3. Starting at -1 with step 1 tries item 0 first. The last round comes back
  // to `from` itself, so a sole selectable item stays selected.
  const int n = count(bar);
  for (int i = 1; i <= n; ++i) {
    const int at = ((from + step * i) % n + n) % n;
    if (selectable(bar.pSubmenu[at])) return at;
  }
  return -1;
}

bool matchesMnemonic(const char* text, USHORT ch) {
  const MenuText t = parseMenuText(text ? text : "");
  // A text without a mnemonic never matches; the sign test also guards the index into the label.
  return t.mnemonic >= 0 &&
         foldCase(static_cast<unsigned char>(t.label[static_cast<std::size_t>(t.mnemonic)])) ==
             foldCase(static_cast<unsigned char>(ch));
}

struct Choice {
  bool chosen = false;
  ULONG id = 0;
};

// Drops the submenu of the selected bar entry; an entry without one is chosen at once.
Choice drop(Window& frame) {
  MenuState& m = frame.menuState;
  const MENUITEMDEF& bar = frame.menu->pItems[m.bar];
  if (count(bar) == 0) {
    if (!selectable(bar)) return {};
    closeMenu(frame);
    return {true, bar.id};
  }
  m.dropped = true;
  // This is -1 when every item is a separator or disabled; the submenu still drops, and choose
  // refuses that index on Enter.
  m.item = nextSelectable(bar, -1, 1);
  return {};
}

Choice choose(Window& frame, int item) {
  const MENUITEMDEF& bar = frame.menu->pItems[frame.menuState.bar];
  if (item < 0 || item >= count(bar) || !selectable(bar.pSubmenu[item])) return {};
  // `bar` refers to the menu template and not to the state being reset, so the id can still be
  // read after closing.
  closeMenu(frame);
  return {true, bar.pSubmenu[item].id};
}

Choice menuKeyLocked(Window& frame, const KeyEvent& key, bool& used) {
  MenuState& m = frame.menuState;
  const MENUTEMPLATE& menu = *frame.menu;
  const int entries = static_cast<int>(menu.cItems);
  const bool alt = key.flags & KC_ALT;
  const bool ctrl = key.flags & KC_CTRL;
  used = true;
  if (!m.open) {
    if (isVirtualKey(key, VK_F10) && !alt && !ctrl) {
      m = MenuState{.open = true};
      return {};
    }
    if (alt && !ctrl && (key.flags & KC_CHAR)) {
      for (int i = 0; i < entries; ++i) {
        if (matchesMnemonic(menu.pItems[i].pszText, key.ch)) {
          m = MenuState{.open = true, .bar = i};
          return drop(frame);
        }
      }
    }
    // Only a closed menu hands a key back. Once it is open, even a key that matches nothing counts
    // as used and goes no further.
    used = false;
    return {};
  }
  const MENUITEMDEF& bar = menu.pItems[m.bar];
  if (isVirtualKey(key, VK_ESC)) {
    if (m.dropped) {
      m.dropped = false;
    } else {
      closeMenu(frame);
    }
  } else if (isVirtualKey(key, VK_F10)) {
    closeMenu(frame);
  } else if (isVirtualKey(key, VK_LEFT) || isVirtualKey(key, VK_RIGHT)) {
    // Left adds entries - 1 instead of subtracting 1, so the remainder never goes negative: with 4
    // entries, 0 goes to 3.
    m.bar = (m.bar + (isVirtualKey(key, VK_LEFT) ? entries - 1 : 1)) % entries;
    if (m.dropped) {
      m.dropped = false;
      // An entry without a submenu is only selected here; calling drop for it would choose it
      // merely because an arrow key passed over it.
      if (count(menu.pItems[m.bar]) > 0) return drop(frame);
    }
  } else if (isVirtualKey(key, VK_DOWN) || isVirtualKey(key, VK_UP)) {
    if (!m.dropped) return drop(frame);
    const int next = nextSelectable(bar, m.item, isVirtualKey(key, VK_UP) ? -1 : 1);
    if (next >= 0) m.item = next;
  } else if (isVirtualKey(key, VK_NEWLINE) || isVirtualKey(key, VK_ENTER)) {
    if (!m.dropped) return drop(frame);
    return choose(frame, m.item);
  } else if ((key.flags & KC_CHAR) && !ctrl) {
    if (m.dropped) {
      for (int i = 0; i < count(bar); ++i) {
        if (selectable(bar.pSubmenu[i]) && matchesMnemonic(bar.pSubmenu[i].pszText, key.ch)) {
          return choose(frame, i);
        }
      }
    } else {
      for (int i = 0; i < entries; ++i) {
        if (matchesMnemonic(menu.pItems[i].pszText, key.ch)) {
          m.bar = i;
          return drop(frame);
        }
      }
    }
  }
  return {};
}

BOOL finish(HWND hwnd, const Choice& choice) {
  if (!choice.chosen) return TRUE;
  HWND target = hwnd;
  {
    // The lock is taken again just to look up the client and ends with this block, because
    // WinPostMsg locks the same non-recursive mutex. A frame that is gone or has no client leaves
    // the frame's own handle as target.
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    if (Window* w = d.find(hwnd); w && w->client) target = w->client;
  }
  WinPostMsg(target, WM_COMMAND, MPFROMSHORT(choice.id), MPFROM2SHORT(CMDSRC_MENU, FALSE));
  return TRUE;
}

}  // namespace

bool selectable(const MENUITEMDEF& item) {
  return !(item.afStyle & MIS_SEPARATOR) && !(item.afAttribute & MIA_DISABLED);
}

void closeMenu(Window& frame) {
  frame.menuState = MenuState{};
  frame.systemMenu = SystemMenuState{};
}

bool menuOpen(const Window& frame) { return frame.menuState.open || frame.systemMenu.open; }

bool menuHit(Desktop& d, const Window& frame, int col, int row) {
  if (systemMenuHit(d, frame, col, row)) return true;
  if (!frame.menu || !frame.visible()) return false;
  const MenuState& m = frame.menuState;
  if (m.open && m.dropped && submenuCells(d, frame, m.bar).contains(col, row)) return true;
  for (int i = 0; i < static_cast<int>(frame.menu->cItems); ++i) {
    if (menuBarEntryCells(d, frame, i).contains(col, row)) return true;
  }
  return false;
}

BOOL menuKey(HWND hwnd, const KeyEvent& key) {
  if (key.flags & KC_KEYUP) return FALSE;
  Choice choice;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || !w->menu || w->menu->cItems == 0 || !w->menu->pItems) return FALSE;
    bool used = false;
    choice = menuKeyLocked(*w, key, used);
    if (!used) return FALSE;
    d.changed();
  }
  return finish(hwnd, choice);
}

BOOL menuClick(HWND hwnd, int col, int row) {
  Choice choice;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || !w->menu || !w->menu->pItems) return FALSE;
    MenuState& m = w->menuState;
    const CellRect sub = submenuCells(d, *w, m.bar);
    if (m.open && m.dropped && sub.contains(col, row)) {
      // Items start one row below the box's top: a click on row sub.row + 3 is item 2. The top row
      // gives -1, which choose refuses, so the menu stays open.
      choice = choose(*w, row - sub.row - 1);
    } else {
      int hit = -1;
      for (int i = 0; i < static_cast<int>(w->menu->cItems); ++i) {
        if (menuBarEntryCells(d, *w, i).contains(col, row)) hit = i;
      }
      if (hit < 0) {
        // A click outside the bar and the submenu closes the menus and is still reported as used,
        // since finish returns TRUE.
        closeMenu(*w);
      } else if (m.open && m.dropped && m.bar == hit) {
        // A second click on the entry whose submenu is showing closes it instead of dropping it
        // again.
        closeMenu(*w);
      } else {
        m = MenuState{.open = true, .bar = hit};
        choice = drop(*w);
      }
    }
    d.changed();
  }
  return finish(hwnd, choice);
}

}  // namespace pm

// Dialogs from templates: WinDlgBox, WinDismissDlg and the default dialog procedure (Tab order,
// Enter for the default button, Esc for DID_CANCEL, mnemonics). Dialog items are positioned
// from the dialog's bottom-left corner; a dialog unit is 2 by 2 pixels.
#include "platform/pm/dialog.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/pm/controls.h"
#include "platform/pm/desktop.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/layout.h"
#include "platform/pm/menu.h"
#include "platform/pm/menu_text.h"
#include "platform/pm/resources.h"

namespace pm {
namespace {

constexpr LONG kDialogUnit = 2;

bool takesFocus(const Window& w) {
  return w.visible() && w.enabled &&
         (w.kind == WindowKind::EntryField || w.kind == WindowKind::Button);
}

std::vector<HWND> tabStops(Desktop& d, const Window& dialog) {
  std::vector<HWND> stops;
  for (HWND child : dialog.children) {
    Window* c = d.find(child);
    if (c && takesFocus(*c) && (c->style & WS_TABSTOP)) stops.push_back(child);
  }
  return stops;
}

// The first tab stop, else the first control that takes the focus. Allocates nothing: the
// modal loop calls it after the dialog is made.
HWND firstFocus(Desktop& d, const Window& dialog) {
  for (bool tabStopsOnly : {true, false}) {
    for (HWND child : dialog.children) {
      Window* c = d.find(child);
      if (c && takesFocus(*c) && (!tabStopsOnly || (c->style & WS_TABSTOP))) return child;
    }
  }
  return dialog.hwnd;
}

bool hasMnemonic(const Window& w, USHORT ch) {
  const MenuText t = parseMenuText(w.text);
  return t.mnemonic >= 0 &&
         foldCase(static_cast<unsigned char>(t.label[static_cast<std::size_t>(t.mnemonic)])) ==
             foldCase(static_cast<unsigned char>(ch));
}

MRESULT defaultDialogProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// The dialog's own keys, for what its focus control did not use. Returns the command to post,
// or 0, and whether the key was used.
BOOL dialogKey(HWND hwnd, const KeyEvent& key) {
  if (key.flags & KC_KEYUP) return FALSE;
  ULONG command = 0;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* dialog = d.find(hwnd);
    if (!dialog) return FALSE;
    const bool ctrl = key.flags & KC_CTRL;
    const bool alt = key.flags & KC_ALT;
    const bool backTab =
        isVirtualKey(key, VK_BACKTAB) || (isVirtualKey(key, VK_TAB) && (key.flags & KC_SHIFT));
    if ((isVirtualKey(key, VK_TAB) || backTab) && !ctrl && !alt) {
      const auto stops = tabStops(d, *dialog);
      if (stops.empty()) return TRUE;
      auto at = std::find(stops.begin(), stops.end(), d.focus);
      std::size_t index = at == stops.end() ? 0 : static_cast<std::size_t>(at - stops.begin());
      if (at != stops.end()) index = (index + (backTab ? stops.size() - 1 : 1)) % stops.size();
      d.setFocus(stops[index]);
      return TRUE;
    }
    if ((isVirtualKey(key, VK_NEWLINE) || isVirtualKey(key, VK_ENTER)) && !ctrl && !alt) {
      for (HWND child : dialog->children) {
        Window* c = d.find(child);
        if (c && c->kind == WindowKind::Button && (c->style & BS_DEFAULT) && c->visible() &&
            c->enabled) {
          command = c->id;
          break;
        }
      }
      if (!command) return FALSE;
    } else if (isVirtualKey(key, VK_ESC) && !ctrl && !alt) {
      command = DID_CANCEL;
    } else if ((key.flags & KC_CHAR) && !ctrl) {
      // Alt+letter always; a plain letter only where the focus takes no text.
      Window* focus = d.find(d.focus);
      const bool textFocus = focus && focus->kind == WindowKind::EntryField;
      if (!alt && textFocus) return FALSE;
      for (HWND child : dialog->children) {
        Window* c = d.find(child);
        if (c && c->kind == WindowKind::Button && takesFocus(*c) && hasMnemonic(*c, key.ch)) {
          d.setFocus(child);
          command = c->id;
          break;
        }
      }
      if (!command) return FALSE;
    } else {
      return FALSE;
    }
  }
  WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(command), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
  return TRUE;
}

}  // namespace

ULONG runModal(HWND hwnd, bool defaultFocus) {
  Desktop& d = desktop();
  HWND owner = NULLHANDLE;
  bool disabledOwner = false;
  Queue* queue = nullptr;
  {
    std::lock_guard lock(d.mutex);
    Window* dialog = d.find(hwnd);
    if (!dialog) return DID_ERROR;
    queue = dialog->queue;
    if (defaultFocus) dialog->focus = firstFocus(d, *dialog);
    if (Window* o = d.find(dialog->owner); o && o->enabled) {
      owner = o->hwnd;
      o->enabled = false;
      closeMenu(*o);
      disabledOwner = true;
    }
    if (!dialog->dismissed) d.show(*dialog, true);
    if (d.active == hwnd && dialog->focus) d.setFocus(dialog->focus);
  }
  QMSG qmsg{};
  for (;;) {
    {
      std::lock_guard lock(d.mutex);
      Window* dialog = d.find(hwnd);
      if (!dialog || dialog->dismissed) break;
    }
    if (!WinGetMsg(queue->hab, &qmsg, NULLHANDLE, 0, 0)) {
      // WM_QUIT ends the dialog and stays for the loop outside it.
      std::lock_guard lock(d.mutex);
      try {
        d.post(*queue, qmsg);
      } catch (const std::bad_alloc&) {
        // Out of memory the dialog still ends; the quit is lost.
      }
      break;
    }
    WinDispatchMsg(queue->hab, &qmsg);
  }
  explicit_bzero(&qmsg, sizeof qmsg);  // it may hold a password's last keystroke
  ULONG result = DID_ERROR;
  {
    std::lock_guard lock(d.mutex);
    if (Window* dialog = d.find(hwnd); dialog && dialog->dismissed) result = dialog->result;
    // The owner gets input back before the dialog goes, so activation returns to it.
    if (Window* o = d.find(owner); o && disabledOwner) o->enabled = true;
  }
  WinDestroyWindow(hwnd);
  return result;
}

}  // namespace pm

using pm::Desktop;
using pm::Window;

ULONG WinDlgBox(HWND, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg,
                PVOID pCreateParams) {
  return pm::failSafe(ULONG{DID_ERROR}, [&]() -> ULONG {
    const DLGTEMPLATE* t = pm::findDialog(hmod, idDlg);
    if (!t) return DID_ERROR;
    Desktop& d = pm::desktop();
    HWND hwnd = NULLHANDLE;
    {
      std::lock_guard lock(d.mutex);
      pm::Queue* queue = d.currentQueue();
      if (!queue) return DID_ERROR;
      const DLGTITEM& frame = t->dialog;
      auto w = std::make_unique<Window>();
      w->hwnd = hwnd = d.newHandle();
      w->kind = pm::WindowKind::Frame;
      w->id = frame.id ? frame.id : t->id;
      w->style = frame.flStyle & ~WS_VISIBLE;  // shown once initialised, by the modal loop
      w->frameFlags = frame.flCreateFlags;
      w->text = frame.pszText ? frame.pszText : "";
      w->proc = pfnDlgProc ? pfnDlgProc : pm::defaultDialogProc;
      w->queue = queue;
      w->modal = true;
      w->x = frame.x * pm::kDialogUnit;
      w->y = frame.y * pm::kDialogUnit;
      w->cx = frame.cx * pm::kDialogUnit;
      w->cy = frame.cy * pm::kDialogUnit;
      if (Window* owner = d.find(hwndOwner)) {
        w->owner = hwndOwner;
        if (!(frame.flStyle & FS_SCREENALIGN)) {  // placed relative to its owner
          const POINTL at = pm::absolutePosition(d, *owner);
          w->x += at.x;
          w->y += at.y;
        }
      }
      Window& dialog = d.add(std::move(w));
      try {
        for (ULONG i = 0; i < t->cItems && t->pItems; ++i) {
          const DLGTITEM& item = t->pItems[i];
          pm::createChild(d, dialog, item.pszClass, item.id, item.pszText, item.x * pm::kDialogUnit,
                          item.y * pm::kDialogUnit, item.cx * pm::kDialogUnit,
                          item.cy * pm::kDialogUnit, item.flStyle);
        }
      } catch (...) {
        d.remove(hwnd);  // no half-made dialog stays behind
        throw;
      }
    }
    const MRESULT focusSet = pm::callWindow(hwnd, WM_INITDLG, nullptr, pCreateParams);
    return pm::runModal(hwnd, focusSet == nullptr);
  });
}

BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwndDlg);
    if (!w || !w->modal) return FALSE;
    w->dismissed = true;
    w->result = usResult;
    // A dismissal from another thread must wake the dialog's loop.
    if (w->queue->thread != std::this_thread::get_id()) {
      d.post(*w->queue, pm::makeMessage(NULLHANDLE, WM_NULL));
    }
    return TRUE;
  });
}

MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return pm::failSafe(MRESULT{}, [&]() -> MRESULT {
    switch (msg) {
      case WM_CHAR:
        return MRFROMLONG(pm::dialogKey(hwnd, pm::keyFromMessage(mp1, mp2)));
      case WM_COMMAND:
        WinDismissDlg(hwnd, SHORT1FROMMP(mp1));
        return nullptr;
      case WM_INITDLG:
        return MRFROMLONG(FALSE);
      default:
        return nullptr;
    }
  });
}

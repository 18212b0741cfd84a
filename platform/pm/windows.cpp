// The window calls of the program: classes, standard windows, position, visibility, text,
// activation and focus, default processing. Every call may come from any thread; state changes
// happen under the desktop lock, window procedures run on their own thread.
#include <algorithm>
#include <cstring>

#include "platform/pm/controls.h"
#include "platform/pm/desktop.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/layout.h"
#include "platform/pm/maximize.h"
#include "platform/pm/menu.h"
#include "platform/pm/resources.h"

using pm::Desktop;
using pm::Window;

namespace {

// Frame styles that the frame creation flags stand for.
ULONG frameStyleFromFlags(ULONG fcf) {
  // The two sets of flags use different bits, so they cannot be copied over as a mask: 0x800 is
  // FCF_TASKLIST among the creation flags but FS_SIZEBORDER among the styles.
  ULONG fs = 0;
  if (fcf & FCF_SIZEBORDER) fs |= FS_SIZEBORDER;
  if (fcf & FCF_DLGBORDER) fs |= FS_DLGBORDER;
  if (fcf & FCF_BORDER) fs |= FS_BORDER;
  if (fcf & FCF_TASKLIST) fs |= FS_TASKLIST;
  if (fcf & FCF_SYSMODAL) fs |= FS_SYSMODAL;
  if (fcf & FCF_SCREENALIGN) fs |= FS_SCREENALIGN;
  if (fcf & FCF_ACCELTABLE) fs |= FS_ACCELTABLE;
  return fs;
}

// WM_DESTROY to a window and its subtree, parents first. Allocates nothing, so a window can
// always be destroyed.
void sendDestroy(Desktop& d, HWND hwnd) {
  // Called without the lock, because the procedure may make window calls that take it.
  pm::callWindow(hwnd, WM_DESTROY, nullptr, nullptr);
  for (std::size_t i = 0;; ++i) {
    HWND child = NULLHANDLE;
    {
      std::lock_guard lock(d.mutex);
      // The window is looked up again on each turn, as a procedure may have destroyed it or
      // changed its children meanwhile. No pointer or iterator is kept across the unlocked call.
      Window* w = d.find(hwnd);
      if (!w || i >= w->children.size()) return;
      child = w->children[i];
    }
    sendDestroy(d, child);
  }
}

}  // namespace

BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG, ULONG) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!hab || !pszClassName || !*pszClassName || !pfnWndProc) return FALSE;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    // Registering a name again replaces its procedure for windows made later. Existing ones keep
    // theirs, since creation copies it into Window::proc.
    d.classes[pszClassName] = pfnWndProc;
    return TRUE;
  });
}

HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG styleClient, HMODULE hmod, ULONG idResources,
                        PHWND phwndClient) {
  // Builds the frame and its optional client under one lock, then releases it to send WM_CREATE
  // and to show the frame. Only top-level frames can be made here, and the calling thread needs a
  // message queue, which becomes the owner of both windows.
  return pm::failSafe(HWND{NULLHANDLE}, [&]() -> HWND {
    if (hwndParent != HWND_DESKTOP) return NULLHANDLE;
    const ULONG flags = pflCreateFlags ? *pflCreateFlags : 0;
    Desktop& d = pm::desktop();
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    {
      std::lock_guard lock(d.mutex);
      pm::Queue* queue = d.currentQueue();
      if (!queue) return NULLHANDLE;
      PFNWP clientProc = nullptr;
      // Looked up before anything is added, so an unknown class fails with nothing to undo.
      // Without a class name the frame simply has no client.
      if (pszClientClass && *pszClientClass) {
        auto it = d.classes.find(std::string_view(pszClientClass));
        if (it == d.classes.end()) return NULLHANDLE;
        clientProc = it->second;
      }
      auto w = std::make_unique<Window>();
      w->hwnd = frame = d.newHandle();
      w->kind = pm::WindowKind::Frame;
      // WS_VISIBLE is held back here and applied at the end through WinShowWindow, so the frame is
      // not shown before its client has accepted WM_CREATE.
      w->style = (flStyle & ~WS_VISIBLE) | frameStyleFromFlags(flags);
      w->frameFlags = flags;
      w->text = pszTitle ? pszTitle : "";
      w->proc = pm::frameProc;
      w->queue = queue;
      // Whole cells by integer division: on 80 by 25 cells the frame starts 8 columns in and 2
      // rows up from the bottom, and is 60 columns wide and 18 rows high. Without this flag
      // position and size stay 0 until WinSetWindowPos.
      if (flags & FCF_SHELLPOSITION) {  // the shell's spot: a cascade step in, most of the screen
        w->x = (d.cols / 10) * pm::kCellWidth;
        w->y = (d.rows / 10) * pm::kCellHeight;
        w->cx = (d.cols * 3 / 4) * pm::kCellWidth;
        w->cy = (d.rows * 3 / 4) * pm::kCellHeight;
      }
      if (flags & FCF_MENU) {  // a menu without items is no menu
        const MENUTEMPLATE* menu = pm::findMenu(hmod, idResources);
        // The window keeps a pointer into the resource, not a copy, so the template must outlive
        // it.
        if (menu && menu->pItems && menu->cItems > 0) w->menu = menu;
      }
      if (flags & FCF_ACCELTABLE) w->accel = pm::findAccelTable(hmod, idResources);
      Window& f = d.add(std::move(w));
      if (clientProc) try {
          auto c = std::make_unique<Window>();
          c->hwnd = client = d.newHandle();
          c->kind = pm::WindowKind::Client;
          // The frame is the owner as well as the parent: WinDefWindowProc passes keys the client
          // leaves unused to the owner.
          c->parent = c->owner = frame;
          c->id = FID_CLIENT;
          // The client is marked visible from the start. It still counts as hidden while its frame
          // is, because WinIsWindowVisible checks the parents too.
          c->style = styleClient | WS_VISIBLE;
          c->cx = f.cx;
          c->cy = f.cy;
          c->proc = clientProc;
          c->queue = queue;
          d.add(std::move(c));
          f.client = client;
        } catch (...) {
          d.remove(frame);  // no half-made window stays behind
          throw;
        }
    }
    // WM_CREATE before the call returns; a client that refuses it fails the creation.
    if (client && pm::callWindow(client, WM_CREATE, nullptr, nullptr) != nullptr) {
      // This sends WM_DESTROY to the client as well, although it refused WM_CREATE, so its
      // procedure must cope with state it never finished setting up.
      WinDestroyWindow(frame);
      return NULLHANDLE;
    }
    // Written only on success; after a failure the caller's variable keeps its old value. It is
    // null for a frame without a client.
    if (phwndClient) *phwndClient = client;
    if (flStyle & WS_VISIBLE) WinShowWindow(frame, TRUE);
    return frame;
  });
}

BOOL WinDestroyWindow(HWND hwnd) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    {
      std::lock_guard lock(d.mutex);
      Window* w = d.find(hwnd);
      // Only the thread that owns the window may destroy it, since the WM_DESTROY procedures run
      // on that thread.
      if (!w || !w->queue || w->queue->thread != std::this_thread::get_id()) return FALSE;
    }
    // The messages go out before the removal, so the procedures can still query the window and its
    // user pointer. The lock is taken again only afterwards.
    sendDestroy(d, hwnd);
    std::lock_guard lock(d.mutex);
    d.remove(hwnd);
    return TRUE;
  });
}

BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    // Maximising wins over restoring, and both win over a plain move or size, whose x, y, cx and
    // cy are then ignored. The z-order, visibility and activation flags below apply in every case.
    if (fl & SWP_MAXIMIZE) {
      pm::maximize(d, *w);
    } else if (fl & SWP_RESTORE) {
      pm::restore(d, *w);
    } else if (fl & (SWP_SIZE | SWP_MOVE)) {
      // Placed on purpose: it no longer fills the desktop because it was maximised.
      w->restorePlace.reset();
      // A part whose flag is missing keeps its present value, so a move alone does not change the
      // size.
      pm::setPlace(d, *w,
                   pm::Place{(fl & SWP_MOVE) ? x : w->x, (fl & SWP_MOVE) ? y : w->y,
                             (fl & SWP_SIZE) ? cx : w->cx, (fl & SWP_SIZE) ? cy : w->cy});
    }
    if ((fl & SWP_ZORDER) && w->parent == HWND_DESKTOP) {
      // The list runs from back to front, so inserting before an entry puts the window behind it:
      // with A, B, C, placing C behind B gives A, C, B. The window is erased first, so naming
      // itself as the one to go behind is not found and puts it on top, as does an unknown handle.
      auto& z = d.zorder;
      std::erase(z, hwnd);
      if (hwndInsertBehind == HWND_BOTTOM) {
        z.insert(z.begin(), hwnd);
      } else if (auto it = std::find(z.begin(), z.end(), hwndInsertBehind);
                 hwndInsertBehind != HWND_TOP && it != z.end()) {
        z.insert(it, hwnd);
      } else {
        z.push_back(hwnd);
      }
    }
    if (fl & SWP_SHOW) d.show(*w, true);
    // Comes after the showing, so with both flags set the window ends up hidden.
    if (fl & SWP_HIDE) d.show(*w, false);
    // Tested after the changes above, so activatable judges the window in its new state. A refusal
    // does not make the call fail.
    if ((fl & SWP_ACTIVATE) && w->isFrame() && d.activatable(*w)) d.activate(hwnd);
    d.changed();
    return TRUE;
  });
}

BOOL WinShowWindow(HWND hwnd, BOOL fShow) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (hwnd == NULLHANDLE) return FALSE;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    d.show(*w, fShow != FALSE);
    return TRUE;
  });
}

BOOL WinIsWindowVisible(HWND hwnd) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    // Visible means shown along the whole chain of parents.
    for (Window* w = d.find(hwnd); w; w = d.find(w->parent)) {
      // One hidden link is enough: a client with WS_VISIBLE inside a hidden frame gives FALSE. A
      // chain that breaks off before reaching the desktop gives FALSE too.
      if (!w->visible()) return FALSE;
      if (w->parent == HWND_DESKTOP) return TRUE;
    }
    return FALSE;
  });
}

BOOL WinIsWindow(HAB, HWND hwnd) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    return d.find(hwnd) ? TRUE : FALSE;
  });
}

BOOL WinEnableWindow(HWND hwnd, BOOL fEnable) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    w->enabled = fEnable != FALSE;
    // Closes an open menu along with disabling, so that none stays dropped on a window that is
    // disabled. Enabling does not open it again.
    if (!w->enabled) pm::closeMenu(*w);
    d.changed();
    return TRUE;
  });
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!prclDest) return FALSE;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    // The desktop has no Window of its own, so its size comes from the screen's cells. For other
    // windows the rectangle starts at 0, 0 as well; their position comes from WinQueryWindowPos.
    if (hwnd == HWND_DESKTOP) {
      *prclDest = RECTL{0, 0, d.cols * pm::kCellWidth, d.rows * pm::kCellHeight};
      return TRUE;
    }
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    *prclDest = RECTL{0, 0, w->cx, w->cy};
    return TRUE;
  });
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!pswp) return FALSE;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    *pswp = SWP{};
    pswp->hwnd = hwnd;
    pswp->x = w->x;
    pswp->y = w->y;
    pswp->cx = w->cx;
    pswp->cy = w->cy;
    if (w->visible()) pswp->fl |= SWP_SHOW;
    // A set restorePlace is what marks a frame as maximised, so this flag goes away as soon as
    // WinSetWindowPos moves or sizes the frame.
    if (w->restorePlace) pswp->fl |= SWP_MAXIMIZE;
    return TRUE;
  });
}

HWND WinWindowFromID(HWND hwndParent, ULONG id) {
  return pm::failSafe(HWND{NULLHANDLE}, [&]() -> HWND {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* parent = d.find(hwndParent);
    if (!parent) return NULLHANDLE;
    // Searches direct children only, in creation order, so the first one wins where ids repeat.
    // FID_CLIENT finds a standard window's client.
    for (HWND child : parent->children) {
      if (Window* c = d.find(child); c && c->id == id) return child;
    }
    return NULLHANDLE;
  });
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || index != QWL_USER) return FALSE;
    w->user = p;
    return TRUE;
  });
}

PVOID WinQueryWindowPtr(HWND hwnd, LONG index) {
  return pm::failSafe(PVOID{nullptr}, [&]() -> PVOID {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    const Window* w = d.find(hwnd);
    // Null can mean an unknown window, another index or a pointer that was never set; the caller
    // cannot tell these apart.
    return w && index == QWL_USER ? w->user : nullptr;
  });
}

LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCH pchBuffer) {
  return pm::failSafe(LONG{0}, [&]() -> LONG {
    if (!pchBuffer || cchBufferMax <= 0) return 0;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) {
      pchBuffer[0] = '\0';
      return 0;
    }
    // An entry field keeps its text in `entry`, not in `text`, so both the bytes and the length
    // must come from the same place.
    const char* text = w->entry ? w->entry->chars.data() : w->text.c_str();
    const LONG length = w->entry ? w->entry->length : static_cast<LONG>(w->text.size());
    // One byte is kept for the NUL: a text of 9 characters and a buffer of 5 gives 4 characters
    // and returns 4. A buffer of 1 gets just the NUL and returns 0.
    const LONG n = std::min(length, cchBufferMax - 1);
    std::memcpy(pchBuffer, text, static_cast<std::size_t>(n));
    pchBuffer[n] = '\0';
    return n;
  });
}

BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return FALSE;
    if (w->entry) {
      // A null text empties the field or title. For an entry field `text` is left alone, matching
      // where WinQueryWindowText reads.
      w->entry->assign(pszText ? pszText : "");
    } else {
      w->text = pszText ? pszText : "";
    }
    d.changed();
    return TRUE;
  });
}

HWND WinQueryActiveWindow(HWND) {
  return pm::failSafe(HWND{NULLHANDLE}, [&]() -> HWND {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    return d.active;
  });
}

HWND WinQueryFocus(HWND) {
  return pm::failSafe(HWND{NULLHANDLE}, [&]() -> HWND {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    return d.focus;
  });
}

BOOL WinSetFocus(HWND, HWND hwndFocus) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    // Clearing the focus is a valid request and succeeds, while an unknown handle gives FALSE and
    // leaves the focus where it was.
    if (hwndFocus == NULLHANDLE) {
      d.focus = NULLHANDLE;
      d.changed();
      return TRUE;
    }
    if (!d.find(hwndFocus)) return FALSE;
    d.setFocus(hwndFocus);
    return TRUE;
  });
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return pm::failSafe(MRESULT{}, [&]() -> MRESULT {
    switch (msg) {
      case WM_CHAR: {  // what a window does not use goes on to its owner
        HWND owner = NULLHANDLE;
        {
          Desktop& d = pm::desktop();
          std::lock_guard lock(d.mutex);
          // Only the owner's handle is taken under the lock. The send must come after its release,
          // because the owner's procedure may need the lock, possibly on another thread that the
          // sender waits for.
          if (Window* w = d.find(hwnd)) owner = w->owner;
        }
        // The owner's answer becomes this window's. A window without an owner ends the chain with
        // FALSE, meaning nobody used the key.
        return owner ? WinSendMsg(owner, msg, mp1, mp2) : MRFROMLONG(FALSE);
      }
      case WM_CLOSE:
        // Posted rather than sent, so the procedure returns first and WM_QUIT reaches the thread
        // through its queue.
        WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
        return nullptr;
      default:
        // For WM_CREATE this null result means acceptance: WinCreateStdWindow takes any other
        // value as a refusal.
        return nullptr;
    }
  });
}

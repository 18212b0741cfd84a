// Key and click routing. A keystroke from the display goes, in this order:
//  1. To the system itself, on the display's thread: the open window list takes every key, and
//     Ctrl+Esc or F12 opens it (not while a system-modal window is up); in a personal session F9
//     ends the session while a system-modal window is up (session_end.h), the one key that
//     passes it.
//  2. Into the system input queue, where it finds its window only when a thread takes it (the
//     focus may move between two keys): the active frame while one of its menus is open or when
//     the key opens its system menu (Alt+Space, system_menu.h), else a client of the active frame
//     that has content (shell_hooks.h), else the focus window, else the active frame's client or
//     the frame; a key that no window takes is dropped, and so is a key with no code page 437 form
//     that would reach anything but a client with content.
//  3. A client with content takes the key as WM_TERMKEY, in Unicode: no accelerator, no dialog
//     key, no menu key.
//  4. Through the active frame's accelerator table (not while its menu is open): a match becomes
//     WM_COMMAND to the client. Only the active frame's table counts, so a dialog or a
//     system-modal frame, being active, stops every other frame's accelerators.
//  5. As WM_CHAR to the window found in 2. What a control does not use goes on to its owner
//     (WinDefWindowProc): the dialog's keys (Tab, Enter, Esc, mnemonics: dialog.cpp) or the frame's
//     menu (F10, Alt+mnemonic: menu.cpp).
// A click goes to the window list while it is open, else to an open menu, else to the control
// or client under it, activating its frame first; a click on a menu or the system menu's mark is
// the frame's. On a frame that can be maximised (FCF_MAXBUTTON), the second of two clicks on its
// title within kDoubleClickInterval (system.h) comes to the frame as WM_BUTTON1DBLCLK, and a third
// starts counting again.
// Mouse events on a client with content (outside the window list and menus) are that client's as
// WM_TERMMOUSE, in cells relative to its top-left: a press activates its frame first, and while
// a button pressed there is held, motion and the release go to it wherever they happen (as a
// pointer grab), so its owner always hears the release. Any other mouse event is the desktop's: a
// press of the first button is a click, the rest is dropped.
// A paste goes where a key would go, and only to a client with content, as WM_TERMPASTE: never
// into an entry field as typed text (it may be the logon dialog's password).
// Desktop's half runs under its lock on the display's thread; inputMessage runs in WinGetMsg on
// the taking thread.
#include <algorithm>

#include "platform/pm/accel.h"
#include "platform/pm/desktop.h"
#include "platform/pm/layout.h"
#include "platform/pm/menu.h"
#include "platform/pm/session_end.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pm/system.h"
#include "platform/pm/system_menu.h"
#include "platform/pm/windowlist.h"

namespace pm {
namespace {

// Ctrl+Esc, and F12 where a multiplexer or the Linux console turns Ctrl+Esc into a plain Esc.
bool opensWindowList(const KeyEvent& key) {
  if (!(key.flags & KC_VIRTUALKEY) || (key.flags & KC_KEYUP)) return false;
  return (key.vk == VK_ESC && (key.flags & KC_CTRL)) || key.vk == VK_F12;
}

// F9 alone: with a modifier it is some other key that a program may want.
bool endsSession(Desktop& d, const KeyEvent& key) {
  constexpr std::uint16_t kModifiers = KC_SHIFT | KC_CTRL | KC_ALT | KC_KEYUP;
  return (key.flags & KC_VIRTUALKEY) && key.vk == kSessionEndKey && !(key.flags & kModifiers) &&
         sessionEndKey() && d.systemModalShown();
}

// What the window manager's own windows can take: a virtual key or a code page 437 character.
bool hasCodePageForm(const KeyEvent& key) {
  return (key.flags & KC_VIRTUALKEY) || ((key.flags & KC_CHAR) && key.ch != 0);
}

bool hasContent(Desktop& d, HWND hwnd) {
  const Window* w = d.find(hwnd);
  return w && w->content;
}

QMSG keyMessage(Desktop& d, HWND target, const KeyEvent& key) {
  QMSG q{};
  if (hasContent(d, target)) {
    q.hwnd = target;
    q.msg = WM_TERMKEY;
    q.mp1 = MPFROMLONG(key.unicode);
    q.mp2 = MPFROMLONG(static_cast<ULONG>(key.flags) | (static_cast<ULONG>(key.vk) << 16));
    return q;
  }
  if (Window* frame = d.find(d.active); frame && frame->accel && !menuOpen(*frame)) {
    if (auto cmd = translateAccel(*frame->accel, key)) {
      q.hwnd = frame->client ? frame->client : frame->hwnd;
      q.msg = WM_COMMAND;
      q.mp1 = MPFROMSHORT(*cmd);
      q.mp2 = MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE);
      return q;
    }
  }
  q.hwnd = target;
  q.msg = WM_CHAR;
  q.mp1 = MPFROMSH2CH(key.flags, 1, 0);
  q.mp2 = MPFROM2SHORT(key.ch, key.vk);
  return q;
}

QMSG mouseMessage(HWND target, const MouseEvent& m) {
  QMSG q{};
  q.hwnd = target;
  q.msg = WM_TERMMOUSE;
  q.mp1 = MPFROM2SHORT(static_cast<SHORT>(m.col), static_cast<SHORT>(m.row));
  q.mp2 = MPFROMLONG(static_cast<ULONG>(m.flags) | (static_cast<ULONG>(m.button) << 16) |
                     (static_cast<ULONG>(m.action) << 24));
  return q;
}

QMSG pasteMessage(HWND target, const util::WipedBytes& paste) {
  QMSG q{};
  q.hwnd = target;
  q.msg = WM_TERMPASTE;
  q.mp1 = const_cast<char*>(paste.data());
  q.mp2 = MPFROMLONG(static_cast<ULONG>(paste.size()));
  return q;
}

std::uint8_t buttonBit(std::uint8_t button) {
  return button >= MouseEvent::kLeft && button <= MouseEvent::kRight
             ? static_cast<std::uint8_t>(1u << button)
             : 0;
}

QMSG clickMessage(Desktop& d, HWND target, int col, int row, ULONG msg) {
  QMSG q{};
  q.hwnd = target;
  q.msg = msg;
  if (Window* w = d.find(target)) {
    const POINTL at = absolutePosition(d, *w);
    const LONG x = col * kCellWidth + kCellWidth / 2 - at.x;
    const LONG y = (d.rows - 1 - row) * kCellHeight + kCellHeight / 2 - at.y;
    q.mp1 = MPFROM2SHORT(x, y);
  }
  // The cell itself rides along for the window manager's own controls and menus.
  q.mp2 = MPFROM2SHORT(col, row);
  return q;
}

}  // namespace

void Desktop::keyPressed(const KeyEvent& key) {
  std::lock_guard lock(mutex);
  if (key.flags & KC_KEYUP) return;
  if (windowList.open) {
    windowListKey(*this, key);
  } else if (opensWindowList(key)) {
    openWindowList(*this);
  } else if (endsSession(*this, key)) {
    endSession();
  } else {
    input.push(QueuedInput{.key = key});
    wakeInputTarget();
  }
}

void Desktop::mouseEvent(const MouseEvent& m) {
  {
    std::lock_guard lock(mutex);
    if (contentMouse(m)) return;
  }
  DesktopView::mouseEvent(m);  // a press of the first button is a click
}

bool Desktop::contentMouse(const MouseEvent& m) {
  using Action = MouseEvent::Action;
  if (windowList.open) return false;
  if (Window* a = find(active); a && menuOpen(*a)) return false;
  const auto toClient = [&](const Window& frame, HWND client) {
    const CellRect inside = clientCells(*this, frame);
    MouseEvent relative = m;
    relative.col = m.col - inside.col;
    relative.row = m.row - inside.row;
    input.push(QueuedInput{.kind = QueuedInput::Kind::Mouse, .hwnd = client, .mouse = relative});
    wakeInputTarget();
  };
  // A held button keeps the mouse with the client it was pressed on. A press elsewhere or motion
  // without a button says that the terminal lost a release: the mouse is free again.
  if (mouseCapture != NULLHANDLE) {
    Window* frame = frameOf(mouseCapture);
    const bool stillHeld =
        frame && hasContent(*this, mouseCapture) && frame->visible() &&
        !(m.action == Action::Press && !clientCells(*this, *frame).contains(m.col, m.row)) &&
        !(m.action == Action::Motion && m.button == MouseEvent::kNoButton);
    if (stillHeld) {
      if (m.action == Action::Press) captureButtons |= buttonBit(m.button);
      if (m.action == Action::Release) {
        const std::uint8_t bit = buttonBit(m.button);
        captureButtons = bit ? static_cast<std::uint8_t>(captureButtons & ~bit) : 0;
      }
      const HWND client = mouseCapture;
      if (captureButtons == 0) mouseCapture = NULLHANDLE;
      toClient(*frame, client);
      return true;
    }
    mouseCapture = NULLHANDLE;
    captureButtons = 0;
  }
  // A release or drag of a press that no client took is not a client's either.
  if (m.action == Action::Release ||
      (m.action == Action::Motion && m.button != MouseEvent::kNoButton))
    return false;
  Window* hit = nullptr;
  for (auto it = zorder.rbegin(); it != zorder.rend() && !hit; ++it) {
    Window* f = find(*it);
    if (f && f->visible() && frameCells(*this, *f).contains(m.col, m.row)) hit = f;
  }
  if (!hit || !hit->client || !hasContent(*this, hit->client)) return false;
  if (!clientCells(*this, *hit).contains(m.col, m.row)) return false;  // its frame's border
  // A frame that cannot be active (a system-modal window is up) hears nothing.
  if (hit->hwnd != active && !activatable(*hit)) return true;
  if (!hit->enabled) return true;
  const bool wheel = m.button == MouseEvent::kWheelUp || m.button == MouseEvent::kWheelDown;
  if (m.action == Action::Press && !wheel) {
    if (hit->hwnd != active) activateInLine(hit->hwnd);
    mouseCapture = hit->client;
    captureButtons = buttonBit(m.button);
  }
  toClient(*hit, hit->client);
  return true;
}

void Desktop::pasted(std::string_view text) {
  std::lock_guard lock(mutex);
  if (windowList.open || text.empty()) return;
  input.pushPaste(text);
  wakeInputTarget();
}

void Desktop::mouseClicked(int col, int row) {
  std::lock_guard lock(mutex);
  if (windowList.open) {
    windowListClick(*this, col, row);
    return;
  }
  // An open menu takes the click first; a click anywhere else closes it.
  if (Window* a = find(active); a && menuOpen(*a)) {
    if (!menuHit(*this, *a, col, row)) {
      closeMenu(*a);
      changed();
      return;
    }
    input.push(
        QueuedInput{.kind = QueuedInput::Kind::Click, .hwnd = a->hwnd, .col = col, .row = row});
    wakeInputTarget();
    return;
  }
  Window* hit = nullptr;
  for (auto it = zorder.rbegin(); it != zorder.rend() && !hit; ++it) {
    Window* f = find(*it);
    if (f && f->visible() && frameCells(*this, *f).contains(col, row)) hit = f;
  }
  if (!hit) return;
  if (hit->hwnd != active) {
    if (!activatable(*hit)) return;
    activateInLine(hit->hwnd);
  }
  if (!hit->enabled) return;
  HWND target = hit->client ? hit->client : hit->hwnd;
  for (HWND child : hit->children) {
    Window* c = find(child);
    if (c && c->visible() && c->kind != WindowKind::Client &&
        controlCells(*this, *c).contains(col, row)) {
      target = child;
    }
  }
  const bool doubleClick = titleClick(*hit, col, row);
  if (doubleClick || menuHit(*this, *hit, col, row)) target = hit->hwnd;
  input.push(
      QueuedInput{.kind = doubleClick ? QueuedInput::Kind::DoubleClick : QueuedInput::Kind::Click,
                  .hwnd = target,
                  .col = col,
                  .row = row});
  wakeInputTarget();
}

bool Desktop::titleClick(const Window& frame, int col, int row) {
  const auto now = clickClock ? clickClock() : std::chrono::steady_clock::now();
  // Only a frame that a double click maximises hears of one.
  const bool onTitle = (frame.frameFlags & FCF_TITLEBAR) && (frame.frameFlags & FCF_MAXBUTTON) &&
                       titleBarCells(*this, frame).contains(col, row) &&
                       !systemMenuMarkCells(*this, frame).contains(col, row);
  if (!onTitle) {
    titleClickFrame = NULLHANDLE;
    return false;
  }
  const bool second = titleClickFrame == frame.hwnd && now >= titleClickTime &&
                      now - titleClickTime <= kDoubleClickInterval;
  titleClickFrame = second ? NULLHANDLE : frame.hwnd;
  titleClickTime = now;
  return second;
}

void setClickClock(ClickClock clock) {
  Desktop& d = desktop();
  std::lock_guard lock(d.mutex);
  d.clickClock = clock;
}

std::optional<std::pair<HWND, Queue*>> Desktop::inputTarget() {
  while (!input.empty()) {
    const QueuedInput& e = input.front();
    if (e.kind == QueuedInput::Kind::Activate || e.kind == QueuedInput::Kind::BringUp) {
      const HWND frame = e.hwnd;
      const bool bringUp = e.kind == QueuedInput::Kind::BringUp;
      input.drop();
      if (Window* w = find(frame)) {
        if (bringUp) show(*w, true);
        if (w->visible() && activatable(*w)) activate(frame);
      }
      continue;
    }
    HWND target = NULLHANDLE;
    const bool named = e.kind == QueuedInput::Kind::Click ||
                       e.kind == QueuedInput::Kind::DoubleClick ||
                       e.kind == QueuedInput::Kind::Mouse;
    if (named) {
      target = e.hwnd;
    } else if (Window* f = find(active); f && f->visible() && f->enabled) {
      if (menuOpen(*f) ||
          (e.kind == QueuedInput::Kind::Key && isSystemMenuKey(e.key) && hasSystemMenu(*f))) {
        target = active;
      } else if (hasContent(*this, f->client)) {
        target = f->client;
      } else if (focus && frameOf(focus) == f) {
        target = focus;
      } else {
        target = f->client ? f->client : active;
      }
    }
    bool takes = false;
    switch (e.kind) {
      case QueuedInput::Kind::Click:
      case QueuedInput::Kind::DoubleClick:
        takes = true;
        break;
      case QueuedInput::Kind::Key:
        takes = hasCodePageForm(e.key) || hasContent(*this, target);
        break;
      case QueuedInput::Kind::Mouse:
      case QueuedInput::Kind::Paste:
        takes = hasContent(*this, target);
        break;
      case QueuedInput::Kind::Activate:
      case QueuedInput::Kind::BringUp:
        break;  // handled above
    }
    if (Window* w = find(target); w && w->queue && takes) return std::pair{target, w->queue};
    input.drop();  // nobody takes it: dropped like a key on an empty desktop
  }
  return std::nullopt;
}

void Desktop::activateInLine(HWND frame, bool show) {
  const auto kind = show ? QueuedInput::Kind::BringUp : QueuedInput::Kind::Activate;
  input.push(QueuedInput{.kind = kind, .hwnd = frame});
  wakeInputTarget();
}

void Desktop::wakeInputTarget() {
  if (auto target = inputTarget()) target->second->wake();
}

QMSG inputMessage(Desktop& d, HWND target, const QueuedInput& event,
                  const util::WipedBytes& paste) {
  switch (event.kind) {
    case QueuedInput::Kind::Click:
      return clickMessage(d, target, event.col, event.row, WM_BUTTON1DOWN);
    case QueuedInput::Kind::DoubleClick:
      return clickMessage(d, target, event.col, event.row, WM_BUTTON1DBLCLK);
    case QueuedInput::Kind::Mouse:
      return mouseMessage(target, event.mouse);
    case QueuedInput::Kind::Paste:
      return pasteMessage(target, paste);
    case QueuedInput::Kind::Key:
    case QueuedInput::Kind::Activate:  // never taken by a thread (Desktop::inputTarget)
    case QueuedInput::Kind::BringUp:
      break;
  }
  return keyMessage(d, target, event.key);
}

}  // namespace pm

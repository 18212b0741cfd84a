// Entry field, push button and static text: their keys and clicks, and their creation from
// dialog templates. Their state lives in Window (under the desktop lock); drawing is in draw.cpp.
#include "platform/pm/controls.h"

#include <algorithm>
#include <cstring>

#include "platform/pm/layout.h"

namespace pm {

// The whole buffer is cleared, not just the current length, and with explicit_bzero, which the
// compiler may not drop as a dead store.
void EntryText::wipe() noexcept {
  explicit_bzero(chars.data(), chars.size());
  length = cursor = scroll = 0;
}

// Clearing first means a shorter text leaves nothing of a longer one behind, but also that `text`
// must not point into chars. Text beyond kLimit is cut off.
void EntryText::assign(std::string_view text) noexcept {
  wipe();
  length = static_cast<int>(std::min<std::size_t>(text.size(), kLimit));
  std::memcpy(chars.data(), text.data(), static_cast<std::size_t>(length));
  cursor = length;
}

// The values fill KeyEvent's members in their declared order, so reordering those members breaks
// this.
KeyEvent keyFromMessage(MPARAM mp1, MPARAM mp2) {
  return KeyEvent{SHORT1FROMMP(mp1), SHORT1FROMMP(mp2), SHORT2FROMMP(mp2)};
}

namespace {

// Every accepted value fits in one byte, so editEntry's cast to char loses nothing.
bool printable(USHORT ch) { return ch >= 0x20 && ch <= 0xFF && ch != 0x7F; }

// Keeps the insertion point inside the visible part of the field.
void followCursor(Desktop& d, const Window& field, EntryText& e) {
  // With 10 visible columns, scroll 0 and the cursor at 10, scroll becomes 1 and the cursor lands
  // in the last column.
  const int visible = std::max(entryTextColumns(d, field), 1);
  if (e.cursor < e.scroll) e.scroll = e.cursor;
  if (e.cursor - e.scroll >= visible) e.scroll = e.cursor - visible + 1;
  if (!(field.style & ES_AUTOSCROLL)) e.scroll = 0;
}

// Unused keys go on to the default procedure. Moved also stands for a key that was taken but had
// no effect, such as Backspace at the start; only Changed leads to EN_CHANGE.
enum class Edit { Unused, Moved, Changed };

// Needs the desktop lock and a field whose `entry` is set. It leaves scroll alone; entryFieldProc
// calls followCursor afterwards.
Edit editEntry(Desktop& d, Window& field, const KeyEvent& key) {
  EntryText& e = *field.entry;
  if (key.flags & (KC_CTRL | KC_ALT)) return Edit::Unused;
  if (key.flags & KC_VIRTUALKEY) {
    switch (key.vk) {
      case VK_BACKSPACE:
        if (e.cursor == 0) return Edit::Moved;
        --e.cursor;
        // Backspace is a step left followed by Delete: in "abc" with the cursor at 2, it moves to
        // 1 and the "b" there goes.
        [[fallthrough]];
      case VK_DELETE:
        if (e.cursor >= e.length) return Edit::Moved;
        std::memmove(&e.chars[e.cursor], &e.chars[e.cursor + 1],
                     static_cast<std::size_t>(e.length - e.cursor));
        // Zeroing the freed place keeps the bytes past the length zero, which the insertion below
        // relies on to leave the text terminated.
        e.chars[--e.length] = '\0';
        return Edit::Changed;
      case VK_LEFT:
        e.cursor = std::max(e.cursor - 1, 0);
        return Edit::Moved;
      case VK_RIGHT:
        e.cursor = std::min(e.cursor + 1, e.length);
        return Edit::Moved;
      case VK_HOME:
        e.cursor = 0;
        return Edit::Moved;
      case VK_END:
        e.cursor = e.length;
        return Edit::Moved;
      case VK_SPACE:
        break;  // typed like any character
      default:
        return Edit::Unused;
    }
  }
  if (!(key.flags & KC_CHAR) || !printable(key.ch)) return Edit::Unused;
  // Without ES_AUTOSCROLL the field's width is the limit too: with 8 text columns a ninth
  // character is refused.
  const bool full = e.length >= EntryText::kLimit ||
                    (!(field.style & ES_AUTOSCROLL) && e.length >= entryTextColumns(d, field));
  if (full) return Edit::Moved;  // the key is the field's, it just does not fit
  std::memmove(&e.chars[e.cursor + 1], &e.chars[e.cursor],
               static_cast<std::size_t>(e.length - e.cursor));
  e.chars[e.cursor++] = static_cast<char>(key.ch);
  ++e.length;
  return Edit::Changed;
}

// Call it without the desktop lock: the owner's procedure runs during the send and may take the
// lock itself.
void notifyOwner(HWND owner, ULONG id, USHORT code, HWND hwnd) {
  if (owner) WinSendMsg(owner, WM_CONTROL, MPFROM2SHORT(id, code), MPFROMLONG(hwnd));
}

// Owner and id are copied under the lock and the message is posted after its release. A button
// that is gone or disabled posts nothing.
void clickButton(HWND hwnd, bool mouse) {
  HWND owner = NULLHANDLE;
  ULONG id = 0;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || !w->enabled) return;
    owner = w->owner;
    id = w->id;
  }
  WinPostMsg(owner, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, mouse));
}

}  // namespace

MRESULT entryFieldProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  Desktop& d = desktop();
  switch (msg) {
    case WM_CHAR: {
      const KeyEvent key = keyFromMessage(mp1, mp2);
      if (key.flags & KC_KEYUP) return MRFROMLONG(FALSE);
      Edit edit;
      HWND owner;
      ULONG id;
      {
        std::lock_guard lock(d.mutex);
        Window* w = d.find(hwnd);
        if (!w || !w->entry) return MRFROMLONG(FALSE);
        edit = editEntry(d, *w, key);
        if (edit != Edit::Unused) {
          followCursor(d, *w, *w->entry);
          d.changed();
        }
        // Copied now because the window may be gone once the lock is released.
        owner = w->owner;
        id = w->id;
      }
      if (edit == Edit::Unused) return WinDefWindowProc(hwnd, msg, mp1, mp2);
      if (edit == Edit::Changed) notifyOwner(owner, id, EN_CHANGE, hwnd);
      return MRFROMLONG(TRUE);
    }
    case WM_BUTTON1DOWN: {
      std::lock_guard lock(d.mutex);
      Window* w = d.find(hwnd);
      if (!w || !w->entry) return MRFROMLONG(FALSE);
      const CellRect cells = controlCells(d, *w);
      // ES_MARGIN moves the text one column in, but only where the control has more than two
      // columns.
      const int first = cells.col + ((w->style & ES_MARGIN) && cells.cols > 2 ? 1 : 0);
      const int col = SHORT1FROMMP(mp2);
      EntryText& e = *w->entry;
      // With text starting at column 11, scroll 3 and a click at column 15, the cursor goes to 7,
      // or to the end of a shorter text. A click on the margin can give -1 and is clamped to 0.
      e.cursor = std::clamp(e.scroll + col - first, 0, e.length);
      d.setFocus(hwnd);
      return MRFROMLONG(TRUE);
    }
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

MRESULT buttonProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CHAR: {
      const KeyEvent key = keyFromMessage(mp1, mp2);
      if (key.flags & KC_KEYUP) return MRFROMLONG(FALSE);
      const bool plain = !(key.flags & (KC_CTRL | KC_ALT));
      // Space may arrive as a virtual key or as a plain character, so both forms count.
      const bool space = isVirtualKey(key, VK_SPACE) || ((key.flags & KC_CHAR) && key.ch == ' ');
      const bool enter = isVirtualKey(key, VK_NEWLINE) || isVirtualKey(key, VK_ENTER);
      if (plain && (space || enter)) {
        clickButton(hwnd, false);
        return MRFROMLONG(TRUE);
      }
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    // The inner block releases the lock before clickButton, which takes the same non-recursive
    // mutex and would otherwise deadlock.
    case WM_BUTTON1DOWN: {
      {
        Desktop& d = desktop();
        std::lock_guard lock(d.mutex);
        d.setFocus(hwnd);
      }
      clickButton(hwnd, true);
      return MRFROMLONG(TRUE);
    }
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

MRESULT staticProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The returned pointer stays valid until the window is removed, since the desktop's map holds each
// window by unique_ptr.
Window* createChild(Desktop& d, Window& parent, PCSZ windowClass, ULONG id, PCSZ text, LONG x,
                    LONG y, LONG cx, LONG cy, ULONG style) {
  const std::string_view cls = windowClass ? windowClass : "";
  auto w = std::make_unique<Window>();
  if (cls == WC_ENTRYFIELD) {
    w->kind = WindowKind::EntryField;
    w->proc = entryFieldProc;
    w->entry = std::make_unique<EntryText>();
    w->entry->assign(text ? text : "");
    // assign left the cursor behind the text; a new field starts with it in front.
    w->entry->cursor = 0;
  } else if (cls == WC_BUTTON) {
    w->kind = WindowKind::Button;
    w->proc = buttonProc;
  } else if (cls == WC_STATIC) {
    w->kind = WindowKind::Static;
    w->proc = staticProc;
  } else if (auto it = d.classes.find(cls); it != d.classes.end()) {
    w->kind = WindowKind::Client;
    w->proc = it->second;
  } else {
    return nullptr;
  }
  w->hwnd = d.newHandle();
  w->parent = parent.hwnd;
  // The parent is also the owner, so it receives the WM_COMMAND and WM_CONTROL of its controls.
  w->owner = parent.hwnd;
  w->id = id;
  w->style = style;
  w->x = x;
  w->y = y;
  w->cx = cx;
  w->cy = cy;
  w->queue = parent.queue;
  w->enabled = !(style & WS_DISABLED);
  // An entry field's text is kept only in its EntryText, so wiping that leaves no second copy
  // here.
  if (w->kind != WindowKind::EntryField) w->text = text ? text : "";
  return &d.add(std::move(w));
}

}  // namespace pm

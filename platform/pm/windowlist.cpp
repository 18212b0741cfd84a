// The window list. Not available while a system-modal window is visible, so nothing gets past
// the logon dialog.
#include "platform/pm/windowlist.h"

#include <algorithm>

#include "platform/pm/controls.h"
#include "platform/pm/layout.h"

namespace pm {
namespace {

void close(Desktop& d) {
  d.windowList = WindowList{};
  d.changed();
}

void choose(Desktop& d, int index) {
  const std::vector<HWND> frames = d.windowList.frames;
  const WindowListEntry entry = d.windowList.entry;
  const HWND hwnd = index >= 0 && index < static_cast<int>(frames.size()) ? frames[index] : 0;
  close(d);
  // The entry after the frames: its owner's queue hears of it, if it is still there.
  if (index == static_cast<int>(frames.size()) && !entry.text.empty()) {
    if (Queue* queue = d.queueOf(entry.hmq)) d.post(*queue, makeMessage(NULLHANDLE, entry.msg));
    return;
  }
  if (hwnd != NULLHANDLE) d.activateInLine(hwnd, true);
}

}  // namespace

void openWindowList(Desktop& d) {
  if (d.systemModalShown()) return;
  WindowList list{.open = true};
  for (const auto& [hwnd, w] : d.windows) {
    if (w->isFrame() && w->parent == HWND_DESKTOP && (w->style & FS_TASKLIST)) {
      list.frames.push_back(hwnd);
    }
  }
  std::sort(list.frames.begin(), list.frames.end());  // handles grow: creation order
  list.entry = d.windowListEntry;
  auto active = std::find(list.frames.begin(), list.frames.end(), d.active);
  if (active != list.frames.end()) list.selected = static_cast<int>(active - list.frames.begin());
  d.windowList = std::move(list);
  d.changed();
}

void windowListKey(Desktop& d, const KeyEvent& key) {
  WindowList& list = d.windowList;
  const int n = list.rows();
  if (isVirtualKey(key, VK_ESC)) {
    close(d);
  } else if (isVirtualKey(key, VK_NEWLINE) || isVirtualKey(key, VK_ENTER)) {
    choose(d, list.selected);
  } else if (n > 0 && (isVirtualKey(key, VK_DOWN) || isVirtualKey(key, VK_UP))) {
    list.selected = (list.selected + (isVirtualKey(key, VK_UP) ? n - 1 : 1)) % n;
    d.changed();
  }
}

void windowListClick(Desktop& d, int col, int row) {
  const CellRect box = windowListCells(d);
  if (!box.contains(col, row)) {
    close(d);
    return;
  }
  const int index = row - box.row - 1;
  if (index >= 0 && index < d.windowList.rows()) choose(d, index);
}

}  // namespace pm

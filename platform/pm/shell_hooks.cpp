// The desktop shell's hooks: the status line's texts, client content and its changes, and the
// queue's event descriptor. Key routing for content clients lives in routing.cpp, their drawing in
// draw.cpp, WM_CONTENTSIZE and WM_DESKTOPSIZE in desktop.cpp.
#include "platform/pm/shell_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/pm/desktop.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/layout.h"
#include "platform/pm/maximize.h"
#include "platform/pm/status_line.h"

namespace pm {

void setStatusLine(std::string_view left, std::string_view right) {
  failSafe(false, [&] {
    // Before the desktop exists the texts wait for it; it draws them from its first picture.
    if (!storeStatusLine(left, right)) return false;
    if (Desktop* d = existingDesktop()) {
      std::lock_guard lock(d->mutex);
      fitMaximized(*d);  // the status line may have come or gone
      d->changed();
    }
    return true;
  });
}

BOOL setClientContent(HWND client, bool on) {
  return failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(client);
    if (!w || w->kind != WindowKind::Client) return FALSE;
    if (on && !w->content) w->content = std::make_unique<Content>();
    if (!on) w->content.reset();
    d.changed();  // keys may now go elsewhere: wake whoever takes them; the size is told
    return TRUE;
  });
}

std::pair<int, int> contentSize(HWND client) {
  return failSafe(std::pair{0, 0}, [&] {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    const Window* w = d.find(client);
    if (!w || !w->content) return std::pair{0, 0};
    return std::pair{w->content->cols, w->content->rows};
  });
}

void showContent(HWND client, const CellGrid& picture, std::span<const CellRect> changed,
                 std::optional<std::pair<int, int>> cursor) {
  failSafe(false, [&] {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(client);
    if (!w || !w->content) return false;
    Content& c = *w->content;
    if (c.cells.cols() != picture.cols() || c.cells.rows() != picture.rows()) {
      c.cells.resize(picture.cols(), picture.rows());
      c.cells.fill(Cell{' ', Style::Terminal});
    }
    for (const CellRect& r : changed) {
      const int right = std::min(r.right(), picture.cols());
      const int bottom = std::min(r.bottom(), picture.rows());
      for (int row = std::max(r.row, 0); row < bottom; ++row) {
        for (int col = std::max(r.col, 0); col < right; ++col)
          c.cells.at(col, row) = picture.at(col, row);
      }
    }
    c.cursor = cursor;
    const Window* f = d.frameOf(client);
    d.contentChanged(client, f ? clientCells(d, *f) : CellRect{}, changed);
    return true;
  });
}

void reportAllMotion(bool on) {
  failSafe(false, [&] {
    desktop().reportAllMotion(on);
    return true;
  });
}

BOOL setWindowListEntry(std::string_view text, HMQ hmq, ULONG msg) {
  return failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    if (text.empty()) {
      d.windowListEntry = {};
      return TRUE;
    }
    Queue* queue = d.queueOf(hmq);
    if (!queue || queue->thread != std::this_thread::get_id()) return FALSE;
    d.windowListEntry = {std::string(text), hmq, msg};
    return TRUE;
  });
}

int queueEventFd(HMQ hmq) {
  return failSafe(-1, [&] {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Queue* queue = d.queueOf(hmq);
    if (!queue || queue->thread != std::this_thread::get_id()) return -1;
    if (!queue->event) {
      int ends[2];
      if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
      queue->event = util::UniqueFd(ends[0]);
      queue->eventWriter = util::UniqueFd(ends[1]);
      queue->wake();  // whatever waits already is seen at the first look
    }
    return queue->event.get();
  });
}

}  // namespace pm

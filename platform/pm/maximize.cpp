// Maximising and restoring frames, and the work area they fill.
#include "platform/pm/maximize.h"

#include <algorithm>

#include "platform/pm/desktop.h"
#include "platform/pm/status_line.h"

namespace pm {

// Fits top-level frames to the work area, which is recomputed from the desktop's current size on
// every call. A set restorePlace is what marks a frame as maximised: maximize fills it, restore
// consumes it and fitMaximized selects windows by it.
Place workArea(Desktop& d) {
  const int top = statusLineShown() ? 1 : 0;
  return Place{0, 0, d.cols * kCellWidth, std::max(d.rows - top, 0) * kCellHeight};
}

void setPlace(Desktop& d, Window& w, const Place& place) {
  w.x = place.x;
  w.y = place.y;
  w.cx = std::max<LONG>(place.cx, 0);
  w.cy = std::max<LONG>(place.cy, 0);
  if (Window* client = d.find(w.client)) {
    client->cx = w.cx;
    client->cy = w.cy;
  }
}

void maximize(Desktop& d, Window& frame) {
  if (!frame.isFrame() || frame.parent != HWND_DESKTOP) return;
  // A repeated call must keep the first saved place, or the filled area itself would become the
  // place to go back to.
  if (!frame.restorePlace) frame.restorePlace = Place{frame.x, frame.y, frame.cx, frame.cy};
  setPlace(d, frame, workArea(d));
}

void restore(Desktop& d, Window& frame) {
  if (!frame.restorePlace) return;
  const Place back = clampInto(*frame.restorePlace, workArea(d));
  frame.restorePlace.reset();
  setPlace(d, frame, back);
}

void fitMaximized(Desktop& d) {
  const Place area = workArea(d);
  for (auto& [hwnd, w] : d.windows) {
    if (w->restorePlace) setPlace(d, *w, area);
  }
}

Place clampInto(const Place& place, const Place& area) {
  Place p = place;
  p.cx = std::min(p.cx, area.cx);
  p.cy = std::min(p.cy, area.cy);
  // The size is cut first because std::clamp needs low <= high: 800 wide in an area of 640 becomes
  // 640, leaving only area.x.
  p.x = std::clamp(p.x, area.x, area.x + area.cx - p.cx);
  p.y = std::clamp(p.y, area.y, area.y + area.cy - p.cy);
  return p;
}

}  // namespace pm

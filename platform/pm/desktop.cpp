// The desktop object: creation with its display, the window tree, activation and focus. Where
// keys and clicks from the display go is routing.cpp. Called by every Win* call (under the lock)
// and by the display (DesktopView, from its own thread).
#include "platform/pm/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/dos/tone.h"
#include "platform/pm/draw.h"
#include "platform/pm/headless.h"
#include "platform/pm/maximize.h"
#include "platform/pm/menu.h"
#include "platform/pm/shell_hooks.h"

namespace pm {
namespace {

// The pointers are atomic because existingDesktop and ringBell read them without a lock; the flag
// lets one thread build the desktop while others wait.
struct Process {
  std::atomic<DisplayFactory> factory{nullptr};
  std::atomic<Desktop*> desktop{nullptr};
  std::once_flag created;
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

// Has an effect only before the first desktop() call, because the constructor reads the factory
// once.
void setDisplayFactory(DisplayFactory factory) { process().factory = factory; }

// The factory runs inside call_once, so it must use the DesktopView it is given and not call
// desktop(), which would wait for itself. If construction throws, the flag stays unset and the
// next call tries again.
Desktop& desktop() {
  Process& p = process();
  // Never destroyed: threads of the program may still be blocked in its queues at exit.
  std::call_once(p.created, [&p] {
    p.desktop = std::make_unique<Desktop>().release();
    // Wakes threads that wait on the atomic pointer itself; it is set only after the constructor
    // has finished.
    p.desktop.notify_all();
    dos::setDisplayBell(ringBell);  // tones without an audio device ring the display's bell
  });
  return *p.desktop.load();
}

Desktop* existingDesktop() noexcept { return process().desktop.load(); }

bool desktopExists() noexcept { return process().desktop.load() != nullptr; }

void ringBell() noexcept {
  if (Desktop* d = process().desktop.load()) d->ringBell();
}

Desktop::Desktop() { attachDisplay(); }

Desktop::~Desktop() = default;

void Desktop::attachDisplay() {
  // A missing factory and one that returns null both end in the headless display, with the default
  // 80 by 24 cells.
  if (DisplayFactory factory = process().factory.load()) display_ = factory(*this);
  if (!display_) {
    display_ = makeHeadlessDisplay(*this);
    return;
  }
  // The program's first window is centred on the desktop, so it must have the terminal's size
  // before the program runs, not after the display thread first reads it.
  if (const auto [startCols, startRows] = display_->sizeAtStart(); startCols > 0 && startRows > 0) {
    cols = startCols;
    rows = startRows;
  }
}

// `make` runs with the lock held and so must not take it. Once a watching display exists, later
// calls that `wanted` turns down get that same one, whatever they pass as `make`.
Display& Desktop::watchingDisplay(bool (*wanted)(Display&),
                                  std::unique_ptr<Display> (*make)(DesktopView&)) {
  if (wanted(*display_)) return *display_;
  std::lock_guard lock(mutex);
  if (!watching_) {
    watching_ = make(*this);
    // Published through the atomic so that activity() and the other lock-free callers can reach
    // the display.
    watchingView_ = watching_.get();
  }
  return *watching_;
}

void Desktop::ringBell() noexcept { display_->bell(); }

void Desktop::endSession() noexcept { display_->endSession(); }

void Desktop::reportAllMotion(bool on) noexcept {
  display_->reportAllMotion(on);
  if (Display* watching = watchingView_.load()) watching->reportAllMotion(on);
}

void Desktop::activity() noexcept {
  display_->activity();
  if (Display* watching = watchingView_.load()) watching->activity();
}

void Desktop::invalidateDisplays() noexcept {
  display_->invalidate();
  if (Display* watching = watchingView_.load()) watching->invalidate();
}

// Lock held. Raising wholeSerial makes each older picture stale: if serial goes from 7 to 8, a
// picture at 7 is below wholeSerial and composeChanges draws it whole.
void Desktop::changed() {
  wholeSerial = ++serial;
  damage.clear();  // whatever it said is in the next whole picture
  tellContentSizes();
  display_->invalidate();
  if (watching_) watching_->invalidate();
  // The change may have moved activation or focus, and with it the window that the waiting input
  // belongs to.
  wakeInputTarget();
  queuesQuiet.notify_all();
}

Window* Desktop::find(HWND hwnd) {
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second.get();
}

// Climbs the parents until one sits directly on the desktop; null if a handle on the way names no
// window.
Window* Desktop::frameOf(HWND hwnd) {
  Window* w = find(hwnd);
  while (w && w->parent != HWND_DESKTOP) w = find(w->parent);
  return w;
}

Queue* Desktop::currentQueue() {
  const auto self = std::this_thread::get_id();
  for (auto& [hmq, queue] : queues) {
    if (queue->thread == self) return queue.get();
  }
  return nullptr;
}

Queue* Desktop::queueOf(HMQ hmq) {
  auto it = queues.find(hmq);
  return it == queues.end() ? nullptr : it->second.get();
}

bool Desktop::post(Queue& queue, const QMSG& message) {
  queue.posted.push_back(message);
  queue.wake();
  return true;
}

void Queue::wake() noexcept {
  cv.notify_all();
  if (eventWriter) {
    // A full pipe is readable already; the reader takes every byte.
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventWriter.get(), &one, sizeof one);
  }
}

// The reference survives the move into the map, because only the unique_ptr moves and not the
// Window.
Window& Desktop::add(std::unique_ptr<Window> window) {
  Window& w = *window;
  // Room first, so that a failing allocation leaves the tree as it was; activation never
  // allocates afterwards (its history holds top-level frames only).
  Window* parent = w.parent == HWND_DESKTOP ? nullptr : find(w.parent);
  if (w.parent == HWND_DESKTOP) {
    zorder.reserve(zorder.size() + 1);
    // activate keeps each frame in the history once at most, so room for every top-level frame is
    // enough.
    activeHistory.reserve(zorder.size() + 1);
  } else if (parent) {
    parent->children.reserve(parent->children.size() + 1);
  }
  windows.emplace(w.hwnd, std::move(window));
  if (w.parent == HWND_DESKTOP) {
    zorder.push_back(w.hwnd);
  } else if (parent) {
    parent->children.push_back(w.hwnd);
  }
  return w;
}

void Desktop::remove(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w) return;
  // Taken out first because each child's removal erases from its parent's list, which would upset
  // a loop over the live one.
  const std::vector<HWND> children = std::move(w->children);
  for (HWND child : children) remove(child);
  if (Window* parent = find(w->parent)) std::erase(parent->children, hwnd);
  std::erase(zorder, hwnd);
  std::erase(activeHistory, hwnd);
  // Clears remembered handles, so that a later activate does not look for a window that is gone.
  for (auto& [handle, other] : windows) {
    if (other->focus == hwnd) other->focus = NULLHANDLE;
    if (other->client == hwnd) other->client = NULLHANDLE;
  }
  if (focus == hwnd) focus = NULLHANDLE;
  // Read before the erase below destroys the window.
  const HWND owner = w->owner;
  const bool wasActive = active == hwnd;
  windows.erase(hwnd);
  if (wasActive) {
    active = NULLHANDLE;
    reactivateAfter(hwnd, owner);
  }
  changed();
}

// The frame's own system-modal state does not count against it, but a second visible system-modal
// frame blocks it too.
bool Desktop::activatable(const Window& frame) const {
  if (!frame.isFrame() || frame.parent != HWND_DESKTOP || !frame.visible() || !frame.enabled) {
    return false;
  }
  for (const auto& [hwnd, other] : windows) {
    if (other.get() != &frame && other->isFrame() && other->parent == HWND_DESKTOP &&
        other->sysModal() && other->visible()) {
      return false;
    }
  }
  return true;
}

bool Desktop::systemModalShown() const {
  for (const auto& [hwnd, w] : windows) {
    if (w->isFrame() && w->parent == HWND_DESKTOP && w->sysModal() && w->visible()) return true;
  }
  return false;
}

// The end of zorder is the top. A handle that is not a top-level frame is ignored.
void Desktop::raise(HWND frame) {
  auto it = std::find(zorder.begin(), zorder.end(), frame);
  if (it == zorder.end()) return;
  zorder.erase(it);
  zorder.push_back(frame);
}

// Does not ask activatable() itself; setFocus, show and reactivateAfter check it first. A frame
// that is already active is only raised.
void Desktop::activate(HWND hwnd) {
  Window* f = find(hwnd);
  if (!f) return;
  if (active != hwnd) {
    if (Window* old = find(active)) closeMenu(*old);
    active = hwnd;
    std::erase(activeHistory, hwnd);
    activeHistory.push_back(hwnd);
    // Focus returns to the window that last had it in this frame, else to the client, else to the
    // frame itself.
    Window* target = find(f->focus);
    if (!target || frameOf(target->hwnd) != f) target = find(f->client);
    focus = target ? target->hwnd : hwnd;
  }
  raise(hwnd);
  changed();
}

namespace {
// A disabled frame that waits for one of its modal windows hands activation to that window.
HWND modalFor(Desktop& d, HWND hwnd) {
  // Follows a chain of dialogs: if A waits for B and B for C, the result is C. The bound ends the
  // walk even if owners form a circle.
  for (int depth = 0; depth < 16; ++depth) {
    Window* w = d.find(hwnd);
    if (!w || w->enabled) return hwnd;
    HWND next = NULLHANDLE;
    // zorder runs from bottom to top, so the last match is the topmost modal window.
    for (HWND z : d.zorder) {
      Window* o = d.find(z);
      if (o && o->owner == hwnd && o->modal && o->visible()) next = z;
    }
    if (!next) return hwnd;
    hwnd = next;
  }
  return hwnd;
}
}  // namespace

// Tries a visible system-modal frame, then the owner, then the history from its newest end. If
// none can be activated, active and focus stay null.
void Desktop::reactivateAfter(HWND gone, HWND owner) {
  if (Window* a = find(active); a && a->visible() && active != gone) return;
  active = NULLHANDLE;
  focus = NULLHANDLE;
  const auto tryActivate = [&](HWND candidate) {
    if (candidate == gone) return false;
    Window* w = find(modalFor(*this, candidate));
    if (!w || !activatable(*w)) return false;
    activate(w->hwnd);
    return true;
  };
  for (const auto& [hwnd, w] : windows) {  // a system-modal window always comes first
    if (w->isFrame() && w->parent == HWND_DESKTOP && w->sysModal() && w->visible() &&
        tryActivate(hwnd)) {
      return;
    }
  }
  if (tryActivate(owner)) return;
  // activate reorders this vector and invalidates the iterator, so the loop must return as soon as
  // it succeeds.
  for (auto it = activeHistory.rbegin(); it != activeHistory.rend(); ++it) {
    if (tryActivate(*it)) return;
  }
  changed();
}

void Desktop::setFocus(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w) return;
  Window* f = frameOf(hwnd);
  if (!f) return;
  // Remembered even if the frame cannot be activated now; activate picks it up later.
  f->focus = hwnd;
  if (active != f->hwnd && activatable(*f)) activate(f->hwnd);
  if (active == f->hwnd) focus = hwnd;
  changed();
}

void Desktop::show(Window& w, bool visible) {
  if (w.visible() == visible) return;
  if (visible) {
    // Set before the check below, since activatable() refuses a hidden frame.
    w.style |= WS_VISIBLE;
    if (w.isFrame() && w.parent == HWND_DESKTOP && activatable(w)) {
      Window* a = find(active);
      const bool noneActive = !a || !a->visible();
      // An ordinary frame does not take activation from a visible active one; modal and
      // system-modal frames do.
      if (w.modal || w.sysModal() || noneActive) activate(w.hwnd);
    }
  } else {
    w.style &= ~WS_VISIBLE;
    closeMenu(w);
    if (active == w.hwnd) reactivateAfter(w.hwnd, w.owner);
  }
  changed();
}

// Takes the lock itself, so the caller must not hold it. Negative sizes become 0, and an unchanged
// size still causes a redraw.
void Desktop::resized(int newCols, int newRows) {
  std::lock_guard lock(mutex);
  const bool same = cols == std::max(newCols, 0) && rows == std::max(newRows, 0);
  cols = std::max(newCols, 0);
  rows = std::max(newRows, 0);
  // Windows keep their places, but for maximised frames, which fill the new desktop; contents
  // that fill the desktop place themselves again.
  if (!same) {
    fitMaximized(*this);
    for (auto& [hwnd, window] : windows) {
      if (window->content && window->queue) {
        post(*window->queue, makeMessage(hwnd, WM_DESKTOPSIZE, MPFROMLONG(cols), MPFROMLONG(rows)));
      }
    }
  }
  changed();
}

void Desktop::tellContentSizes() {
  for (auto& [hwnd, w] : windows) {
    if (!w->content) continue;
    const Window* f = frameOf(hwnd);
    // A client outside any other frame gets an empty size.
    const CellRect r = f && f != w.get() ? clientCells(*this, *f) : CellRect{};
    Content& c = *w->content;
    if (r.cols == c.cols && r.rows == c.rows) continue;
    // Stored before posting, so the next changed() does not report the same size again.
    c.cols = r.cols;
    c.rows = r.rows;
    if (w->queue) {
      post(*w->queue, makeMessage(hwnd, WM_CONTENTSIZE, MPFROMLONG(c.cols), MPFROMLONG(c.rows)));
    }
  }
}

// Lock held. `changedCells` count from the content's corner: with `inside` starting at column 5,
// row 3, a change at column 2, row 1 is recorded at 7, 4.
void Desktop::contentChanged(HWND client, const CellRect& inside,
                             std::span<const CellRect> changedCells) {
  // Beyond this many changes not yet shown, a display draws the whole desktop again.
  constexpr std::size_t kMaxDamage = 1024;
  for (const CellRect& r : changedCells) {
    damage.push_back(ContentDamage{++serial, client,
                                   CellRect{inside.col + r.col, inside.row + r.row, r.cols, r.rows},
                                   inside});
  }
  while (damage.size() > kMaxDamage) {
    // If serials 1 to 1030 are queued, 1 to 6 are dropped and the floor is 6. A picture at 5
    // missed a dropped change and is drawn whole; one at 6 needs only what remains.
    damageFloor = damage.front().serial;
    damage.pop_front();
  }
  invalidateDisplays();
}

void Desktop::compose(CellGrid& grid) {
  std::lock_guard lock(mutex);
  drawDesktop(*this, grid, nullptr);
}

// `owners` holds the window that each cell showed at the last whole drawing. It stays right
// between whole drawings because changes to the window tree go through changed(), which forces a
// new one.
void Desktop::composeChanges(DesktopPicture& picture) {
  std::lock_guard lock(mutex);
  CellGrid& grid = picture.grid;
  const std::size_t cells =
      static_cast<std::size_t>(grid.cols()) * static_cast<std::size_t>(grid.rows());
  picture.damaged.clear();
  if (picture.owners.size() != cells || picture.serial < wholeSerial ||
      picture.serial < damageFloor) {
    picture.owners.assign(cells, 0);
    drawDesktop(*this, grid, &picture.owners);
    picture.damaged.push_back(CellRect{0, 0, grid.cols(), grid.rows()});
    picture.whole = true;
    picture.serial = serial;
    return;
  }
  picture.whole = false;
  // The binary search works because contentChanged appends with rising serials.
  const auto unseen = std::partition_point(
      damage.begin(), damage.end(),
      [&](const ContentDamage& change) { return change.serial <= picture.serial; });
  for (auto it = unseen; it != damage.end(); ++it) {
    const ContentDamage& change = *it;
    const Window* w = find(change.client);
    // The client may have gone or lost its content since the change was noted.
    if (!w || !w->content) continue;
    const CellRect& r = change.cells;
    const int right = std::min(r.right(), grid.cols());
    const int bottom = std::min(r.bottom(), grid.rows());
    for (int row = std::max(r.row, 0); row < bottom; ++row) {
      for (int col = std::max(r.col, 0); col < right; ++col) {
        const std::size_t at =
            static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.cols()) +
            static_cast<std::size_t>(col);
        // Skips cells where something else covers the client, so new content does not show through
        // it.
        if (picture.owners[at] != change.client) continue;
        // Reads the content as it is now, so several changes to one cell all give its latest
        // state.
        grid.at(col, row) =
            contentCell(*w->content, col - change.inside.col, row - change.inside.row);
      }
    }
    picture.damaged.push_back(r);
  }
  // Comes after the cells, which would otherwise overwrite what it puts in the grid.
  placeCursor(*this, grid);
  picture.serial = serial;
}

// Copies the procedure and releases the lock before the call, because procedures such as
// entryFieldProc lock the mutex themselves. The window may be gone when the procedure returns, so
// it is not touched again.
MRESULT callWindow(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  PFNWP proc = nullptr;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w) return nullptr;
    proc = w->proc;
  }
  MRESULT result = proc ? proc(hwnd, static_cast<USHORT>(msg), mp1, mp2) : nullptr;
  desktop().activity();
  return result;
}

}  // namespace pm

// The desktop: the process's one window manager state. It owns the window tree, the message
// queues of the threads, the system input queue, activation and focus, and the display, and
// implements DesktopView for that display. One mutex guards all of it; window procedures are
// always called with it released, on the thread that owns the window.
//
// Created at the first WinInitialize (or by the headless test API) and never destroyed: threads
// of the program may still wait in its queues when the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/pm/display.h"
#include "platform/pm/input_queue.h"
#include "platform/pm/layout.h"
#include "platform/pm/window.h"
#include "platform/util/unique_fd.h"
#include "platform/util/wiped_bytes.h"

namespace pm {

// A message sent to a window of another thread; lives on the sender's stack until answered.
struct SentMessage {
  HWND hwnd = NULLHANDLE;
  ULONG msg = 0;
  MPARAM mp1 = nullptr;
  MPARAM mp2 = nullptr;
  MRESULT result = nullptr;
  bool done = false;
  std::condition_variable* wake = nullptr;  // the sender's
};

struct Queue {
  HMQ hmq = NULLHANDLE;
  HAB hab = NULLHANDLE;
  std::thread::id thread;
  std::deque<QMSG> posted;
  std::deque<SentMessage*> sent;
  std::condition_variable cv;
  bool refusesShutdown = false;
  // What its thread is doing, for tests that wait until the program has nothing left to do
  // (system.h): blocked in WinGetMsg; handling a message WinGetMsg or WinPeekMsg returned (until
  // it asks again);
  // running procedures for messages other threads sent.
  bool waiting = false;
  bool handling = false;
  int serving = 0;
  // queueEventFd's pipe, where its thread asked for one: the end it waits on, and ours.
  util::UniqueFd event, eventWriter;
  // The text of the last WM_TERMPASTE taken, alive while its thread handles it: wiped when the
  // thread next asks for a message, or with the queue.
  util::WipedBytes paste;

  // Something may wait for the queue's thread now: wakes it in WinGetMsg and makes its event
  // readable.
  void wake() noexcept;
};

// Cells of a client's content that changed, for the displays' next composeChanges.
struct ContentDamage {
  std::uint64_t serial = 0;
  HWND client = NULLHANDLE;
  CellRect cells;   // desktop cells
  CellRect inside;  // the client's cells on the desktop, where its content starts
};

// An entry of the window list that is no window: choosing it posts `msg` to the queue `hmq`
// (shell_hooks.h). No entry while `text` is empty.
struct WindowListEntry {
  std::string text;  // code page 437
  HMQ hmq = NULLHANDLE;
  ULONG msg = 0;
};

// The window list of the system (Ctrl+Esc or F12): the frames, then the entry, if there is one.
struct WindowList {
  bool open = false;
  int selected = 0;
  std::vector<HWND> frames{};
  WindowListEntry entry{};  // as it was when the list opened
  int rows() const { return static_cast<int>(frames.size()) + (entry.text.empty() ? 0 : 1); }
};

class Desktop final : public DesktopView {
 public:
  Desktop();
  ~Desktop() override;

  // DesktopView
  void compose(CellGrid& grid) override;
  void composeChanges(DesktopPicture& picture) override;
  void keyPressed(const KeyEvent& key) override;
  void mouseClicked(int col, int row) override;
  void mouseEvent(const MouseEvent& m) override;
  void pasted(std::string_view text) override;
  void resized(int cols, int rows) override;

  // The session's end key was pressed where it applies (routing.cpp). Lock held.
  void endSession() noexcept;

  // A second display that watches this desktop beside its own (tests watch a desktop that the
  // terminal shows): the desktop's display if `wanted` accepts it, else the one `make` returns,
  // made once. Any thread, without the lock.
  Display& watchingDisplay(bool (*wanted)(Display&),
                           std::unique_ptr<Display> (*make)(DesktopView&));
  void ringBell() noexcept;
  // Passes Display::reportAllMotion on to the displays. Any thread, no lock.
  void reportAllMotion(bool on) noexcept;
  // A message was handled: tells the displays (Display::activity). Any thread, no lock.
  void activity() noexcept;
  // Something outside the window manager's state changed (the status line, a client's content):
  // the displays redraw. Any thread, with or without the lock.
  void invalidateDisplays() noexcept;

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  // Notified when a queue's thread may have run out of work: it waits in WinGetMsg, it answered a
  // sent message, its queue went, or the desktop changed (system.h).
  std::condition_variable queuesQuiet;

  // Lookups; null where the handle names no window.
  Window* find(HWND hwnd);
  Window* frameOf(HWND hwnd);  // the top-level frame holding hwnd (or hwnd itself)
  Queue* currentQueue();       // the calling thread's queue, or null

  HWND newHandle() { return nextHandle_++; }
  Window& add(std::unique_ptr<Window> window);
  // Removes a window and its children from the tree (no messages); fixes activation.
  void remove(HWND hwnd);

  // Tells the display (and anyone waiting for input) that something changed: the displays draw
  // the whole desktop again, and clients with content whose size changed are told.
  void changed();
  // Notes cells of a client's content that changed and tells the displays.
  void contentChanged(HWND client, const CellRect& inside, std::span<const CellRect> changed);

  // Activation and focus. A frame is activatable when it is visible, enabled and no other
  // system-modal window is visible.
  bool activatable(const Window& frame) const;
  // Whether a system-modal frame is visible: it alone takes input then.
  bool systemModalShown() const;
  void activate(HWND frame);
  // After `gone` stopped being active (hidden or destroyed): its owner if visible, else the
  // frame that was active last and is still visible.
  void reactivateAfter(HWND gone, HWND owner);
  void setFocus(HWND hwnd);
  void show(Window& window, bool show);
  void raise(HWND frame);

  // Queues a mouse event for the client with content that takes it; false where the desktop
  // handles it instead (routing.cpp).
  bool contentMouse(const MouseEvent& m);
  // The client with content that a button was pressed on, while some button pressed there is
  // held (a bit per MouseEvent::Button), and the mouse stays with it.
  HWND mouseCapture = NULLHANDLE;
  std::uint8_t captureButtons = 0;

  // The last click on a frame's title that a second one soon after makes a double click, and
  // where clicks get their time (routing.cpp).
  // Whether a click on `frame` at the cell is the second of a double click on its title.
  bool titleClick(const Window& frame, int col, int row);
  HWND titleClickFrame = NULLHANDLE;
  std::chrono::steady_clock::time_point titleClickTime{};
  std::chrono::steady_clock::time_point (*clickClock)() = nullptr;

  // The window that takes the front input event and its queue, if any (routing.cpp).
  std::optional<std::pair<HWND, Queue*>> inputTarget();
  void wakeInputTarget();
  // Activates `frame` (shown first where `show`) in line with the input: once every event queued
  // before has been taken, at once where none waits, so keys typed before a click or a choice in
  // the window list still reach the window they were typed in.
  void activateInLine(HWND frame, bool show = false);

  // The program's queue operations.
  bool post(Queue& queue, const QMSG& message);
  Queue* queueOf(HMQ hmq);

  int cols = 80;
  int rows = 24;
  std::map<std::string, PFNWP, std::less<>> classes;  // registered client classes
  std::unordered_map<HWND, std::unique_ptr<Window>> windows;
  std::vector<HWND> zorder;         // top-level frames, bottom first
  std::vector<HWND> activeHistory;  // frames in the order they were active, last most recent
  std::map<HMQ, std::unique_ptr<Queue>> queues;
  InputQueue input;
  HWND active = NULLHANDLE;
  HWND focus = NULLHANDLE;
  WindowList windowList;
  WindowListEntry windowListEntry;  // what the next window list offers beside the frames
  HMQ nextQueue = 1;
  HAB nextAnchor = 1;
  // Changes counted for the displays' pictures: the last one that needs a whole picture, and
  // the content changes since then (the oldest dropped beyond a bound: `damageFloor` is the
  // newest of those dropped).
  std::uint64_t serial = 0;
  std::uint64_t wholeSerial = 0;
  std::uint64_t damageFloor = 0;
  std::deque<ContentDamage> damage;

 private:
  void attachDisplay();
  void tellContentSizes();

  HWND nextHandle_ = 0x80000001;
  std::unique_ptr<Display> display_;  // set once, by the constructor
  std::unique_ptr<Display> watching_;
  std::atomic<Display*> watchingView_{nullptr};  // watching_, readable without the lock
};

// A queued message.
inline QMSG makeMessage(HWND hwnd, ULONG msg, MPARAM mp1 = nullptr, MPARAM mp2 = nullptr) {
  QMSG q{};
  q.hwnd = hwnd;
  q.msg = msg;
  q.mp1 = mp1;
  q.mp2 = mp2;
  return q;
}

// The message for an input event that `target`'s thread takes: WM_COMMAND where the active
// frame's accelerators match a key, else WM_CHAR, WM_TERMKEY, WM_BUTTON1DOWN, WM_TERMMOUSE, or
// WM_TERMPASTE pointing into `paste` (routing.cpp). Lock held.
QMSG inputMessage(Desktop& d, HWND target, const QueuedInput& event, const util::WipedBytes& paste);

// The process's desktop, created on first use with the display factory's display.
Desktop& desktop();
// The desktop if it exists already; never creates it.
Desktop* existingDesktop() noexcept;

// The procedure of a window, called with the lock released on the calling thread. Returns 0
// where the window is gone.
MRESULT callWindow(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

}  // namespace pm

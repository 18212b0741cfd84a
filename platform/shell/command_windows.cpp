// The command windows' thread: frames titled "Befehlszeile - NAME" with a client of the shell's
// class, placed below the status line and activated when they open. Called by the desktop
// shell's I/O thread; the client procedure runs on this thread.
#include "platform/shell/command_windows.h"

#include <algorithm>
#include <atomic>

#include "platform/pm/display.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pmwin.h"
#include "platform/shell/status_text.h"

namespace shell {

namespace {

constexpr const char* kClientClass = "VelkoraCommandWindow";
constexpr ULONG kWork = 0x1000;  // requests are waiting (WM_USER)
// Rows of the desktop that stay free above and below a command window.
constexpr int kStatusRows = 1;
constexpr int kBottomRows = 3;

std::atomic<CommandWindows*> theWindows{nullptr};

// The client inside the frame's border, as the frame is drawn: the pty's size until the first
// paint says what the display made of it.
int clientCols(const CommandWindows::Place& place) {
  return std::max(static_cast<int>(place.cx / pm::kCellWidth) - 2, 1);
}
int clientRows(const CommandWindows::Place& place) {
  return std::max(static_cast<int>(place.cy / pm::kCellHeight) - 2, 1);
}

}  // namespace

CommandWindows::CommandWindows() {
  thread_ = std::thread([this] { run(); });
}

CommandWindows::~CommandWindows() {
  HMQ queue = NULLHANDLE;
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue = queue_;
    running = running_;
  }
  if (queue != NULLHANDLE) WinPostQueueMsg(queue, WM_QUIT, nullptr, nullptr);
  // A thread still waiting for a desktop that never came has made nothing: it is left to wait.
  if (running) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void CommandWindows::open(std::shared_ptr<CommandSession> session) {
  {
    std::lock_guard lock(mutex_);
    requests_.open.push_back(std::move(session));
  }
  announce();
}

void CommandWindows::close(int sessionId) {
  {
    std::lock_guard lock(mutex_);
    requests_.close.push_back(sessionId);
  }
  announce();
}

void CommandWindows::placeAgain() {
  {
    std::lock_guard lock(mutex_);
    requests_.placeAgain = true;
  }
  announce();
}

void CommandWindows::announce() {
  HMQ queue = NULLHANDLE;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  // Before the queue exists the thread takes the requests once it has made it.
  if (queue != NULLHANDLE) WinPostQueueMsg(queue, kWork, nullptr, nullptr);
}

CommandWindows::Place CommandWindows::placeOn(int cols, int rows) {
  const int height = std::max(rows - kStatusRows - kBottomRows, 3);
  return Place{0, kBottomRows * pm::kCellHeight, cols * pm::kCellWidth, height * pm::kCellHeight};
}

void CommandWindows::run() {
  pm::waitForDesktop();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    running_ = true;
  }
  theWindows = this;
  const HAB hab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(hab, 0);
  WinCancelShutdown(hmq, TRUE);
  WinRegisterClass(hab, kClientClass, clientProc, 0, 0);
  Requests first;
  {
    std::lock_guard lock(mutex_);
    queue_ = hmq;
    first = std::exchange(requests_, Requests{});
    if (stopping_) WinPostQueueMsg(hmq, WM_QUIT, nullptr, nullptr);
  }
  serve(std::move(first));
  QMSG qmsg{};
  while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
    if (qmsg.hwnd == NULLHANDLE && qmsg.msg == kWork) {
      Requests waiting;
      {
        std::lock_guard lock(mutex_);
        waiting = std::exchange(requests_, Requests{});
      }
      serve(std::move(waiting));
      continue;
    }
    WinDispatchMsg(hab, &qmsg);
  }
  while (!windows_.empty()) closeWindow(windows_.back()->id());
  {
    std::lock_guard lock(mutex_);
    queue_ = NULLHANDLE;
  }
  WinDestroyMsgQueue(hmq);
  WinTerminate(hab);
  theWindows = nullptr;
}

void CommandWindows::serve(Requests requests) {
  for (const auto& session : requests.open) openWindow(session);
  for (int id : requests.close) closeWindow(id);
  if (requests.placeAgain) placeAll();
}

void CommandWindows::openWindow(const std::shared_ptr<CommandSession>& session) {
  ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_TASKLIST;
  HWND client = NULLHANDLE;
  const std::string title = commandWindowTitle(session->user());
  const HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, kClientClass, title.c_str(), 0,
                                        NULLHANDLE, 0, &client);
  if (frame == NULLHANDLE || client == NULLHANDLE) return;  // the session runs without a window
  session->setWindows(frame, client);
  windows_.push_back(session);
  pm::setClientContent(client, session);
  RECTL desktop{};
  WinQueryWindowRect(HWND_DESKTOP, &desktop);
  const int cols = static_cast<int>(desktop.xRight / pm::kCellWidth);
  const int rows = static_cast<int>(desktop.yTop / pm::kCellHeight);
  const Place place = placeOn(cols, rows);
  session->placedFor(cols, rows, clientCols(place), clientRows(place));
  WinSetWindowPos(frame, HWND_TOP, place.x, place.y, place.cx, place.cy,
                  SWP_MOVE | SWP_SIZE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
}

void CommandWindows::closeWindow(int sessionId) {
  const auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const auto& s) { return s->id() == sessionId; });
  if (it == windows_.end()) return;
  const std::shared_ptr<CommandSession> session = *it;
  windows_.erase(it);
  pm::setClientContent(session->client(), nullptr);
  WinDestroyWindow(session->frame());
}

void CommandWindows::placeAll() {
  RECTL desktop{};
  WinQueryWindowRect(HWND_DESKTOP, &desktop);
  const int cols = static_cast<int>(desktop.xRight / pm::kCellWidth);
  const int rows = static_cast<int>(desktop.yTop / pm::kCellHeight);
  const Place place = placeOn(cols, rows);
  for (const auto& session : windows_) {
    session->placedFor(cols, rows, clientCols(place), clientRows(place));
    WinSetWindowPos(session->frame(), NULLHANDLE, place.x, place.y, place.cx, place.cy,
                    SWP_MOVE | SWP_SIZE);
  }
}

MRESULT CommandWindows::clientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case pm::WM_TERMKEY: {
      CommandWindows* self = theWindows.load();
      if (!self) return nullptr;
      const auto ch = static_cast<char32_t>(reinterpret_cast<std::uintptr_t>(mp1));
      const auto keys = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(mp2));
      for (const auto& session : self->windows_) {
        if (session->client() == hwnd) {
          session->press(ch, static_cast<std::uint16_t>(keys & 0xFFFF),
                         static_cast<std::uint16_t>(keys >> 16));
        }
      }
      return nullptr;
    }
    case WM_CLOSE:  // a command window closes when its session's pty ends, not before
      return nullptr;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

}  // namespace shell

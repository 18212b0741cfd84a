// The desktop shell thread's queue and its command windows. The client procedure runs on that
// thread, inside WindowQueue::drain.
#include "platform/shell/command_windows.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "platform/pm/display.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pmwin.h"
#include "platform/shell/command_session.h"
#include "platform/shell/status_text.h"

namespace shell {

namespace {

constexpr const char* kClientClass = "VelkoraCommandWindow";
// Rows of the desktop that stay free above and below a command window.
constexpr int kStatusRows = 1;
constexpr int kBottomRows = 3;
// A cascaded window keeps at least this much of the work area, in cells.
constexpr int kLeastCols = 20;
constexpr int kLeastRows = 3;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), what);
}

ULONG longOf(MPARAM mp) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(mp)); }

MRESULT clientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  auto* session = static_cast<CommandSession*>(WinQueryWindowPtr(hwnd, QWL_USER));
  if (!session) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  // The window manager would swallow an exception: the session notes it, the shell's loop
  // closes the window.
  try {
    switch (msg) {
      case pm::WM_TERMKEY: {
        const ULONG keys = longOf(mp2);
        session->press(static_cast<char32_t>(longOf(mp1)),
                       static_cast<std::uint16_t>(keys & 0xFFFF),
                       static_cast<std::uint16_t>(keys >> 16));
        return nullptr;
      }
      case pm::WM_TERMPASTE:
        session->paste(std::string_view(static_cast<const char*>(mp1), longOf(mp2)));
        return nullptr;
      case pm::WM_TERMMOUSE: {
        const ULONG bits = longOf(mp2);
        pm::MouseEvent m;
        m.col = static_cast<SHORT>(SHORT1FROMMP(mp1));
        m.row = static_cast<SHORT>(SHORT2FROMMP(mp1));
        m.flags = static_cast<std::uint16_t>(bits & 0xFFFF);
        m.button = static_cast<std::uint8_t>((bits >> 16) & 0xFF);
        m.action = static_cast<pm::MouseEvent::Action>((bits >> 24) & 0xFF);
        session->mouse(m);
        return nullptr;
      }
      case pm::WM_CONTENTSIZE: {
        // The size now, not the one this message was posted with: a window placed twice
        // before the message comes gives the pty one size, never a passing one.
        const auto [cols, rows] = session->window().size();
        session->resize(cols, rows);
        return nullptr;
      }
      case pm::WM_DESKTOPSIZE:
        session->window().place(static_cast<int>(longOf(mp1)), static_cast<int>(longOf(mp2)));
        return nullptr;
      case WM_CLOSE:  // a command window closes when its session's pty ends, not before
        return nullptr;
      default:
        break;
    }
  } catch (const std::exception&) {
    session->failed();
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

}  // namespace

WindowQueue::WindowQueue() {
  if (!pm::desktopExists()) fail("no desktop yet");
  hab_ = WinInitialize(0);
  hmq_ = hab_ ? WinCreateMsgQueue(hab_, 0) : NULLHANDLE;
  if (hmq_ == NULLHANDLE) fail("WinCreateMsgQueue");
  // A command window ends with its pty, never with the system shutdown's WM_QUIT.
  WinCancelShutdown(hmq_, TRUE);
  event_ = pm::queueEventFd(hmq_);
  if (event_ < 0 || !WinRegisterClass(hab_, kClientClass, clientProc, 0, 0)) {
    WinDestroyMsgQueue(hmq_);
    WinTerminate(hab_);
    fail("command window queue");
  }
}

WindowQueue::~WindowQueue() {
  WinDestroyMsgQueue(hmq_);
  WinTerminate(hab_);
}

void WindowQueue::drain() {
  std::array<char, 64> wakes;
  while (::read(event_, wakes.data(), wakes.size()) == static_cast<ssize_t>(wakes.size())) {
  }
  QMSG qmsg{};
  while (WinPeekMsg(hab_, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
    if (qmsg.hwnd == NULLHANDLE && qmsg.msg == pm::WM_WINDOWLISTENTRY) {
      if (entryChosen_) entryChosen_();
      continue;
    }
    WinDispatchMsg(hab_, &qmsg);
  }
}

void WindowQueue::offerEntry(std::string_view text, std::function<void()> chosen) {
  entryChosen_ = text.empty() ? nullptr : std::move(chosen);
  pm::setWindowListEntry(text, hmq_, pm::WM_WINDOWLISTENTRY);
}

CommandWindow::CommandWindow(std::string_view user, int number, CommandSession& session)
    : number_(number) {
  ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_MAXBUTTON | FCF_SIZEBORDER | FCF_TASKLIST;
  const std::string title = commandWindowTitle(user, number);
  frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, kClientClass, title.c_str(), 0, NULLHANDLE,
                              0, &client_);
  if (frame_ == NULLHANDLE || client_ == NULLHANDLE ||
      !WinSetWindowPtr(client_, QWL_USER, &session) || !pm::setClientContent(client_, true)) {
    if (frame_ != NULLHANDLE) WinDestroyWindow(frame_);
    fail("command window");
  }
  RECTL desktop{};
  WinQueryWindowRect(HWND_DESKTOP, &desktop);
  const Place at = placeOn(static_cast<int>(desktop.xRight / pm::kCellWidth),
                           static_cast<int>(desktop.yTop / pm::kCellHeight), number_);
  WinSetWindowPos(frame_, HWND_TOP, at.x, at.y, at.cx, at.cy,
                  SWP_MOVE | SWP_SIZE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
}

CommandWindow::~CommandWindow() { WinDestroyWindow(frame_); }

std::pair<int, int> CommandWindow::size() const { return pm::contentSize(client_); }

void CommandWindow::place(int cols, int rows) {
  // A maximised window is the window manager's to keep filling the desktop; it goes back to the
  // place it had, within the desktop as it is then.
  SWP now{};
  if (WinQueryWindowPos(frame_, &now) && (now.fl & SWP_MAXIMIZE)) return;
  const Place at = placeOn(cols, rows, number_);
  WinSetWindowPos(frame_, NULLHANDLE, at.x, at.y, at.cx, at.cy, SWP_MOVE | SWP_SIZE);
}

CommandWindow::Place CommandWindow::placeOn(int cols, int rows, int number) {
  const int height = std::max(rows - kStatusRows - kBottomRows, 3);
  // On a desktop too small for the step, the window stays where the first is.
  const int room = std::min(cols - kLeastCols, height - kLeastRows);
  const int step = std::clamp(number - 1, 0, std::max(room, 0));
  return Place{step * pm::kCellWidth, kBottomRows * pm::kCellHeight, (cols - step) * pm::kCellWidth,
               (height - step) * pm::kCellHeight};
}

}  // namespace shell

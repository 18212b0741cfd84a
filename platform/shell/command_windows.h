// The command windows' side of the window manager, all of it on the desktop shell's thread: its
// queue (made once the program has made the desktop, refusing the system shutdown's WM_QUIT,
// with a descriptor that the shell's epoll loop watches, and the shell's entry in the window
// list), the class of the command windows' clients, and one command window: a frame titled
// "Befehlszeile - NAME" (the session's first) or "Befehlszeile N - NAME" (its Nth), activated
// when it opens. The first fills the desktop's work area, from the row below the status line down
// to just above the bottom three rows; each further one is cascaded, a cell further right and a
// row further down for each before it, and ends where the area ends. Its frame has a system menu
// and can be maximised (from that menu or by a double click on its title) to fill the whole
// desktop below the status line, and restored. The client's procedure
// hands WM_TERMKEY, WM_TERMPASTE, WM_TERMMOUSE, WM_CONTENTSIZE and WM_DESKTOPSIZE to the session
// whose pointer the client keeps (QWL_USER).
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "platform/os2def.h"

namespace shell {

class CommandSession;

class WindowQueue {
 public:
  // Throws std::system_error where the desktop does not exist yet or the queue cannot be made.
  WindowQueue();
  // Destroys the queue and whatever windows are left on it.
  ~WindowQueue();
  WindowQueue(const WindowQueue&) = delete;
  WindowQueue& operator=(const WindowQueue&) = delete;

  // The shell thread's anchor block, for the classes of its windows.
  HAB anchor() const { return hab_; }
  // Readable while messages wait; drain() takes them all.
  int eventFd() const { return event_; }
  void drain();

  // Offers `text` (code page 437) in the window list; `chosen` runs in drain() when the person
  // chooses it. An empty text takes it away.
  void offerEntry(std::string_view text, std::function<void()> chosen);

 private:
  std::function<void()> entryChosen_;
  HAB hab_ = NULLHANDLE;
  HMQ hmq_ = NULLHANDLE;
  int event_ = -1;  // the window manager's, closed with the queue
};

class CommandWindow {
 public:
  // Opens the session's window number `number` (from 1) for `user` (UTF-8) with `session` behind
  // its client. Throws std::system_error where it cannot be made.
  CommandWindow(std::string_view user, int number, CommandSession& session);
  ~CommandWindow();
  CommandWindow(const CommandWindow&) = delete;
  CommandWindow& operator=(const CommandWindow&) = delete;

  HWND client() const { return client_; }
  // The client's size in cells, {cols, rows}, as the layout gives it.
  std::pair<int, int> size() const;
  int number() const { return number_; }
  // The desktop now measures `cols` by `rows` cells: the window takes its place there again,
  // unless it is maximised (the window manager keeps it filling the desktop).
  void place(int cols, int rows);

  // Where the session's command window number `number` goes on a desktop of `cols` by `rows`
  // cells. Pixels, as WinSetWindowPos takes them.
  struct Place {
    LONG x, y, cx, cy;
  };
  static Place placeOn(int cols, int rows, int number = 1);

 private:
  int number_;
  HWND frame_ = NULLHANDLE;
  HWND client_ = NULLHANDLE;
};

}  // namespace shell

// The desktop shell's window thread: it makes, places and closes the command windows, and its
// client procedure takes their keys (WM_TERMKEY) to their sessions. It is a queue of the window
// manager like any program's thread, made only once the program's first WinInitialize has made
// the desktop, and it refuses the system shutdown's WM_QUIT: a command window ends with its pty.
//
// Requests come from the shell's I/O thread (open, close, place again) and are handed over
// under a lock of this class, then announced with a message to the thread's queue; no window
// manager call is made with that lock held.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os2def.h"
#include "platform/shell/command_session.h"

namespace shell {

class CommandWindows {
 public:
  CommandWindows();
  // Closes every command window and ends the thread.
  ~CommandWindows();
  CommandWindows(const CommandWindows&) = delete;
  CommandWindows& operator=(const CommandWindows&) = delete;

  // The I/O thread's requests.
  void open(std::shared_ptr<CommandSession> session);
  void close(int sessionId);
  // The desktop changed its size: every command window fills it again.
  void placeAgain();

  // Where a command window goes on a desktop of `cols` by `rows` cells: from the row below the
  // status line down to just above the bottom three rows, the whole width. Pixels, as
  // WinSetWindowPos takes them.
  struct Place {
    LONG x, y, cx, cy;
  };
  static Place placeOn(int cols, int rows);

 private:
  struct Requests {
    std::vector<std::shared_ptr<CommandSession>> open;
    std::vector<int> close;
    bool placeAgain = false;
  };

  void run();
  void announce();
  void serve(Requests requests);
  void openWindow(const std::shared_ptr<CommandSession>& session);
  void closeWindow(int sessionId);
  void placeAll();
  static MRESULT clientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

  std::mutex mutex_;
  Requests requests_;
  HMQ queue_ = NULLHANDLE;
  bool running_ = false;  // past the wait for the desktop
  bool stopping_ = false;

  // The window thread's own.
  std::vector<std::shared_ptr<CommandSession>> windows_;

  std::thread thread_;
};

}  // namespace shell

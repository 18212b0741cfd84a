// The desktop shell inside velkora: it listens to the service on the desktop channel, keeps the
// status line on the desktop's top row, and shows each session in a command window. Its I/O
// thread waits in epoll on the channel, the sessions' ptys, a countdown timer (armed only during
// a refused logon's delay), a redraw timer (armed only while output is waiting to be shown, so
// at most 50 redraws a second) and an eventfd that the other threads write when they have work
// for it; nothing runs while nothing happens. Its window thread (command_windows.h) owns the
// windows.
//
// Started by the platform's start-up before the program's main when velkora was given a desktop
// channel; tests make one around a socket pair.
//
// Errors: the shell's own code throws (std::system_error for a failed system call, bad_alloc),
// and the I/O thread's loop catches in one place. The terminal is the display's, so nothing is
// written to standard error: a failure in one session closes its command window and the status
// line says so; any other failure (the channel, the wait itself) ends the shell's part, leaving
// no status line and no command window, while the program goes on as it would without a channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ses/desktop_channel.h"
#include "platform/shell/command_session.h"
#include "platform/shell/command_windows.h"
#include "platform/shell/status_text.h"
#include "platform/util/unique_fd.h"

namespace shell {

class DesktopShell {
 public:
  // Takes the shell's end of the desktop channel (a SOCK_SEQPACKET socket) and starts the I/O
  // thread, with the asynchronous signals blocked.
  explicit DesktopShell(util::UniqueFd channel);
  // Ends the threads and closes the command windows.
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The shortest time between two redraws of a command window while output flows.
  static constexpr std::chrono::milliseconds kRedrawInterval{20};

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  // A failure in the session whose epoll tag is `tag`: its window closes, the status line says
  // so. False where that cannot be done either.
  bool failSession(std::uint64_t tag) noexcept;
  // Ends the shell's part of the desktop: windows, sessions, channel and status line.
  void end() noexcept;
  void onChannel();
  void handle(ses::desktop::Message& message);
  void showStatus(Status status, std::uint32_t secondsLeft = 0, std::string_view user = {});
  void startCountdown(std::uint32_t seconds);
  void stopCountdown();
  void onCountdown();
  void openSession(std::string user, util::UniqueFd pty);
  void onPty(const std::shared_ptr<CommandSession>& session, std::uint32_t events);
  void endSession(const std::shared_ptr<CommandSession>& session);
  void onWake();
  void watchOutput(const std::shared_ptr<CommandSession>& session, bool writing);
  void outputArrived();
  void redrawWhenDue();
  void redraw();
  CommandWindows& windows();

  util::UniqueFd channel_;
  util::UniqueFd epoll_;
  util::UniqueFd wake_;
  util::UniqueFd countdown_;
  util::UniqueFd redrawTimer_;

  // The I/O thread's own.
  Status status_ = Status::None;
  std::uint32_t secondsLeft_ = 0;
  std::string user_;
  std::string notice_;  // what the logon's modules said (UTF-8), shown until the next attempt
  int nextSessionId_ = 1;
  std::vector<std::shared_ptr<CommandSession>> sessions_;
  bool redrawWaiting_ = false;  // output came that is not shown yet
  bool redrawArmed_ = false;
  Clock::time_point lastRedraw_{};
  std::unique_ptr<CommandWindows> windows_;  // made at the first session

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the process's desktop shell on the channel, for the rest of the process's life.
void startDesktopShell(util::UniqueFd channel);

}  // namespace shell

// The desktop shell inside velkora: it listens to the service on the desktop channel, keeps the
// status line on the desktop's top row, and shows each session in its command windows (the
// window list's "Neue Befehlszeile" asks the service for another one).
//
// One owner. The shell runs one thread with one epoll loop, and that thread owns everything of
// the shell: the desktop channel, its window-manager queue (whose descriptor wakes the loop while
// messages wait, so keys arrive as WM_TERMKEY on this thread and are written to the pty in the
// same pass), every session's pty and terminal model (command_session.h), the countdown timer
// (armed only during a refused logon's delay), the redraw timer (armed only while output waits
// to be shown) and the desktop's clipboard (clipboard.h). Nothing of a session is shared, so
// nothing is locked; the display thread gets a finished picture of what changed through the
// window manager (pm::showContent) and reads keys and draws, nothing else. While nothing
// happens nothing runs.
//
// Redraws: the first change after a quiet moment is shown at once, and so is what answers the
// person's input (a typed key's echo, a scroll), so that is never held back; only the rest of a
// flood is paced, to at most one picture per redraw interval (kRedrawInterval unless told).
//
// Errors: the shell's own code throws (std::system_error for a failed system call, bad_alloc),
// and the loop catches in one place per event (serve). The terminal is the display's, so nothing
// is written to standard error: a failure in one session (its pty, its model, a key or size for
// it) closes its command window and the status line says so; any other failure (the channel, the
// wait itself) ends the shell's part, leaving no status line and no command window, while the
// program goes on as it would without a channel.
//
// Started by the platform's start-up before the program's main when velkora was given a desktop
// channel; tests make one around a socket pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ses/desktop_channel.h"
#include "platform/shell/clipboard.h"
#include "platform/shell/command_session.h"
#include "platform/shell/command_windows.h"
#include "platform/shell/prompt_dialog.h"
#include "platform/shell/status_text.h"
#include "platform/util/unique_fd.h"

namespace shell {

class DesktopShell {
 public:
  // The shortest time between two pictures of the command windows while output floods.
  static constexpr std::chrono::milliseconds kRedrawInterval{20};

  // Takes the shell's end of the desktop channel (a SOCK_SEQPACKET socket) and starts the
  // shell's thread, with the asynchronous signals blocked; each command window keeps
  // `scrollbackLines` lines of scrollback. Throws std::system_error where the loop cannot be made.
  explicit DesktopShell(util::UniqueFd channel,
                        std::size_t scrollbackLines = Scrollback::kDefaultMaxLines,
                        std::chrono::milliseconds redrawInterval = kRedrawInterval);
  // Ends the thread, which closes the command windows and clears the status line first.
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void serve(std::uint64_t tag, std::uint32_t events);
  // Ends the shell's part of the desktop: windows, sessions, channel and status line.
  void end() noexcept;
  void onChannel();
  void dropChannel();
  void handle(ses::desktop::Message& message);
  void showStatus(Status status, std::uint32_t secondsLeft = 0, std::string_view user = {});
  void startCountdown(std::uint32_t seconds);
  void stopCountdown();
  void onCountdown();
  // The session's first command window (`another` false) or another one.
  void openSession(const std::string& user, util::UniqueFd pty, bool another = false);
  // The window list offers another command window while a session is logged on.
  void offerWindowEntry();
  void askForWindow();
  void ensureQueue();
  // Shows what a module asks; a prompt still open is withdrawn by whatever the service says next.
  void ask(bool hidden, std::string_view text);
  void withdrawPrompt() { prompt_.reset(); }
  // Sends the person's answer once the dialog is done with, and closes it.
  void answerPrompt();
  CommandSession* session(std::uint64_t tag);
  void onPty(CommandSession& session, std::uint32_t events);
  void closeSession(const CommandSession& session, bool failed);
  void afterEvent();
  void redrawWhenDue();
  void redraw();

  util::UniqueFd channel_;
  const std::size_t scrollbackLines_;
  const std::chrono::milliseconds redrawInterval_;
  util::UniqueFd epoll_;
  util::UniqueFd stop_;
  util::UniqueFd countdown_;
  util::UniqueFd redrawTimer_;

  // The shell thread's own.
  Status status_ = Status::None;
  std::uint32_t secondsLeft_ = 0;
  std::string user_;
  std::string notice_;  // what the logon's modules said (UTF-8), shown until the next attempt
  // Why another command window could not be had (code page 437), shown until the next window.
  std::string windowNote_;
  int nextSessionId_ = 1;
  Clipboard clipboard_;                 // the desktop's one, outliving every session
  std::unique_ptr<WindowQueue> queue_;  // made at the first session
  std::vector<std::unique_ptr<CommandSession>> sessions_;
  std::unique_ptr<PromptDialog> prompt_;  // what a PAM module asks, while the person answers
  std::vector<int> writeWatched_;         // ids of sessions whose pty is watched for room
  bool entryOffered_ = false;
  bool redrawArmed_ = false;
  bool allMotion_ = false;  // the display was asked to report motion with no button held
  Clock::time_point lastRedraw_{};
  bool running_ = true;

  std::thread thread_;
};

// Starts the process's desktop shell on the channel; it ends when the process exits.
void startDesktopShell(util::UniqueFd channel, std::size_t scrollbackLines);

}  // namespace shell

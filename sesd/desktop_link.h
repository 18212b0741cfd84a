// The service's end of the desktop channel (platform/ses/desktop_channel.h): what the desktop
// shell is told (the logon's state, what the authority said, what a PAM module asks the person,
// the session's command windows with their ptys) and what it sends (its greeting, which names
// velkora's process; the person's answers to prompts, passed on to whoever listens; another
// command window, which only this channel can ask for). Holds a
// started session's pty until the desktop takes it, or for the whole session when there is no
// desktop. Also knows the desktop user, trusted as a peer when the service runs as root. Owned by
// the Server; the connections ask it who the desktop is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "auth/secret.h"
#include "platform/ses/desktop_channel.h"
#include "platform/util/unique_fd.h"
#include "sesd/event_loop.h"
#include "sesd/log.h"
#include "sesd/logon_model.h"

namespace sesd {

// Whoever asked the person something (the worker supervision) hears how it ended.
class PromptListener {
 public:
  enum class End { Given, Cancelled, DesktopGone };
  virtual ~PromptListener() = default;
  // `answer` holds what the person typed when `end` is Given; it is wiped after the call.
  virtual void onPromptEnd(End end, const auth::AnswerSecret& answer) = 0;
};

class DesktopLink {
 public:
  // `channel` (or empty, for no desktop) is the channel's end; `windowWanted` is called for
  // each request of another command window.
  DesktopLink(EventLoop& loop, Log& log, util::UniqueFd channel, std::function<void()> windowWanted)
      : loop_(loop),
        log_(log),
        channel_(std::move(channel)),
        windowWanted_(std::move(windowWanted)) {}

  // Watches the channel and looks up the desktop user (once: a user made later is not trusted
  // by this run). False with errno set if the channel could not be watched.
  bool open();

  // Reads what the desktop has sent (Tag::Desktop); also before accepting, so that a greeting
  // not read yet does not leave the desktop's first request judged as anyone's.
  void hear();

  bool isDesktop(pid_t pid) const { return pid_ && pid == *pid_; }
  std::optional<uid_t> desktopUid() const { return uid_; }

  void tell(DesktopStatus status, unsigned delaySeconds);
  // What a module said to the person; cut to what the channel carries.
  void tellNotice(std::string_view text);
  // Asks the person what a module asks; the answer goes to the listener. False when there is no
  // desktop to ask (none, gone, or stuck).
  bool ask(bool hidden, std::string_view text);
  void listen(PromptListener& listener) { listener_ = &listener; }

  // A started session's pty: held until showSession hands it to the desktop. Without a desktop it
  // stays held until dropPty, since a pty whose master closes hangs up its shell.
  void holdPty(util::UniqueFd pty) { pty_ = std::move(pty); }
  // The command window for `user`, with the held pty.
  void showSession(std::string_view user);
  // After the session has been shown: the desktop has its own copy now, or the session is ending
  // unseen.
  void sessionShown() {
    if (channel_) pty_.reset();
  }
  void dropPty() { pty_.reset(); }

  // Another command window of the session for `user`, with its pty (closed here without a
  // desktop).
  void showWindow(std::string_view user, util::UniqueFd pty);
  // Another command window could not be had: `mostWindows` when the session has as many as it
  // may, else 0.
  void tellWindowRefused(unsigned mostWindows);

 private:
  void onRequest(const ses::desktop::Message& request);
  void send(const ses::desktop::Message& message);

  EventLoop& loop_;
  Log& log_;
  util::UniqueFd channel_;
  std::function<void()> windowWanted_;
  util::UniqueFd pty_;
  std::optional<uid_t> uid_;  // the desktop user
  std::optional<pid_t> pid_;  // velkora's process, as its greeting on the channel says
  PromptListener* listener_ = nullptr;
  bool closed_ = false;  // the channel's far end has closed
};

}  // namespace sesd

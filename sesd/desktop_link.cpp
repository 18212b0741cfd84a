// The desktop channel's messages, both ways. Sending never blocks (a stuck desktop loses a
// message, not the service); reading takes every request waiting.
#include "sesd/desktop_link.h"

#include <string.h>

#include <cerrno>
#include <string>

#include "platform/util/desktop_user_name.h"
#include "platform/util/utf8_line.h"

namespace sesd {

// Having no channel is not a failure; only a channel that cannot be watched is.
bool DesktopLink::open() {
  if (channel_ && !loop_.watch(channel_.get(), Tag::Desktop, EPOLLIN)) return false;
  uid_ = util::desktopUserUid();
  if (uid_) log_.write(std::string("the desktop user ") + util::kDesktopUser + " may connect too");
  return true;
}

// One wake-up may stand for several requests, so it reads until nothing is left or the channel
// closes.
void DesktopLink::hear() {
  if (!channel_ || closed_) return;
  for (;;) {
    ses::desktop::Message request;
    switch (ses::desktop::receiveRequest(channel_.get(), request)) {
      case ses::desktop::Received::Message:
        onRequest(request);
        break;
      // A malformed message costs only itself; the loop goes on to the next one.
      case ses::desktop::Received::Malformed:
        log_.write("the desktop sent something that is not a request; ignored");
        break;
      case ses::desktop::Received::Nothing:
        return;
      case ses::desktop::Received::Closed:
        // Gone, or never there: nothing more to hear, and a hung-up channel must not wake the loop.
        loop_.unwatch(channel_.get());
        // Set before the listener is called, so an ask() made from that callback fails at once.
        // The channel object itself is kept, which is why a separate flag is needed.
        closed_ = true;
        // Ends a prompt still open, whose answer can no longer come.
        if (listener_ != nullptr) listener_->onPromptEnd(PromptListener::End::DesktopGone, {});
        return;
    }
  }
}

void DesktopLink::onRequest(const ses::desktop::Message& request) {
  switch (request.kind) {
    case ses::desktop::Kind::Greeting:
      // A repeated greeting from the same pid is not logged again.
      if (pid_ != request.sender)
        log_.write("the desktop is pid " + std::to_string(request.sender));
      pid_ = request.sender;
      return;
    case ses::desktop::Kind::NewWindow:
      windowWanted_();
      return;
    case ses::desktop::Kind::PromptAnswer:
      // With no listener the answer is dropped, as nobody is asking.
      if (listener_ != nullptr) {
        listener_->onPromptEnd(
            request.flag ? PromptListener::End::Given : PromptListener::End::Cancelled,
            request.answer);
      }
      return;
    default:
      return;  // the channel's decoder lets only requests through
  }
}

// The delay goes out only with Refused; for the other statuses it is ignored.
void DesktopLink::tell(DesktopStatus status, unsigned delaySeconds) {
  ses::desktop::Message message;
  switch (status) {
    case DesktopStatus::LoggedOff:
      message.kind = ses::desktop::Kind::LoggedOff;
      break;
    case DesktopStatus::Checking:
      message.kind = ses::desktop::Kind::Checking;
      break;
    case DesktopStatus::Refused:
      message.kind = ses::desktop::Kind::Refused;
      message.delaySeconds = delaySeconds;
      break;
    case DesktopStatus::SessionFailed:
      message.kind = ses::desktop::Kind::SessionFailed;
      break;
  }
  send(message);
}

void DesktopLink::tellNotice(std::string_view text) {
  ses::desktop::Message notice;
  notice.kind = ses::desktop::Kind::Notice;
  notice.text = util::utf8Line(text, ses::desktop::kMaxText);
  // A text that utf8Line() leaves empty is not sent at all.
  if (!notice.text.empty()) send(notice);
}

// Reports whether the prompt went out, so the caller does not wait for an answer to a question
// never asked. The answer itself arrives later, through hear() and the listener's onPromptEnd().
bool DesktopLink::ask(bool hidden, std::string_view text) {
  if (!channel_ || closed_) return false;
  ses::desktop::Message prompt;
  prompt.kind = ses::desktop::Kind::Prompt;
  prompt.flag = hidden;
  prompt.text = util::utf8Line(text, ses::desktop::kMaxText);
  // A module that asks with no words at all still gets a dialog the person can answer.
  if (prompt.text.empty()) prompt.text = "?";
  if (ses::desktop::send(channel_.get(), prompt)) return true;
  log_.write(std::string("cannot ask the desktop: ") + strerror(errno));
  return false;
}

// Hands pty_ over to the message, so it is given up even if sending fails. Without a channel the
// early return leaves it in place.
void DesktopLink::showSession(std::string_view user) {
  if (!channel_) return;
  ses::desktop::Message message;
  message.kind = ses::desktop::Kind::SessionOpened;
  message.user = std::string(user);
  message.pty = std::move(pty_);
  send(message);
}

// Takes ownership of the pty: this side's descriptor closes when the call ends, whether or not the
// message was sent.
void DesktopLink::showWindow(std::string_view user, util::UniqueFd pty) {
  if (!channel_) return;
  ses::desktop::Message message;
  message.kind = ses::desktop::Kind::WindowOpened;
  message.user = std::string(user);
  message.pty = std::move(pty);
  send(message);
}

void DesktopLink::tellWindowRefused(unsigned mostWindows) {
  ses::desktop::Message message;
  message.kind = ses::desktop::Kind::WindowRefused;
  message.mostWindows = mostWindows;
  send(message);
}

// A failure is logged and the message is neither kept nor retried; callers get no result, unlike
// with ask().
void DesktopLink::send(const ses::desktop::Message& message) {
  if (!channel_) return;
  if (!ses::desktop::send(channel_.get(), message))
    log_.write(std::string("cannot tell the desktop: ") + strerror(errno));
}

}  // namespace sesd

// The desktop channel's messages, both ways. Sending never blocks (a stuck desktop loses a
// message, not the service); reading takes every request waiting.
#include "sesd/desktop_link.h"

#include <string.h>

#include <cerrno>
#include <string>

#include "platform/util/desktop_user_name.h"

namespace sesd {

bool DesktopLink::open() {
  if (channel_ && !loop_.watch(channel_.get(), Tag::Desktop, EPOLLIN)) return false;
  uid_ = util::desktopUserUid();
  if (uid_) log_.write(std::string("the desktop user ") + util::kDesktopUser + " may connect too");
  return true;
}

void DesktopLink::hear() {
  if (!channel_ || closed_) return;
  for (;;) {
    ses::desktop::Message request;
    switch (ses::desktop::receiveRequest(channel_.get(), request)) {
      case ses::desktop::Received::Message:
        onRequest(request);
        break;
      case ses::desktop::Received::Malformed:
        log_.write("the desktop sent something that is not a request; ignored");
        break;
      case ses::desktop::Received::Nothing:
        return;
      case ses::desktop::Received::Closed:
        // Gone, or never there: nothing more to hear, and a hung-up channel must not wake the loop.
        loop_.unwatch(channel_.get());
        closed_ = true;
        return;
    }
  }
}

void DesktopLink::onRequest(const ses::desktop::Message& request) {
  switch (request.kind) {
    case ses::desktop::Kind::Greeting:
      if (pid_ != request.sender)
        log_.write("the desktop is pid " + std::to_string(request.sender));
      pid_ = request.sender;
      return;
    default:
      return;  // the channel's decoder lets only requests through
  }
}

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
  notice.text = std::string(text.substr(0, ses::desktop::kMaxText));
  if (!notice.text.empty()) send(notice);
}

void DesktopLink::showSession(std::string_view user) {
  if (!channel_) return;
  ses::desktop::Message message;
  message.kind = ses::desktop::Kind::SessionOpened;
  message.user = std::string(user);
  message.pty = std::move(pty_);
  send(message);
}

void DesktopLink::send(const ses::desktop::Message& message) {
  if (!channel_) return;
  if (!ses::desktop::send(channel_.get(), message))
    log_.write(std::string("cannot tell the desktop: ") + strerror(errno));
}

}  // namespace sesd

// The desktop shell's I/O thread: the desktop channel's messages become status line texts and
// command windows; the sessions' ptys are read into their models and written with their keys;
// redraws are paced to kRedrawInterval. Started by startDesktopShell (the platform's start-up)
// or by tests.
#include "platform/shell/desktop_shell.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/dos/async_signals.h"
#include "platform/pm/shell_hooks.h"

namespace shell {

namespace {

enum Tag : std::uint64_t { kChannel = 1, kWake, kCountdown, kRedraw, kFirstSession = 16 };
// Read from one pty before the others get their turn.
constexpr std::size_t kReadBudget = 256 * 1024;

util::UniqueFd checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return util::UniqueFd(fd);
}

void watch(int epoll, int fd, std::uint32_t events, std::uint64_t tag, int op = EPOLL_CTL_ADD) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  if (epoll_ctl(epoll, op, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void arm(int timer, std::chrono::nanoseconds first, std::chrono::nanoseconds interval) {
  const auto toTimespec = [](std::chrono::nanoseconds t) {
    return timespec{static_cast<time_t>(t.count() / 1000000000),
                    static_cast<long>(t.count() % 1000000000)};
  };
  itimerspec when{};
  when.it_value = toTimespec(first);
  when.it_interval = toTimespec(interval);
  timerfd_settime(timer, 0, &when, nullptr);
}

std::uint64_t drain(int fd) {
  std::uint64_t count = 0;
  if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  return count;
}

}  // namespace

DesktopShell::DesktopShell(util::UniqueFd channel) : channel_(std::move(channel)) {
  epoll_ = checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  wake_ = checked(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  countdown_ = checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
  redrawTimer_ = checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
  const int flags = fcntl(channel_.get(), F_GETFL);
  if (flags >= 0) fcntl(channel_.get(), F_SETFL, flags | O_NONBLOCK);
  // So the service knows this process's requests for the desktop's and always lets them in; a
  // service that cannot hear it still serves the rest.
  ses::desktop::Message greeting;
  greeting.kind = ses::desktop::Kind::Greeting;
  (void)ses::desktop::send(channel_.get(), greeting);
  watch(epoll_.get(), channel_.get(), EPOLLIN, kChannel);
  watch(epoll_.get(), wake_.get(), EPOLLIN, kWake);
  watch(epoll_.get(), countdown_.get(), EPOLLIN, kCountdown);
  watch(epoll_.get(), redrawTimer_.get(), EPOLLIN, kRedraw);
  // Threads made now start with the asynchronous signals blocked.
  const dos::AsyncSignalsBlocked blocked;
  thread_ = std::thread([this] { run(); });
}

DesktopShell::~DesktopShell() {
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
  windows_.reset();  // closes the windows while the sessions are still whole
  for (const auto& session : sessions_) session->detach();
  if (status_ != Status::None || channel_) pm::setStatusLine({}, {});
}

void DesktopShell::run() {
  showStatus(Status::None);
  epoll_event events[16];
  while (!stop_) {
    const int n = epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end();
      return;
    }
    for (int i = 0; i < n && !stop_; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      try {
        switch (tag) {
          case kChannel:
            onChannel();
            break;
          case kWake:
            onWake();
            break;
          case kCountdown:
            onCountdown();
            break;
          case kRedraw:
            drain(redrawTimer_.get());
            redrawArmed_ = false;
            if (redrawWaiting_) redrawWhenDue();
            break;
          default:
            for (const auto& session : sessions_) {
              if (static_cast<std::uint64_t>(session->id()) + kFirstSession == tag) {
                onPty(std::shared_ptr(session), events[i].events);
                break;
              }
            }
            break;
        }
      } catch (const std::exception&) {
        // The terminal is the display's: the failure shows on the status line, or as the shell
        // gone from the desktop.
        if (tag < kFirstSession || !failSession(tag)) {
          end();
          return;
        }
      }
    }
  }
}

bool DesktopShell::failSession(std::uint64_t tag) noexcept {
  try {
    const auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
      return static_cast<std::uint64_t>(session->id()) + kFirstSession == tag;
    });
    if (it == sessions_.end()) return false;
    endSession(std::shared_ptr(*it));
    stopCountdown();
    showStatus(Status::WindowFailed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DesktopShell::end() noexcept {
  windows_.reset();
  for (const auto& session : sessions_) {
    session->closePty();
    session->detach();
  }
  sessions_.clear();
  stopCountdown();
  channel_.reset();
  status_ = Status::None;
  pm::setStatusLine({}, {});
}

void DesktopShell::onChannel() {
  for (;;) {
    ses::desktop::Message message;
    switch (ses::desktop::receive(channel_.get(), message)) {
      case ses::desktop::Received::Message:
        handle(message);
        break;
      case ses::desktop::Received::Malformed:
        break;
      case ses::desktop::Received::Nothing:
        return;
      case ses::desktop::Received::Closed:
        // The service is gone: nothing on the status line speaks for it any more. Command windows
        // stay until their ptys end.
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel_.get(), nullptr);
        channel_.reset();
        stopCountdown();
        status_ = Status::None;
        pm::setStatusLine({}, {});
        return;
    }
  }
}

void DesktopShell::handle(ses::desktop::Message& message) {
  using ses::desktop::Kind;
  switch (message.kind) {
    case Kind::LoggedOff:
      stopCountdown();
      notice_.clear();
      showStatus(Status::LoggedOff);
      break;
    case Kind::Checking:
      stopCountdown();
      notice_.clear();
      showStatus(Status::Checking);
      break;
    case Kind::Refused:
      // What was said during this check stays: the refusal's reason, where it may be shown.
      startCountdown(message.delaySeconds);
      break;
    case Kind::SessionFailed:
      stopCountdown();
      notice_.clear();
      showStatus(Status::SessionFailed);
      break;
    case Kind::SessionOpened:
      stopCountdown();
      showStatus(Status::LoggedOn, 0, message.user);
      openSession(std::move(message.user), std::move(message.pty));
      break;
    case Kind::Notice:
      // Said while the logon is checked or the session starts, and kept beside its state until
      // the next attempt; a refusal shows it as its reason.
      notice_ = std::move(message.text);
      showStatus(status_, secondsLeft_, std::string(user_));
      break;
    case Kind::Greeting:
      break;  // a request, which the channel never hands to this end
  }
}

void DesktopShell::showStatus(Status status, std::uint32_t secondsLeft, std::string_view user) {
  status_ = status;
  secondsLeft_ = secondsLeft;
  user_ = user;
  std::string left = status == Status::Refused ? refusedText(secondsLeft, notice_)
                                               : statusText(status, secondsLeft, user);
  if (!notice_.empty() && (status == Status::Checking || status == Status::LoggedOn))
    left += " - " + codePageName(notice_);
  pm::setStatusLine(left, windowListHint());
}

void DesktopShell::startCountdown(std::uint32_t seconds) {
  showStatus(Status::Refused, seconds);
  if (seconds == 0) {
    stopCountdown();
    return;
  }
  arm(countdown_.get(), std::chrono::seconds(1), std::chrono::seconds(1));
}

void DesktopShell::stopCountdown() { arm(countdown_.get(), {}, {}); }

void DesktopShell::onCountdown() {
  const std::uint64_t ticks = drain(countdown_.get());
  if (status_ != Status::Refused || ticks == 0) return;
  const auto left = ticks >= secondsLeft_ ? 0u : secondsLeft_ - static_cast<std::uint32_t>(ticks);
  showStatus(Status::Refused, left);
  if (left == 0) stopCountdown();
}

CommandWindows& DesktopShell::windows() {
  if (!windows_) windows_ = std::make_unique<CommandWindows>();
  return *windows_;
}

void DesktopShell::openSession(std::string user, util::UniqueFd pty) {
  if (!pty) return;
  const int flags = fcntl(pty.get(), F_GETFL);
  if (flags < 0 || fcntl(pty.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  const int id = nextSessionId_++;
  auto session =
      std::make_shared<CommandSession>(id, std::move(user), std::move(pty), wake_.get(), 24, 80);
  sessions_.push_back(session);
  try {
    watch(epoll_.get(), session->pty(), EPOLLIN, kFirstSession + static_cast<std::uint64_t>(id));
    windows().open(session);
  } catch (const std::exception&) {
    if (!failSession(kFirstSession + static_cast<std::uint64_t>(id))) throw;
  }
}

void DesktopShell::onPty(const std::shared_ptr<CommandSession>& session, std::uint32_t events) {
  if (events & EPOLLOUT) {
    if (session->writeInput()) watchOutput(session, false);
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    const CommandSession::Output result = session->readOutput(kReadBudget);
    outputArrived();
    if (result == CommandSession::Output::Ended ||
        (result == CommandSession::Output::Drained && (events & (EPOLLHUP | EPOLLERR)))) {
      endSession(session);
    }
  }
}

void DesktopShell::endSession(const std::shared_ptr<CommandSession>& session) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, session->pty(), nullptr);
  session->closePty();
  session->detach();
  std::erase(sessions_, session);
  windows().close(session->id());
}

void DesktopShell::watchOutput(const std::shared_ptr<CommandSession>& session, bool writing) {
  const std::uint32_t events = EPOLLIN | (writing ? EPOLLOUT : 0u);
  watch(epoll_.get(), session->pty(), events,
        kFirstSession + static_cast<std::uint64_t>(session->id()), EPOLL_CTL_MOD);
}

void DesktopShell::onWake() {
  drain(wake_.get());
  if (stop_) return;
  bool resized = false;
  bool placeAgain = false;
  for (const auto& session : sessions_) {
    resized = session->followSize() || resized;
    if (session->hasInput() && !session->writeInput()) watchOutput(session, true);
    placeAgain = session->takePlacementRequest() || placeAgain;
  }
  if (resized) outputArrived();
  if (placeAgain) windows().placeAgain();
}

void DesktopShell::outputArrived() {
  redrawWaiting_ = true;
  redrawWhenDue();
}

// Output may have come (and been shown) between the timer's expiry and its turn in the loop, so
// the timer goes through the same check as new output.
void DesktopShell::redrawWhenDue() {
  const Clock::time_point now = Clock::now();
  if (now - lastRedraw_ >= kRedrawInterval) {
    redraw();
  } else if (!redrawArmed_) {
    arm(redrawTimer_.get(), lastRedraw_ + kRedrawInterval - now, {});
    redrawArmed_ = true;
  }
}

void DesktopShell::redraw() {
  redrawWaiting_ = false;
  lastRedraw_ = Clock::now();
  bool changed = false;
  bool bell = false;
  for (const auto& session : sessions_) {
    const CommandSession::Redraw r = session->takeRedraw();
    changed = changed || r.changed;
    bell = bell || r.bell;
  }
  if (changed) pm::contentChanged();
  if (bell) pm::ringBell();
}

void startDesktopShell(util::UniqueFd channel) {
  // Lives as long as the process: the program's threads may use the desktop until the end.
  static DesktopShell* const shell = std::make_unique<DesktopShell>(std::move(channel)).release();
  (void)shell;
}

}  // namespace shell

// The desktop shell's loop: the desktop channel's messages become status line texts and command
// windows; the window manager's messages for the shell (keys, sizes) are taken from its queue;
// the sessions' ptys are read into their models and written with their keys; pictures are
// paced to the redraw interval while output floods, except those that answer the person's input.
// Started by startDesktopShell (the platform's start-up) or by tests.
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
#include "platform/pm/display.h"
#include "platform/pm/shell_hooks.h"

namespace shell {

namespace {

enum Tag : std::uint64_t { kChannel = 1, kStop, kCountdown, kRedraw, kQueue, kFirstSession = 16 };
// Read from one pty before the others, and the keys, get their turn.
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

std::uint64_t tagOf(const CommandSession& session) {
  return kFirstSession + static_cast<std::uint64_t>(session.id());
}

}  // namespace

DesktopShell::DesktopShell(util::UniqueFd channel, std::size_t scrollbackLines,
                           std::chrono::milliseconds redrawInterval)
    : channel_(std::move(channel)),
      scrollbackLines_(scrollbackLines),
      redrawInterval_(redrawInterval) {
  epoll_ = checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  stop_ = checked(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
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
  watch(epoll_.get(), stop_.get(), EPOLLIN, kStop);
  watch(epoll_.get(), countdown_.get(), EPOLLIN, kCountdown);
  watch(epoll_.get(), redrawTimer_.get(), EPOLLIN, kRedraw);
  // Threads made now start with the asynchronous signals blocked.
  const dos::AsyncSignalsBlocked blocked;
  thread_ = std::thread([this] { run(); });
}

DesktopShell::~DesktopShell() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void DesktopShell::run() {
  try {
    showStatus(Status::None);
  } catch (const std::exception&) {
    // the status line shows the next state instead
  }
  epoll_event events[16];
  while (running_) {
    const int n = epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the loop itself fails: the shell ends, the program goes on
    for (int i = 0; i < n && running_; ++i) serve(events[i].data.u64, events[i].events);
    if (running_) afterEvent();
  }
  end();
}

// The one place where an event's failure is caught; what it ends depends on whose event it was.
void DesktopShell::serve(std::uint64_t tag, std::uint32_t events) {
  switch (tag) {
    case kStop:
      running_ = false;
      return;
    case kChannel:
      try {
        onChannel();
      } catch (const std::exception&) {
        running_ = false;  // the shell's part ends; end() clears up
      }
      return;
    case kQueue:
      // A key or size message that fails marks its session (command_windows.cpp).
      if (queue_) queue_->drain();
      answerPrompt();
      return;
    case kCountdown:
      try {
        onCountdown();
      } catch (const std::exception&) {
        running_ = false;
      }
      return;
    case kRedraw:
      drain(redrawTimer_.get());
      redrawArmed_ = false;
      redrawWhenDue();
      return;
    default:
      break;
  }
  if (CommandSession* s = session(tag)) {
    try {
      onPty(*s, events);
    } catch (const std::exception&) {
      closeSession(*s, true);
    }
  }
}

void DesktopShell::end() noexcept {
  prompt_.reset();
  sessions_.clear();      // their windows close while the queue still exists
  entryOffered_ = false;  // the queue takes its entry with it
  writeWatched_.clear();
  if (allMotion_) pm::reportAllMotion(false);
  allMotion_ = false;
  queue_.reset();
  clipboard_.clear();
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
        dropChannel();
        return;
    }
  }
}

// The service is gone: nothing on the status line speaks for it any more. Command windows stay
// until their ptys end.
void DesktopShell::dropChannel() {
  prompt_.reset();  // nobody is left to answer to
  if (channel_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel_.get(), nullptr);
  channel_.reset();
  stopCountdown();
  status_ = Status::None;
  pm::setStatusLine({}, {});
  offerWindowEntry();
}

void DesktopShell::handle(ses::desktop::Message& message) {
  using ses::desktop::Kind;
  // A new state ends the check a prompt still open belonged to.
  if (message.kind != Kind::Prompt && message.kind != Kind::Notice) withdrawPrompt();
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
      try {
        openSession(message.user, std::move(message.pty));
      } catch (const std::exception&) {
        // The window could not be served: it is closed already, its pty with it.
        showStatus(Status::WindowFailed);
      }
      break;
    case Kind::Notice:
      // Said while the logon is checked or the session starts, and kept beside its state until
      // the next attempt; a refusal shows it as its reason.
      notice_ = std::move(message.text);
      showStatus(status_, secondsLeft_, std::string(user_));
      break;
    case Kind::Prompt:
      ask(message.flag, message.text);
      break;
    case Kind::WindowOpened:
      windowNote_.clear();
      showStatus(status_, secondsLeft_, std::string(user_));
      try {
        openSession(message.user, std::move(message.pty), true);
      } catch (const std::exception&) {
        showStatus(Status::WindowFailed);
      }
      break;
    case Kind::WindowRefused:
      windowNote_ = windowRefusedText(message.mostWindows);
      showStatus(status_, secondsLeft_, std::string(user_));
      break;
    case Kind::Greeting:
    case Kind::NewWindow:
    case Kind::PromptAnswer:
      break;  // requests, which the channel never hands to this end
  }
}

void DesktopShell::showStatus(Status status, std::uint32_t secondsLeft, std::string_view user) {
  status_ = status;
  secondsLeft_ = secondsLeft;
  user_ = user;
  if (status != Status::LoggedOn) windowNote_.clear();
  std::string left = status == Status::Refused ? refusedText(secondsLeft, notice_)
                                               : statusText(status, secondsLeft, user);
  if (!notice_.empty() && (status == Status::Checking || status == Status::LoggedOn))
    left += " - " + codePageName(notice_);
  if (!windowNote_.empty()) left += " - " + windowNote_;
  offerWindowEntry();
  pm::setStatusLine(left, windowListHint());
}

void DesktopShell::offerWindowEntry() {
  // From the moment the session's first window can open until the session is over.
  const bool wanted = queue_ && channel_ && status_ == Status::LoggedOn;
  if (wanted == entryOffered_) return;
  entryOffered_ = wanted;
  queue_->offerEntry(wanted ? newWindowEntry() : std::string(), [this] { askForWindow(); });
}

void DesktopShell::askForWindow() {
  if (!channel_) return;
  ses::desktop::Message request;
  request.kind = ses::desktop::Kind::NewWindow;
  // A service that cannot hear it answers nothing; the person can ask again.
  (void)ses::desktop::send(channel_.get(), request);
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

void DesktopShell::ensureQueue() {
  if (queue_) return;
  auto queue = std::make_unique<WindowQueue>();
  watch(epoll_.get(), queue->eventFd(), EPOLLIN, kQueue);
  queue_ = std::move(queue);
}

void DesktopShell::ask(bool hidden, std::string_view text) {
  prompt_.reset();
  try {
    ensureQueue();
    prompt_ = std::make_unique<PromptDialog>(queue_->anchor(), hidden, text);
  } catch (const std::exception&) {
    // No dialog to ask in: the prompt is not answered, which refuses the logon.
    ses::desktop::Message answer;
    answer.kind = ses::desktop::Kind::PromptAnswer;
    if (channel_) (void)ses::desktop::send(channel_.get(), answer);
  }
}

void DesktopShell::answerPrompt() {
  if (!prompt_ || !prompt_->finished()) return;
  ses::desktop::Message answer;
  answer.kind = ses::desktop::Kind::PromptAnswer;
  answer.flag = prompt_->given();
  if (answer.flag) answer.answer = prompt_->answer();
  prompt_.reset();  // wipes the field
  if (channel_) (void)ses::desktop::send(channel_.get(), answer);
}  // `answer` wipes its copy here

void DesktopShell::openSession(const std::string& user, util::UniqueFd pty, bool another) {
  if (!pty) return;
  ensureQueue();
  offerWindowEntry();
  // Another window takes the lowest number no open window has.
  int number = 1;
  while (another && std::any_of(sessions_.begin(), sessions_.end(),
                                [&](const auto& s) { return s->window().number() == number; }))
    ++number;
  sessions_.reserve(sessions_.size() + 1);
  auto session = std::make_unique<CommandSession>(nextSessionId_++, user, std::move(pty),
                                                  clipboard_, scrollbackLines_, number);
  watch(epoll_.get(), session->pty(), EPOLLIN, tagOf(*session));
  sessions_.push_back(std::move(session));
}

CommandSession* DesktopShell::session(std::uint64_t tag) {
  for (const auto& s : sessions_) {
    if (tagOf(*s) == tag) return s.get();
  }
  return nullptr;
}

void DesktopShell::onPty(CommandSession& session, std::uint32_t events) {
  if ((events & EPOLLOUT) && session.writeInput()) {
    watch(epoll_.get(), session.pty(), EPOLLIN, tagOf(session), EPOLL_CTL_MOD);
    std::erase(writeWatched_, session.id());
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    const CommandSession::Output result = session.readOutput(kReadBudget);
    if (result == CommandSession::Output::Ended ||
        (result == CommandSession::Output::Drained && (events & (EPOLLHUP | EPOLLERR)))) {
      closeSession(session, false);
    }
  }
}

void DesktopShell::closeSession(const CommandSession& session, bool failed) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, session.pty(), nullptr);
  std::erase(writeWatched_, session.id());
  const int id = session.id();
  std::erase_if(sessions_, [id](const auto& s) { return s->id() == id; });  // closes its window
  if (failed) {
    stopCountdown();
    showStatus(Status::WindowFailed);
  }
}

// After each pass of the loop: sessions that failed close, keys the pty did not take wait for
// room, the display reports every mouse motion while some program asks for it, and changes are
// shown when due.
void DesktopShell::afterEvent() {
  std::vector<int> failed;
  bool changes = false;
  for (const auto& s : sessions_) {
    if (s->hasFailed()) {
      failed.push_back(s->id());
      continue;
    }
    if (s->hasInput() &&
        std::find(writeWatched_.begin(), writeWatched_.end(), s->id()) == writeWatched_.end()) {
      try {
        watch(epoll_.get(), s->pty(), EPOLLIN | EPOLLOUT, tagOf(*s), EPOLL_CTL_MOD);
        writeWatched_.push_back(s->id());
      } catch (const std::exception&) {
        failed.push_back(s->id());
      }
    }
    changes = changes || s->hasChanges();
  }
  for (int id : failed) {
    for (const auto& s : sessions_) {
      if (s->id() == id) {
        closeSession(*s, true);
        break;
      }
    }
  }
  const bool allMotion = std::any_of(sessions_.begin(), sessions_.end(),
                                     [](const auto& s) { return s->wantsAllMotion(); });
  if (allMotion != allMotion_) {
    allMotion_ = allMotion;
    pm::reportAllMotion(allMotion);
  }
  if (changes) redrawWhenDue();
}

// Output may have come (and been shown) between the timer's expiry and its turn in the loop, so
// the timer goes through the same check as new output.
void DesktopShell::redrawWhenDue() {
  const bool waiting = std::any_of(sessions_.begin(), sessions_.end(),
                                   [](const auto& s) { return s->hasChanges(); });
  if (!waiting) return;
  // What comes within an interval of the person's input answers it (an echo, a scroll).
  const Clock::time_point now = Clock::now();
  const bool answering = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
    return s->hasChanges() && s->lastInput() > now - redrawInterval_;
  });
  if (answering || now - lastRedraw_ >= redrawInterval_) {
    redraw();
  } else if (!redrawArmed_) {
    arm(redrawTimer_.get(), lastRedraw_ + redrawInterval_ - now, {});
    redrawArmed_ = true;
  }
}

void DesktopShell::redraw() {
  lastRedraw_ = Clock::now();
  bool bell = false;
  for (const auto& s : sessions_) {
    if (!s->hasChanges()) continue;
    try {
      bell = s->show() || bell;
    } catch (const std::exception&) {
      s->failed();  // closed after this pass
    }
  }
  if (bell) pm::ringBell();
}

void startDesktopShell(util::UniqueFd channel, std::size_t scrollbackLines) {
  // Ends when the process exits: its destructor ends the thread, which closes the windows.
  static std::unique_ptr<DesktopShell> shell;
  shell = std::make_unique<DesktopShell>(std::move(channel), scrollbackLines);
}

}  // namespace shell

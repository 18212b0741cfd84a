// The display thread: one epoll loop over terminal input, wake-ups, signals and the escape timer.
#include "platform/term/term_display.h"

#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/dos/async_signals.h"
#include "platform/util/personal_session.h"

namespace term {
namespace {

enum Source : std::uint32_t { kInput, kWake, kSignals, kTimer };

// What the display takes from its signalfd: every asynchronous signal when the process is its
// own, else size changes and the return from a stop.
sigset_t displaySignals(bool ownsProcess) {
  if (ownsProcess) return dos::asyncSignals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, SIGCONT);
  return set;
}

// Signals whose default is not to end the process: nothing to do for them. SIGPIPE comes from a
// write to a vanished terminal, which the failed write says already.
bool endsNothing(int sig) {
  for (int quiet : {SIGCHLD, SIGURG, SIGPIPE, SIGTTIN, SIGTTOU}) {
    if (sig == quiet) return true;
  }
  return false;
}

bool watch(int epoll, int fd, Source source) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = source;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The display that owns this process's terminal, so that exit() can restore it.
std::atomic<TermDisplay*>& processDisplay() {
  static std::atomic<TermDisplay*> display{nullptr};
  return display;
}

void restoreAtExit() {
  if (TermDisplay* d = processDisplay().exchange(nullptr)) d->shutdown();
}

void wipe(void* p, std::size_t n) { ::explicit_bzero(p, n); }

// SIGTSTP, blocked on every thread, is read from the signalfd. A handler of its own (never run)
// keeps ncurses from installing one at start and from swapping it out and back around every
// update: two system calls per picture.
void keepStopSignalFromCurses() {
  struct sigaction now {};
  if (::sigaction(SIGTSTP, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  struct sigaction held {};
  held.sa_handler = [](int) {};
  sigemptyset(&held.sa_mask);
  ::sigaction(SIGTSTP, &held, nullptr);
}

}  // namespace

TermDisplay::TermDisplay(pm::DesktopView& view, const Options& options)
    : view_(view), options_(options) {}

std::unique_ptr<TermDisplay> TermDisplay::create(pm::DesktopView& view, const Options& options) {
  std::unique_ptr<TermDisplay> display(new TermDisplay(view, options));
  if (!display->setUp()) return nullptr;
  return display;
}

bool TermDisplay::setUp() {
  if (options_.ownsProcess) {
    dos::blockAsyncSignals();
    keepStopSignalFromCurses();
  }
  screen_ =
      TermScreen::open({options_.inFd, options_.outFd, options_.termType, options_.terminalFd});
  if (!screen_) return false;
  const sigset_t set = displaySignals(options_.ownsProcess);
  epoll_ = util::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  signals_ = util::UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  timer_ = util::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll_ || !wake_ || !signals_ || !timer_ || !watch(epoll_.get(), options_.inFd, kInput) ||
      !watch(epoll_.get(), wake_.get(), kWake) || !watch(epoll_.get(), signals_.get(), kSignals) ||
      !watch(epoll_.get(), timer_.get(), kTimer)) {
    screen_->stop();
    return false;
  }
  // The terminal's encoding decides, not the locale velkora's own output uses.
  decoder_.emplace(screen_->utf8() || terminalSendsUtf8());
  events_.reserve(64);
  sizeAtStart_ = {screen_->cols(), screen_->rows()};
  if (options_.ownsProcess) {
    processDisplay() = this;
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(restoreAtExit); });
  }
  thread_ = std::thread(&TermDisplay::run, this);
  return true;
}

TermDisplay::~TermDisplay() {
  TermDisplay* self = this;
  processDisplay().compare_exchange_strong(self, nullptr);
  shutdown();
}

void TermDisplay::invalidate() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TermDisplay::bell() noexcept {
  bellPending_ = true;
  invalidate();
}

void TermDisplay::reportAllMotion(bool on) noexcept {
  if (allMotion_.exchange(on) != on) invalidate();
}

void TermDisplay::endSession() noexcept {
  if (!options_.ownsProcess) return;
  sessionEnded_ = true;
  invalidate();
}

void TermDisplay::shutdown() noexcept {
  std::lock_guard lock(shutdownLock_);
  if (thread_.joinable()) {
    stopping_ = true;
    invalidate();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // exit() from a callback on the display thread itself
    } else {
      thread_.join();
    }
  }
  if (screen_) screen_->stop();
}

void TermDisplay::run() {
  std::array<epoll_event, 4> ready{};
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool dirty = false;
    for (int i = 0; i < n; ++i) {
      switch (ready[static_cast<std::size_t>(i)].data.u32) {
        case kWake: {
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
          dirty = true;
          break;
        }
        case kInput:
          readInput();
          break;
        case kSignals:
          readSignals();
          break;
        case kTimer:
          onEscapeTimeout();
          break;
      }
    }
    if (stopping_) break;
    // Here, not where the key was routed: the window manager's lock is free again.
    if (sessionEnded_) exitProcess(util::kEndedByPersonStatus);
    if (bellPending_.exchange(false)) screen_->bell();
    screen_->reportAllMotion(allMotion_);
    if (dirty && !sizeReported_) {
      // The first invalidate() comes through the window manager's pointer to this display, so
      // by now it may call back: report the size before the first picture.
      sizeReported_ = true;
      screen_->updateSize();
      view_.resized(screen_->cols(), screen_->rows());
    }
    if (!dirty) continue;
    try {
      redraw();
    } catch (const std::bad_alloc&) {
      // The grid is whole again at the next picture, which redraws every changed cell.
    }
  }
}

// Only what changed is composed and compared: a command window's output touches its own cells.
void TermDisplay::redraw() {
  pm::CellGrid& grid = picture_.grid;
  if (grid.cols() != screen_->cols() || grid.rows() != screen_->rows())
    grid.resize(screen_->cols(), screen_->rows());
  view_.composeChanges(picture_);
  screen_->draw(grid, picture_.damaged, picture_.whole);
  {
    std::lock_guard lock(picturesLock_);
    ++pictures_;
  }
  pictureWritten_.notify_all();
}

std::uint64_t TermDisplay::picturesWritten() const {
  std::lock_guard lock(picturesLock_);
  return pictures_;
}

bool TermDisplay::waitForPictures(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(picturesLock_);
  return pictureWritten_.wait_for(lock, timeout, [&] { return pictures_ >= count; });
}

void TermDisplay::readInput() {
  std::array<char, 256> buffer;
  const ssize_t n = ::read(options_.inFd, buffer.data(), buffer.size());
  if (n > 0) {
    decoder_->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), events_);
    wipe(buffer.data(), buffer.size());  // may hold a password
    deliver();
    armEscapeTimer(decoder_->waiting());
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // The terminal is gone (end of file or an I/O error after a hang-up).
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, options_.inFd, nullptr);
  inputOpen_ = false;
  if (options_.ownsProcess) endProcess(SIGHUP);
}

void TermDisplay::onEscapeTimeout() {
  std::uint64_t expirations;
  [[maybe_unused]] const ssize_t r = ::read(timer_.get(), &expirations, sizeof expirations);
  timerArmed_ = false;
  decoder_->expire(events_);
  deliver();
  armEscapeTimer(decoder_->waiting());
}

void TermDisplay::deliver() {
  for (const InputEvent& event : events_) {
    switch (event.kind) {
      case InputEvent::Kind::Key:
        view_.keyPressed(event.key);
        break;
      case InputEvent::Kind::Mouse:
        view_.mouseEvent(event.mouse);
        break;
      case InputEvent::Kind::Paste:
        view_.pasted(decoder_->pasteText(event));
        break;
    }
  }
  wipe(events_.data(), events_.size() * sizeof(InputEvent));
  events_.clear();
  decoder_->wipePastes();
}

void TermDisplay::armEscapeTimer(bool on) {
  if (!on && !timerArmed_) return;
  itimerspec timeout{};
  if (on) timeout.it_value.tv_nsec = static_cast<long>(kEscapeTimeoutMs) * 1'000'000L;
  ::timerfd_settime(timer_.get(), 0, &timeout, nullptr);
  timerArmed_ = on;
}

void TermDisplay::readSignals() {
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    switch (sig) {
      case SIGWINCH:
        if (screen_->updateSize() && sizeReported_) {
          view_.resized(screen_->cols(), screen_->rows());
          redraw();
        }
        break;
      case SIGTSTP:
        if (options_.ownsProcess) {
          screen_->suspend();
          ::kill(::getpid(), SIGSTOP);
        }
        break;
      case SIGCONT:
        screen_->resume();
        if (!sizeReported_) break;
        if (screen_->updateSize()) view_.resized(screen_->cols(), screen_->rows());
        redraw();
        break;
      default:
        // SIGTERM, SIGHUP, SIGINT, SIGQUIT, and any other signal that would end the process.
        if (options_.ownsProcess && !endsNothing(sig)) endProcess(sig);
        break;
    }
  }
}

void TermDisplay::exitProcess(int status) {
  screen_->stop();
  processDisplay() = nullptr;
  ::_exit(status);
}

void TermDisplay::endProcess(int sig) {
  screen_->stop();
  processDisplay() = nullptr;
  // Die of the signal itself, so whoever waits for the process sees why it ended.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace term

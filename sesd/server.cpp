// The event loop: sets up the parts, then hands each wake-up to the part its tag names, and
// closes dead connections after every round. Also the signals that end the service and the
// failure delay's timer, which belong to no part.
#include "sesd/server.h"

#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace sesd {

// Members are built in the order the header declares them, and the parts take references to those
// built before them. The desktop callback is the exception: it uses model_, which is built after
// desktop_, so it must not be called until construction is over. The event loop is not opened here
// but in run().
Server::Server(util::UniqueFd listener, WorkerProgram worker, Log& log, int statusFd,
               util::UniqueFd desktop)
    : log_(log),
      statusFd_(statusFd),
      desktop_(loop_, log, std::move(desktop), [this] { model_.windowWanted(); }),
      registry_(*this),
      model_(*this, static_cast<ULONG>(getpid()), static_cast<ULONG>(gettid())),
      connections_(loop_, log, registry_, model_, desktop_, std::move(listener)),
      workers_(loop_, log, model_, registry_, desktop_, std::move(worker)) {}

int Server::run() {
  // The same three signals that main() blocks. A signalfd only receives signals that are blocked;
  // otherwise their default action would end the process before the loop saw them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  // The loop is opened before the parts because they register their descriptors with it. Its
  // result is tested below with the others, where the first failure skips the remaining steps.
  const bool loopOpen = loop_.open();
  signals_.reset(signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  delay_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!loopOpen || !signals_ || !delay_ || !workers_.open() || !desktop_.open() ||
      !connections_.open() || !loop_.watch(signals_.get(), Tag::Signals, EPOLLIN) ||
      !loop_.watch(delay_.get(), Tag::Delay, EPOLLIN)) {
    log(std::string("cannot set up the event loop: ") + strerror(errno));
    return 1;
  }
  if (geteuid() != 0) {
    log("running as an ordinary user (uid " + std::to_string(geteuid()) +
        "): every account opens this user's own shell, with no change of identity, no PAM "
        "session and no login records");
  }
  log("serving; authority " +
      std::string(workers_.program().authoritySource == auth::kSourcePam ? "PAM" : "file"));
  model_.begin();
  writeStatus("ready\n");

  std::array<epoll_event, 32> events;
  while (!stopping()) {
    // Waits without a time limit, since timers arrive as events too. If more than 32 descriptors
    // are ready, the rest are reported by a later wait.
    const int n = epoll_wait(loop_.fd(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log(std::string("event loop failed: ") + strerror(errno));
      return 1;
    }
    // The stop test runs between events, so once one of them ends the service the rest of the
    // batch is dropped.
    for (int i = 0; i < n && !stopping(); ++i) dispatch(events[i]);
    // Left until the batch is done, because a later event in it may still name a connection that
    // an earlier one found dead.
    connections_.reap();
    // The end of the system does not stop the loop by itself: it goes on serving while daemons are
    // left.
    if (registry_.ended() && !registry_.daemonsLeft()) stopping_ = true;
  }
  return 0;
}

// The id matters only to connections and their wait timers, of which there can be many; the other
// tags need no more than the tag itself. The switch has no default, so a compiler can warn when a
// new Tag has no case.
void Server::dispatch(const epoll_event& event) {
  const std::uint64_t id = EventLoop::idOf(event);
  switch (EventLoop::tagOf(event)) {
    case Tag::Signals:
      onSignal();
      return;
    case Tag::Delay:
      onDelay();
      return;
    case Tag::Listener:
      connections_.acceptAll();
      return;
    case Tag::AcceptRetry:
      connections_.resumeAccepting();
      return;
    case Tag::RoomTimer:
      connections_.onRoomTimer();
      return;
    case Tag::Connection:
      connections_.onConnection(id, event.events);
      return;
    case Tag::WaitTimer:
      connections_.onWaitTimer(id);
      return;
    case Tag::Worker:
      workers_.onWorker();
      return;
    case Tag::PromptTimer:
      workers_.onPromptTimeout();
      return;
    case Tag::WorkerTimer:
      workers_.onWorkerTimeout();
      return;
    case Tag::StopTimer:
      workers_.onStopTimeout();
      return;
    case Tag::Children:
      workers_.onChildren();
      return;
    case Tag::Desktop:
      desktop_.hear();
      return;
  }
}

void Server::onSignal() {
  signalfd_siginfo info{};
  if (read(signals_.get(), &info, sizeof info) == sizeof info)
    log("ending on signal " + std::to_string(info.ssi_signo));
  // False means there is nothing to wait for, so the loop stops now. Otherwise it keeps running
  // while the session ends, and stopping() turns true through workers_.stopDue().
  if (!workers_.endSessionBeforeStop()) stopping_ = true;
}

void Server::onDelay() {
  // Reading clears the timer's readiness; left unread, the descriptor would wake the loop again at
  // once.
  std::uint64_t expirations = 0;
  (void)read(delay_.get(), &expirations, sizeof expirations);
  // The model goes first because it may post new notices through deliver(); the registry is pumped
  // after that.
  model_.delayExpired();
  registry_.pump();
}

void Server::reply(std::uint64_t connection, const ses::wire::Packet& packet) {
  connections_.reply(connection, packet);
}

bool Server::watchTimer(int fd, std::uint64_t connection) {
  return connections_.watchTimer(fd, connection);
}

// Turns the model's notice into the event daemons receive. The handle's place depends on the code:
// the two logon events carry it in EventData.Logon, the others in SCH. The authority source is
// added here from the worker program, as a Notice has no field for it. Fields not set stay zero.
void Server::deliver(const Notice& notice) {
  SESEVENT event{};
  event.ReqPID = notice.reqPid;
  event.ReqTID = notice.reqTid;
  event.Event = notice.code;
  event.EventStatus = notice.status;
  if (notice.code == SES_EVENT_LOGON_REQUEST || notice.code == SES_EVENT_LOGON_DONE) {
    event.EventData.Logon.CUHandle = notice.userHandle;
    event.EventData.Logon.AuthoritySource = workers_.program().authoritySource;
  } else {
    event.SCH.CUH = notice.userHandle;
  }
  registry_.post(event);
}

void Server::withdraw(ULONG code) { registry_.withdraw(code); }

// Returns without a verdict; that reaches the model in a later round of the loop, through
// workers_.
void Server::startCheck(const auth::Secret& user, const auth::Secret& password) {
  workers_.startCheck(user, password);
}

void Server::openSession() { workers_.openSession(); }

void Server::endSession() { workers_.endSession(); }

void Server::openWindow() { workers_.openWindow(); }

void Server::showSession(std::string_view user) { desktop_.showSession(user); }

void Server::tellDesktop(DesktopStatus status, unsigned delaySeconds) {
  desktop_.tell(status, delaySeconds);
}

// Fires once, because the interval stays zero: 5 gives a single wake-up after five seconds. Arming
// again replaces the earlier time. A value of 0 would disarm the timer instead of firing it, so a
// delay has to be at least 1.
void Server::armDelay(unsigned seconds) {
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  timerfd_settime(delay_.get(), 0, &when, nullptr);
}

void Server::cancelDelay() {
  const itimerspec off{};
  timerfd_settime(delay_.get(), 0, &off, nullptr);
}

// Does not stop the loop; run() returns later, when no daemons are left.
void Server::systemEnded() {
  registry_.endSystem();
  writeStatus("shutdown\n");
}

void Server::log(std::string_view line) { log_.write(line); }

// Does nothing without a status descriptor. The result is ignored, so a reader that has gone away
// does not affect the service; main() ignores SIGPIPE, which would otherwise end the process here.
void Server::writeStatus(std::string_view text) {
  if (statusFd_ < 0) return;
  (void)::write(statusFd_, text.data(), text.size());
}

}  // namespace sesd

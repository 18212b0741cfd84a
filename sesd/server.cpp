// Connection I/O. Sockets are non-blocking; a reply a peer does not take waits in a short outbox,
// and a peer that lets it fill up is dropped. A dead connection is closed by reap() after the
// wake-up that found it dead, so nothing still in hand refers to a closed one.
//
// Bounds: at most kMaxConnections. At the cap a newcomer waits (at most kMaxWaiting of them,
// accepted but not read) until an idle connection makes room (makeRoom()); the desktop's own
// requests never wait, another client's connection is closed for them (makeRoomForDesktop()).
// When accepting fails (out of descriptors), the listener leaves the epoll set for a moment
// instead of waking the loop again at once.
#include "sesd/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "logon_worker/login_records.h"
#include "platform/util/desktop_user.h"
#include "platform/util/packet_socket.h"
#include "platform/util/peer.h"

namespace sesd {

using ses::wire::Op;
using ses::wire::Packet;

namespace {

constexpr std::uint64_t kListenTag = 1;
constexpr std::uint64_t kSignalTag = 2;
constexpr std::uint64_t kDelayTag = 3;
constexpr std::uint64_t kWorkerTag = 4;
constexpr std::uint64_t kAcceptRetryTag = 5;
constexpr std::uint64_t kChildTag = 6;
constexpr std::uint64_t kWorkerTimerTag = 7;
constexpr std::uint64_t kStopTimerTag = 8;
constexpr std::uint64_t kDesktopTag = 9;
constexpr std::uint64_t kRoomTimerTag = 10;
// Connection tags are (id + 8) << 1, clear of the fixed tags above; their wait timers add 1.
constexpr std::uint64_t connectionTag(std::uint64_t id) { return (id + 8) << 1; }

// However an authority behaves, a logon is decided within this time.
constexpr time_t kWorkerSeconds = 30;
// Told to stop with a session open, the service gives the runner this long to end it (its own
// grace for the session's processes is shorter), then kills it and what it leaves.
constexpr time_t kStopSeconds = 5;

constexpr std::size_t kMaxOutbox = 8;
constexpr std::size_t kMaxConnections = 256;
// Clients accepted at the cap that wait for an idle connection to make room; more are refused.
constexpr std::size_t kMaxWaiting = 64;
// A connection that holds nothing and has sent nothing for this long may be closed for a new one.
constexpr auto kIdleAfter = std::chrono::seconds(10);
// How long the listener rests when accepting fails (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(250);

// Closes a client's socket so that the answer already sent reaches it. Unread packets left behind
// at close would make the peer's next receive fail with ECONNRESET before it sees that answer, so
// the peer is stopped from sending more (its send fails instead) and what it sent is discarded.
void closeAfterAnswer(util::UniqueFd& fd) {
  shutdown(fd.get(), SHUT_RD);
  std::array<std::uint8_t, 64> scrap;
  for (int i = 0; i < 256; ++i) {
    if (recv(fd.get(), scrap.data(), scrap.size(), MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
  }
  explicit_bzero(scrap.data(), scrap.size());
  fd.reset();
}

// A packet socket reads 0 bytes both at the peer's end and for an empty packet; only the first
// leaves the socket hung up.
bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  const int n = poll(&p, 1, 0);
  return n < 0 || (n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

}  // namespace

Server::Server(util::UniqueFd listener, WorkerProgram worker, Log& log, int statusFd,
               util::UniqueFd desktop)
    : listener_(std::move(listener)),
      workerProgram_(std::move(worker)),
      log_(log),
      statusFd_(statusFd),
      desktop_(std::move(desktop)),
      registry_(*this),
      model_(*this, static_cast<ULONG>(getpid()), static_cast<ULONG>(gettid())) {}

Server::~Server() {
  // Killed and reaped, then whatever they leave behind.
  if (worker_ && !checking_) {
    worker_->kill();
    closeRecordsLeft();
  }
  worker_.reset();
  leaving_.clear();
  endLeftovers({}, true);
}

bool Server::watch(int fd, std::uint64_t tag, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

int Server::run() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  signals_.reset(signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  delay_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  // Blocked before the first worker is started, so none of their ends is missed.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  children_.reset(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
  workerTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  stopTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  acceptRetry_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  roomTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!epoll_ || !signals_ || !delay_ || !acceptRetry_ || !roomTimer_ || !children_ ||
      !workerTimer_ || !stopTimer_ || !watch(stopTimer_.get(), kStopTimerTag, EPOLLIN) ||
      !watch(roomTimer_.get(), kRoomTimerTag, EPOLLIN) ||
      (desktop_ && !watch(desktop_.get(), kDesktopTag, EPOLLIN)) ||
      !watch(acceptRetry_.get(), kAcceptRetryTag, EPOLLIN) ||
      !watch(listener_.get(), kListenTag, EPOLLIN) || !watch(signals_.get(), kSignalTag, EPOLLIN) ||
      !watch(delay_.get(), kDelayTag, EPOLLIN) || !watch(children_.get(), kChildTag, EPOLLIN) ||
      !watch(workerTimer_.get(), kWorkerTimerTag, EPOLLIN)) {
    log(std::string("cannot set up the event loop: ") + strerror(errno));
    return 1;
  }
  // Looked up once: a user made later is not trusted by this run.
  desktopUid_ = util::desktopUserUid();
  if (desktopUid_) log(std::string("the desktop user ") + util::kDesktopUser + " may connect too");
  if (geteuid() != 0) {
    log("running as an ordinary user (uid " + std::to_string(geteuid()) +
        "): every account opens this user's own shell, with no change of identity, no PAM "
        "session and no login records");
  }
  log("serving; authority " +
      std::string(workerProgram_.authoritySource == auth::kSourcePam ? "PAM" : "file"));
  model_.begin();
  writeStatus("ready\n");

  std::array<epoll_event, 32> events;
  while (!stopping_) {
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log(std::string("event loop failed: ") + strerror(errno));
      return 1;
    }
    for (int i = 0; i < n && !stopping_; ++i) dispatch(events[i].data.u64, events[i].events);
    reap();
    if (registry_.ended() && !registry_.daemonsLeft()) stopping_ = true;
  }
  return 0;
}

void Server::dispatch(std::uint64_t tag, std::uint32_t events) {
  switch (tag) {
    case kListenTag:
      acceptAll();
      return;
    case kSignalTag:
      onSignal();
      return;
    case kDelayTag:
      onDelay();
      return;
    case kWorkerTag:
      onWorker();
      return;
    case kWorkerTimerTag:
      onWorkerTimeout();
      return;
    case kStopTimerTag:
      onStopTimeout();
      return;
    case kChildTag:
      onChild();
      return;
    case kAcceptRetryTag:
      resumeAccepting();
      return;
    case kDesktopTag:
      onDesktop();
      return;
    case kRoomTimerTag: {
      std::uint64_t expirations = 0;
      (void)read(roomTimer_.get(), &expirations, sizeof expirations);
      serveWaiting();
      registry_.pump();
      return;
    }
    default:
      break;
  }
  Connection* conn = find((tag >> 1) - 8);
  if (conn == nullptr || conn->dead) return;
  if (tag & 1) {
    registry_.waitTimerFired(conn->id);
  } else {
    if (events & EPOLLOUT) flush(*conn);
    if (!conn->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(*conn);
  }
  registry_.pump();
}

Server::Connection* Server::find(std::uint64_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Server::acceptAll() {
  // A greeting not read yet must not leave the desktop's first request judged as anyone's.
  onDesktop();
  for (;;) {
    util::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (or memory) the listener stays readable: retrying at once would spin.
      if (!acceptFailing_) log(std::string("cannot accept clients for now: ") + strerror(errno));
      acceptFailing_ = true;
      pauseAccepting(kAcceptRetry);
      return;
    }
    if (acceptFailing_) log("accepting clients again");
    acceptFailing_ = false;
    ucred peer{};
    if (!util::peerCredentials(fd.get(), peer) ||
        !(util::isTrustedUid(peer.uid) || peer.uid == desktopUid_)) {
      refuse(fd, SES_RC_NOT_PERMITTED,
             "refused a client of uid " + std::to_string(peer.uid) + " (pid " +
                 std::to_string(peer.pid) + ")");
      continue;
    }
    if (liveConnections() < kMaxConnections && waiting_.empty()) {
      admit(std::move(fd), peer);
    } else if (isDesktop(peer.pid)) {
      makeRoomForDesktop();
      admit(std::move(fd), peer);
    } else if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back({std::move(fd), peer});
      serveWaiting();
    } else {
      refuse(
          fd, SES_RC_NOT_REACHABLE,
          "too many clients wait for room; refused a new one of pid " + std::to_string(peer.pid));
    }
  }
}

void Server::admit(util::UniqueFd fd, const ucred& peer) {
  auto conn = std::make_unique<Connection>();
  conn->id = nextConnection_++;
  conn->uid = peer.uid;
  conn->pid = peer.pid;
  conn->fd = std::move(fd);
  conn->heard = Clock::now();
  if (!watch(conn->fd.get(), connectionTag(conn->id), EPOLLIN)) {
    log(std::string("cannot watch a client: ") + strerror(errno));
    return;
  }
  connections_.emplace(conn->id, std::move(conn));
}

// Clients that came while the service was full, in the order they came, as room comes free.
void Server::serveWaiting() {
  while (!waiting_.empty()) {
    if (liveConnections() >= kMaxConnections) {
      const Room room = makeRoom();
      if (room == Room::Later) return;  // the room timer comes back
      if (room == Room::Never) {
        for (Waiting& w : waiting_)
          refuse(w.fd, SES_RC_NOT_REACHABLE,
                 "too many busy clients; refused a new one of pid " + std::to_string(w.peer.pid));
        waiting_.clear();
        return;
      }
    }
    admit(std::move(waiting_.front().fd), waiting_.front().peer);
    waiting_.pop_front();
  }
}

void Server::refuse(util::UniqueFd& fd, APIRET rc, const std::string& why) {
  const Packet refusal = ses::wire::encodeReply(Op::None, rc);
  (void)util::sendPacket(fd.get(), refusal.bytes(), -1, MSG_DONTWAIT);
  log(why);
  closeAfterAnswer(fd);
}

std::size_t Server::liveConnections() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& c) { return !c.second->dead; }));
}

// At the cap, the connection heard from longest ago among those that hold nothing (no daemon,
// no unanswered notify, no reply still to send) makes room once it has been idle for
// kIdleAfter; until then the newcomers wait (Later, with the room timer set). Only if every
// connection holds something is there no room to wait for (Never). The desktop's own
// connections are never closed for another client.
Server::Room Server::makeRoom() {
  Connection* oldest = nullptr;
  for (auto& [id, conn] : connections_) {
    if (conn->dead || !conn->outbox.empty() || registry_.holds(id) || isDesktop(conn->pid))
      continue;
    if (oldest == nullptr || conn->heard < oldest->heard) oldest = conn.get();
  }
  if (oldest == nullptr) return Room::Never;
  const auto idleFor = Clock::now() - oldest->heard;
  if (idleFor < kIdleAfter) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleAfter - idleFor) +
                      std::chrono::milliseconds(1);
    itimerspec when{};
    when.it_value.tv_sec = wait.count() / 1000;
    when.it_value.tv_nsec = (wait.count() % 1000) * 1000000L;
    timerfd_settime(roomTimer_.get(), 0, &when, nullptr);
    return Room::Later;
  }
  log("closed the idle client of pid " + std::to_string(oldest->pid) + " to make room");
  oldest->dead = true;
  return Room::Made;
}

// The desktop's requests (a log-off, a shutdown) always get in: at the cap, the connection of
// another client that holds least is closed, and of those the one heard from longest ago.
void Server::makeRoomForDesktop() {
  Connection* chosen = nullptr;
  bool chosenHolds = true;
  for (auto& [id, conn] : connections_) {
    if (conn->dead || isDesktop(conn->pid)) continue;
    const bool holds = !conn->outbox.empty() || registry_.holds(id);
    if (chosen == nullptr || (chosenHolds && !holds) ||
        (holds == chosenHolds && conn->heard < chosen->heard)) {
      chosen = conn.get();
      chosenHolds = holds;
    }
  }
  if (chosen == nullptr) return;  // all of them the desktop's: it goes beyond the cap
  log("closed the client of pid " + std::to_string(chosen->pid) + " to make room for the desktop");
  chosen->dead = true;
}

void Server::onDesktop() {
  if (!desktop_ || desktopHeard_) return;
  for (;;) {
    ses::desktop::Message request;
    switch (ses::desktop::receiveRequest(desktop_.get(), request)) {
      case ses::desktop::Received::Message:
        onDesktopRequest(request);
        break;
      case ses::desktop::Received::Malformed:
        log("the desktop sent something that is not a request; ignored");
        break;
      case ses::desktop::Received::Nothing:
        return;
      case ses::desktop::Received::Closed:
        // Gone, or never there: nothing more to hear, and a hung-up channel must not wake the loop.
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, desktop_.get(), nullptr);
        desktopHeard_ = true;
        return;
    }
  }
}

void Server::onDesktopRequest(const ses::desktop::Message& request) {
  switch (request.kind) {
    case ses::desktop::Kind::Greeting:
      if (desktopPid_ != request.sender)
        log("the desktop is pid " + std::to_string(request.sender));
      desktopPid_ = request.sender;
      return;
    default:
      return;  // the channel's decoder lets only requests through
  }
}

// The listener leaves the epoll set until the retry timer fires, or until a connection closes.
void Server::pauseAccepting(std::chrono::milliseconds wait) {
  if (accepting_ && epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr) == 0)
    accepting_ = false;
  itimerspec when{};
  when.it_value.tv_sec = wait.count() / 1000;
  when.it_value.tv_nsec = (wait.count() % 1000) * 1000000L;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  timerfd_settime(acceptRetry_.get(), 0, &when, nullptr);
}

void Server::resumeAccepting() {
  std::uint64_t expirations = 0;
  (void)read(acceptRetry_.get(), &expirations, sizeof expirations);
  const itimerspec off{};
  timerfd_settime(acceptRetry_.get(), 0, &off, nullptr);
  if (!accepting_ && watch(listener_.get(), kListenTag, EPOLLIN)) accepting_ = true;
}

// One packet per wake-up: the loop is level-triggered, so more packets bring it back, and no
// extra recv is spent learning that the socket is empty.
void Server::readFrom(Connection& conn) {
  Packet packet;
  const auto buffer = packet.buffer();
  std::size_t size = 0;
  util::UniqueFd passed;  // no request carries one; closed with this
  const util::PacketReceived got =
      util::receivePacket(conn.fd.get(), buffer, size, passed, MSG_DONTWAIT);
  if (got == util::PacketReceived::Nothing) return;
  if (got == util::PacketReceived::Closed) {
    if (peerHungUp(conn.fd.get())) {
      conn.dead = true;  // closed by the peer (or broken)
    } else {
      send(conn, ses::wire::encodeReply(Op::None, SES_RC_MALFORMED));
      drop(conn, "sent an empty packet");
    }
    return;
  }
  conn.heard = Clock::now();
  // A packet cut to the buffer is answered with the op its start names, if any.
  const bool cut = got == util::PacketReceived::Malformed;
  auto decoded = ses::wire::decodeRequest(cut ? buffer : buffer.first(size));
  if (cut) decoded.error = SES_RC_MALFORMED;
  if (!decoded) {
    send(conn, ses::wire::encodeReply(decoded.value.op, SES_RC_MALFORMED));
    drop(conn, "sent a malformed request");
  } else {
    handle(conn, decoded.value);
  }
  ses::wire::wipe(decoded.value);
}

void Server::handle(Connection& conn, const ses::wire::Request& request) {
  switch (request.op) {
    case Op::Register:
      registry_.registerDaemon(conn.id, conn.pid, request.arg);
      break;
    case Op::Wait:
      registry_.wait(conn.id, request);
      break;
    case Op::Return:
      if (registry_.handBack(conn.id, request.event)) model_.returned(request.event);
      break;
    case Op::Start:
      send(conn, ses::wire::encodeReply(
                     Op::Start, model_.start(request.start.Event, static_cast<ULONG>(conn.pid))));
      break;
    case Op::Notify:
      registry_.notify(conn.id, conn.pid, request.arg);
      break;
    case Op::None:
      break;
  }
}

void Server::onSignal() {
  signalfd_siginfo info{};
  if (read(signals_.get(), &info, sizeof info) == sizeof info)
    log("ending on signal " + std::to_string(info.ssi_signo));
  // A session still running ends the way a log-off ends it, within a bound; a second signal
  // does not wait for it.
  if (!worker_ || checking_ || stopAfterSession_) {
    stopping_ = true;
    return;
  }
  stopAfterSession_ = true;
  log("ending the session of " + quoted(model_.user()) + " first");
  (void)worker_->order(ses::worker::Kind::End);
  itimerspec when{};
  when.it_value.tv_sec = kStopSeconds;
  timerfd_settime(stopTimer_.get(), 0, &when, nullptr);
}

void Server::onStopTimeout() {
  std::uint64_t expirations = 0;
  (void)read(stopTimer_.get(), &expirations, sizeof expirations);
  // The destructor kills the runner and ends whatever of the session it leaves.
  log("the session did not end within " + std::to_string(kStopSeconds) + " s; ending it");
  stopping_ = true;
}

void Server::onDelay() {
  std::uint64_t expirations = 0;
  (void)read(delay_.get(), &expirations, sizeof expirations);
  model_.delayExpired();
  registry_.pump();
}

// One packet per wake-up, as for the clients. Notes may come at any time (PAM's messages come
// during the check); the answer only while checking; the session's reports only after it.
void Server::onWorker() {
  if (!worker_) return;
  using What = LogonWorker::Heard::What;
  LogonWorker::Heard heard = worker_->hear();
  const bool notes = heard.what == What::Report && (heard.report.kind == ses::worker::Kind::Note ||
                                                    heard.report.kind == ses::worker::Kind::Notice);
  if (checking_) {
    if (heard.what == What::Answer) {
      finishCheck(heard.answer);
    } else if (notes) {
      onReport(heard.report);
    } else if (heard.what == What::Closed) {
      finishCheck(
          {auth::Outcome::TemporaryFailure, "the logon worker ended without an answer", {}});
    } else if (heard.what != What::Nothing) {
      finishCheck({auth::Outcome::TemporaryFailure,
                   "the logon worker gave an answer that does not decode",
                   {}});
    }
    return;
  }
  switch (heard.what) {
    case What::Nothing:
      return;
    case What::Report:
      onReport(heard.report);
      break;
    case What::Answer:
    case What::Malformed:
      log("the runner of " + quoted(model_.user()) + " sent a message out of place; ignored");
      break;
    case What::Closed:
      closeSessionIfGone();
      break;
  }
  registry_.pump();
}

void Server::onReport(ses::worker::Report& report) {
  using Kind = ses::worker::Kind;
  switch (report.kind) {
    case Kind::Note:
      log(quoted(model_.user()) + ": " + report.text);
      return;
    case Kind::Notice: {
      log(quoted(model_.user()) + ": " + report.text);
      // What a module says to the person (a password about to expire) is shown to them too.
      ses::desktop::Message notice;
      notice.kind = ses::desktop::Kind::Notice;
      notice.text = report.text.substr(0, ses::desktop::kMaxText);
      if (!notice.text.empty()) tellDesktop(std::move(notice));
      return;
    }
    case Kind::Started:
      recordedLine_ = report.text;
      pty_ = std::move(report.pty);
      model_.sessionStarted();
      // The desktop has its own copy now, or the session is ending unseen. Without a desktop the
      // session still lasts until its log-off: its terminal is held here, since a pty whose
      // master closes hangs up its shell.
      if (desktop_) pty_.reset();
      return;
    case Kind::StartFailed:
      model_.sessionStartFailed(report.text);
      return;
    case Kind::Ended:
      model_.sessionEndedByItself(report.text);
      return;
    case Kind::Check:
    case Kind::Answer:
    case Kind::Open:
    case Kind::End:
      return;  // no report: decodeReport never yields them
  }
}

void Server::closeSessionIfGone() {
  if (!worker_ || checking_ || !worker_->gone()) return;
  log("the runner of " + quoted(model_.user()) + " ended (" + worker_->howItEnded() + ")");
  closeRecordsLeft();
  worker_.reset();
  pty_.reset();
  // A runner that was killed leaves the session's processes to the service, its subreaper.
  std::vector<pid_t> others;
  for (const auto& w : leaving_) others.push_back(w->pid());
  endLeftovers(others, true);
  if (stopAfterSession_) {
    stopping_ = true;
    return;
  }
  model_.sessionClosed();
  registry_.pump();
}

void Server::closeRecordsLeft() {
  const std::string line = std::exchange(recordedLine_, {});
  if (line.empty() || !worker_ || worker_->exitedByItself()) return;
  worker::LoginRecords(workerProgram_.utmp, workerProgram_.wtmp).closeLeft(line);
  log("closed the login records of " + line + " that the runner left open");
}

void Server::onWorkerTimeout() {
  std::uint64_t expirations = 0;
  (void)read(workerTimer_.get(), &expirations, sizeof expirations);
  if (!worker_ || !checking_) return;
  worker_->kill();
  finishCheck({auth::Outcome::TemporaryFailure,
               "no answer within " + std::to_string(kWorkerSeconds) + " s; the check was ended",
               {}});
}

void Server::onChild() {
  signalfd_siginfo info{};
  while (read(children_.get(), &info, sizeof info) == sizeof info) {
  }
  std::erase_if(leaving_, [](const std::unique_ptr<LogonWorker>& w) { return w->reap(); });
  // A checking worker's end shows on its socket; a runner's once its socket has closed as well.
  if (worker_ && !checking_ && worker_->reap()) closeSessionIfGone();
  std::vector<pid_t> workers;
  if (worker_) workers.push_back(worker_->pid());
  for (const auto& w : leaving_) workers.push_back(w->pid());
  endLeftovers(workers, false);
}

void Server::finishCheck(const ses::worker::Answer& answer, bool counts) {
  checking_ = false;
  const itimerspec off{};
  timerfd_settime(workerTimer_.get(), 0, &off, nullptr);
  std::string line =
      "logon of " + quoted(model_.user()) + ": " + std::string(auth::outcomeName(answer.outcome));
  if (!answer.why.empty()) line += " (" + answer.why + ")";
  log(line);
  const bool accepted = answer.outcome == auth::Outcome::Accepted;
  // A reason that gives nothing away reaches the person's status line before the refusal.
  if (!accepted && !answer.shown.empty()) {
    ses::desktop::Message notice;
    notice.kind = ses::desktop::Kind::Notice;
    notice.text = answer.shown.substr(0, ses::desktop::kMaxText);
    tellDesktop(std::move(notice));
  }
  model_.checkDone(accepted, counts);
  // An accepted worker stays for as long as the logon lasts: it runs the person's session.
  if (!accepted || !model_.loggedOn() || !worker_) retireWorker();
  registry_.pump();
}

void Server::retireWorker() {
  if (!worker_) return;
  if (checking_) worker_->kill();
  checking_ = false;
  worker_->release();
  if (!worker_->reap()) leaving_.push_back(std::move(worker_));
  worker_.reset();
}

void Server::send(Connection& conn, const Packet& packet) {
  if (conn.dead) return;
  if (conn.outbox.empty()) {
    if (util::sendPacket(conn.fd.get(), packet.bytes(), -1, MSG_DONTWAIT)) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      conn.dead = true;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = connectionTag(conn.id);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &ev);
  }
  if (conn.outbox.size() >= kMaxOutbox) {
    drop(conn, "does not read its replies");
    return;
  }
  conn.outbox.push_back(packet);
}

void Server::flush(Connection& conn) {
  while (!conn.outbox.empty()) {
    const Packet& packet = conn.outbox.front();
    if (!util::sendPacket(conn.fd.get(), packet.bytes(), -1, MSG_DONTWAIT)) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) conn.dead = true;
      return;
    }
    conn.outbox.pop_front();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = connectionTag(conn.id);
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &ev);
}

void Server::drop(Connection& conn, std::string_view why) {
  log("dropped the client of pid " + std::to_string(conn.pid) + ": it " + std::string(why));
  conn.dead = true;
}

void Server::reap() {
  for (;;) {
    bool closed = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& conn = *it->second;
      if (!conn.dead) {
        ++it;
        continue;
      }
      registry_.forget(conn.id);
      closeAfterAnswer(conn.fd);
      it = connections_.erase(it);
      closed = true;
    }
    if (!closed) return;
    if (!accepting_) resumeAccepting();  // a descriptor came free
    // Room came free; making more may close another connection, which the next round closes.
    serveWaiting();
  }
}

void Server::reply(std::uint64_t connection, const Packet& packet) {
  if (Connection* conn = find(connection); conn != nullptr) send(*conn, packet);
}

bool Server::watchTimer(int fd, std::uint64_t connection) {
  return watch(fd, connectionTag(connection) | 1, EPOLLIN);
}

void Server::deliver(const Notice& notice) {
  SESEVENT event{};
  event.ReqPID = notice.reqPid;
  event.ReqTID = notice.reqTid;
  event.Event = notice.code;
  event.EventStatus = notice.status;
  if (notice.code == SES_EVENT_LOGON_REQUEST || notice.code == SES_EVENT_LOGON_DONE) {
    event.EventData.Logon.CUHandle = notice.userHandle;
    event.EventData.Logon.AuthoritySource = workerProgram_.authoritySource;
  } else {
    event.SCH.CUH = notice.userHandle;
  }
  registry_.post(event);
}

void Server::withdraw(ULONG code) { registry_.withdraw(code); }

void Server::startCheck(const auth::Secret& user, const auth::Secret& password) {
  retireWorker();
  std::string error;
  worker_ = LogonWorker::start(workerProgram_, user, password, error);
  if (worker_ && !watch(worker_->socket(), kWorkerTag, EPOLLIN)) {
    error = std::string("cannot watch the logon worker: ") + strerror(errno);
    worker_.reset();
  }
  if (!worker_) {
    // Out of descriptors or processes: nothing was checked, so it is no refusal to count.
    finishCheck({auth::Outcome::TemporaryFailure, error, {}}, false);
    return;
  }
  checking_ = true;
  itimerspec when{};
  when.it_value.tv_sec = kWorkerSeconds;
  timerfd_settime(workerTimer_.get(), 0, &when, nullptr);
}

void Server::openSession() {
  if (worker_ && !worker_->order(ses::worker::Kind::Open))
    log(std::string("cannot tell the runner to start the session: ") + strerror(errno));
  // A runner that cannot hear it has gone, which its socket shows.
}

void Server::endSession() {
  if (worker_) (void)worker_->order(ses::worker::Kind::End);
}

void Server::showSession(std::string_view user) {
  if (!desktop_) return;
  ses::desktop::Message message;
  message.kind = ses::desktop::Kind::SessionOpened;
  message.user = std::string(user);
  message.pty = std::move(pty_);
  tellDesktop(std::move(message));
}

void Server::tellDesktop(DesktopStatus status, unsigned delaySeconds) {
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
  tellDesktop(std::move(message));
}

void Server::tellDesktop(ses::desktop::Message message) {
  if (!desktop_) return;
  if (!ses::desktop::send(desktop_.get(), message))
    log(std::string("cannot tell the desktop: ") + strerror(errno));
}

void Server::armDelay(unsigned seconds) {
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  timerfd_settime(delay_.get(), 0, &when, nullptr);
}

void Server::cancelDelay() {
  const itimerspec off{};
  timerfd_settime(delay_.get(), 0, &off, nullptr);
}

void Server::systemEnded() {
  registry_.endSystem();
  writeStatus("shutdown\n");
}

void Server::log(std::string_view line) { log_.write(line); }

void Server::writeStatus(std::string_view text) {
  if (statusFd_ < 0) return;
  (void)::write(statusFd_, text.data(), text.size());
}

}  // namespace sesd

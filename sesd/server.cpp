// The event loop and the protocol's checks. Sockets are non-blocking; a reply a peer does not take
// waits in a short outbox, and a peer that lets it fill up is dropped. Requests only queue events;
// pump() hands them to waiting daemons once the request has been answered, so a start is answered
// before its notices go out.
#include "sesd/server.h"

#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace sesd {

using ses::wire::Op;
using ses::wire::Packet;

namespace {

constexpr std::uint64_t kListenTag = 1;
constexpr std::uint64_t kSignalTag = 2;
constexpr std::uint64_t kDelayTag = 3;
constexpr std::uint64_t kCheckTag = 4;
// Connection tags are id << 1; their wait timers add 1.
constexpr std::uint64_t connectionTag(std::uint64_t id) { return (id + 8) << 1; }

constexpr std::size_t kMaxOutbox = 8;
constexpr std::size_t kMaxConnections = 256;

constexpr ULONG kSupportedEvents = SES_DAEMON_EVENTS;
constexpr std::array<ULONG, 4> kNumbers = {SES_EVENTNUM_LOGON, SES_EVENTNUM_LOGOFF,
                                           SES_EVENTNUM_SHUTDOWN, SES_EVENTNUM_NOTIFY};

ULONG numberOf(ULONG code) { return code & ~(0x20000000UL | 0x40000000UL | 0x08000000UL); }

int slotOf(ULONG number) {
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if (kNumbers[i] == number) return static_cast<int>(i);
  }
  return -1;
}

bool isLogonCode(ULONG code) {
  return code == SES_EVENT_LOGON_REQUEST || code == SES_EVENT_LOGON_DONE;
}

// The fields a daemon hands back as delivered.
bool handedBackIntact(const SESEVENT& sent, const SESEVENT& back) {
  if (back.ReqPID != sent.ReqPID || back.ReqTID != sent.ReqTID || back.EventID != sent.EventID ||
      back.Event != sent.Event || memcmp(&back.SCH, &sent.SCH, sizeof sent.SCH) != 0)
    return false;
  if (!isLogonCode(sent.Event)) return true;
  return back.EventData.Logon.CUHandle == sent.EventData.Logon.CUHandle &&
         back.EventData.Logon.AuthoritySource == sent.EventData.Logon.AuthoritySource;
}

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

std::string hex(ULONG value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

Server::Server(util::UniqueFd listener, auth::Authority& authority, const Log& log, int statusFd)
    : listener_(std::move(listener)),
      authority_(authority),
      log_(log),
      statusFd_(statusFd),
      checker_(authority),
      model_(*this, static_cast<ULONG>(getpid()), static_cast<ULONG>(gettid())) {}

Server::~Server() = default;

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
  if (!epoll_ || !signals_ || !delay_ || !checker_.ok() ||
      !watch(listener_.get(), kListenTag, EPOLLIN) || !watch(signals_.get(), kSignalTag, EPOLLIN) ||
      !watch(delay_.get(), kDelayTag, EPOLLIN) || !watch(checker_.fd(), kCheckTag, EPOLLIN)) {
    log(std::string("cannot set up the event loop: ") + strerror(errno));
    return 1;
  }
  log("serving; authority " +
      std::string(authority_.source() == auth::kSourcePam ? "PAM" : "file"));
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
    if (ended_ && !daemonsLeft()) stopping_ = true;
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
    case kCheckTag:
      onChecked();
      return;
    default:
      break;
  }
  Connection* conn = find((tag >> 1) - 8);
  if (conn == nullptr || conn->dead) return;
  if (tag & 1) {
    onWaitTimer(*conn);
  } else {
    if (events & EPOLLOUT) flush(*conn);
    if (!conn->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(*conn);
  }
  pump();
}

Server::Connection* Server::find(std::uint64_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Server::acceptAll() {
  for (;;) {
    util::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        log(std::string("accept failed: ") + strerror(errno));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (!known || (peer.uid != geteuid() && peer.uid != 0)) {
      const Packet refusal = ses::wire::encodeReply(Op::None, SES_RC_NOT_PERMITTED);
      (void)::send(fd.get(), refusal.bytes().data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      log("refused a client of uid " + std::to_string(peer.uid) + " (pid " +
          std::to_string(peer.pid) + ")");
      closeAfterAnswer(fd);
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      log("too many clients; closed a new one of pid " + std::to_string(peer.pid));
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->id = nextConnection_++;
    conn->uid = peer.uid;
    conn->pid = peer.pid;
    conn->fd = std::move(fd);
    if (!watch(conn->fd.get(), connectionTag(conn->id), EPOLLIN)) {
      log(std::string("cannot watch a client: ") + strerror(errno));
      continue;
    }
    connections_.emplace(conn->id, std::move(conn));
  }
}

// One packet per wake-up: the loop is level-triggered, so more packets bring it back, and no
// extra recv is spent learning that the socket is empty.
void Server::readFrom(Connection& conn) {
  Packet packet;
  const auto buffer = packet.buffer();
  ssize_t n;
  do {
    n = recv(conn.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    conn.dead = true;  // closed by the peer (or broken)
    return;
  }
  auto decoded =
      ses::wire::decodeRequest(buffer.first(std::min(static_cast<std::size_t>(n), buffer.size())));
  if (static_cast<std::size_t>(n) > buffer.size()) decoded.error = SES_RC_MALFORMED;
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
      onRegister(conn, request.arg);
      break;
    case Op::Wait:
      onWait(conn, request);
      break;
    case Op::Return:
      onReturn(conn, request.event);
      break;
    case Op::Start:
      send(conn, ses::wire::encodeReply(
                     Op::Start, model_.start(request.start.Event, static_cast<ULONG>(conn.pid))));
      break;
    case Op::Notify:
      onNotify(conn, request.arg);
      break;
    case Op::None:
      break;
  }
}

void Server::onRegister(Connection& conn, ULONG eventList) {
  if (eventList == 0 || (eventList & ~kSupportedEvents) != 0) {
    send(conn, ses::wire::encodeReply(Op::Register, SES_RC_NOT_SUPPORTED));
    return;
  }
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if ((eventList & kNumbers[i]) && servedBy_[i] != 0) {
      send(conn, ses::wire::encodeReply(Op::Register, SES_RC_ALREADY_SERVED));
      return;
    }
  }
  if (conn.daemonId == 0) conn.daemonId = nextDaemonId_++;
  conn.events |= eventList;
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if (eventList & kNumbers[i]) servedBy_[i] = conn.id;
  }
  // Events that waited for a daemon of these numbers join its queue in the order they arose.
  std::deque<Delivery> waiting;
  for (Delivery& d : unserved_) {
    if (eventList & numberOf(d.event.Event)) {
      conn.queue.push_back(d);
    } else {
      waiting.push_back(d);
    }
  }
  unserved_.swap(waiting);
  const auto firstUndelivered = std::find_if(conn.queue.begin(), conn.queue.end(),
                                             [](const Delivery& d) { return !d.delivered; });
  std::stable_sort(firstUndelivered, conn.queue.end(), [](const Delivery& a, const Delivery& b) {
    return a.event.EventID < b.event.EventID;
  });
  log("daemon " + std::to_string(conn.daemonId) + " of pid " + std::to_string(conn.pid) +
      " registered for " + hex(eventList));
  send(conn, ses::wire::encodeRegisterReply(conn.daemonId));
}

void Server::onWait(Connection& conn, const ses::wire::Request& request) {
  if (conn.daemonId == 0 || request.event.DaemonID != conn.daemonId) {
    send(conn, ses::wire::encodeReply(Op::Wait, SES_RC_UNKNOWN_DAEMON));
    return;
  }
  if (conn.waiting) send(conn, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
  conn.waiting = true;
  if (!conn.queue.empty()) return;  // pump() delivers it (again, if it was outstanding)
  const ULONG timeout = request.arg;
  if (timeout == SES_WAIT_FOREVER) return;
  if (timeout == 0) {
    conn.waiting = false;
    send(conn, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
    return;
  }
  if (!conn.waitTimer) {
    conn.waitTimer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!conn.waitTimer || !watch(conn.waitTimer.get(), connectionTag(conn.id) | 1, EPOLLIN)) {
      conn.waitTimer.reset();
      conn.waiting = false;
      send(conn, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
      return;
    }
  }
  itimerspec when{};
  when.it_value.tv_sec = timeout / 1000;
  when.it_value.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
  timerfd_settime(conn.waitTimer.get(), 0, &when, nullptr);
}

void Server::onWaitTimer(Connection& conn) {
  std::uint64_t expirations = 0;
  (void)read(conn.waitTimer.get(), &expirations, sizeof expirations);
  if (!conn.waiting || !conn.queue.empty()) return;
  conn.waiting = false;
  send(conn, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
}

void Server::onReturn(Connection& conn, const SESEVENT& event) {
  if (conn.daemonId == 0 || event.DaemonID != conn.daemonId) {
    send(conn, ses::wire::encodeReply(Op::Return, SES_RC_UNKNOWN_DAEMON));
    return;
  }
  if (conn.queue.empty() || !conn.queue.front().delivered ||
      !handedBackIntact(conn.queue.front().event, event)) {
    send(conn, ses::wire::encodeReply(Op::Return, SES_RC_NO_EVENT));
    return;
  }
  const std::uint64_t notifier = conn.queue.front().notifier;
  conn.queue.pop_front();
  // The notifier first: it waits for this answer, while the daemon only goes on to its next wait.
  if (event.Event == SES_EVENT_NOTIFY) {
    if (Connection* waiter = find(notifier); waiter != nullptr && !waiter->dead)
      send(*waiter, ses::wire::encodeReply(Op::Notify, SES_RC_OK));
  }
  send(conn, ses::wire::encodeReply(Op::Return, event.EventStatus == SES_RC_RETURNED_FAILED
                                                    ? SES_RC_RETURNED_FAILED
                                                    : SES_RC_OK));
  if (event.Event != SES_EVENT_NOTIFY) model_.returned(event);
}

void Server::onNotify(Connection& conn, ULONG event) {
  if (event != SES_EVENT_NOTIFY) {
    send(conn, ses::wire::encodeReply(Op::Notify, SES_RC_NOT_SUPPORTED));
    return;
  }
  if (ended_) {
    send(conn, ses::wire::encodeReply(Op::Notify, SES_RC_NOTHING_TO_START));
    return;
  }
  Delivery delivery;
  delivery.event.ReqPID = static_cast<ULONG>(conn.pid);
  delivery.event.EventID = ++eventCounter_;
  delivery.event.Event = SES_EVENT_NOTIFY;
  delivery.notifier = conn.id;
  route(delivery);
}

void Server::onSignal() {
  signalfd_siginfo info{};
  if (read(signals_.get(), &info, sizeof info) == sizeof info)
    log("ending on signal " + std::to_string(info.ssi_signo));
  stopping_ = true;
}

void Server::onDelay() {
  std::uint64_t expirations = 0;
  (void)read(delay_.get(), &expirations, sizeof expirations);
  model_.delayExpired();
  pump();
}

void Server::onChecked() {
  while (auto result = checker_.take()) {
    std::string line =
        "logon of '" + model_.user() + "': " + std::string(auth::outcomeName(result->outcome));
    if (!result->why.empty()) line += " (" + result->why + ")";
    log(line);
    model_.checkDone(result->outcome == auth::Outcome::Accepted);
  }
  pump();
}

void Server::send(Connection& conn, const Packet& packet) {
  if (conn.dead) return;
  if (conn.outbox.empty()) {
    const ssize_t n =
        ::send(conn.fd.get(), packet.bytes().data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(packet.size())) return;
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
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
    const ssize_t n =
        ::send(conn.fd.get(), packet.bytes().data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n != static_cast<ssize_t>(packet.size())) {
      conn.dead = true;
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
  bool daemonGone = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& conn = *it->second;
    if (!conn.dead) {
      ++it;
      continue;
    }
    if (conn.daemonId != 0) {
      daemonGone = true;
      for (std::size_t i = 0; i < kNumbers.size(); ++i) {
        if (servedBy_[i] == conn.id) servedBy_[i] = 0;
      }
      log("daemon " + std::to_string(conn.daemonId) + " of pid " + std::to_string(conn.pid) +
          " went away");
      // Its events wait for the next daemon, delivered afresh.
      if (!ended_) {
        for (Delivery& d : conn.queue) {
          d.delivered = false;
          unserved_.push_back(d);
        }
      }
    }
    closeAfterAnswer(conn.fd);
    it = connections_.erase(it);  // closes the wait timer
  }
  if (daemonGone) {
    std::stable_sort(unserved_.begin(), unserved_.end(), [](const Delivery& a, const Delivery& b) {
      return a.event.EventID < b.event.EventID;
    });
  }
}

void Server::deliver(const Notice& notice) {
  if (ended_) return;
  Delivery delivery;
  SESEVENT& event = delivery.event;
  event.ReqPID = notice.reqPid;
  event.ReqTID = notice.reqTid;
  event.EventID = ++eventCounter_;
  event.Event = notice.code;
  event.EventStatus = notice.status;
  if (isLogonCode(notice.code)) {
    event.EventData.Logon.CUHandle = notice.userHandle;
    event.EventData.Logon.AuthoritySource = authority_.source();
  } else {
    event.SCH.CUH = notice.userHandle;
  }
  route(delivery);
}

void Server::route(Delivery delivery) {
  const int slot = slotOf(numberOf(delivery.event.Event));
  Connection* daemon = slot < 0 ? nullptr : find(servedBy_[static_cast<std::size_t>(slot)]);
  if (daemon != nullptr && !daemon->dead) {
    daemon->queue.push_back(delivery);
  } else {
    unserved_.push_back(delivery);
  }
}

void Server::withdraw(ULONG code) {
  auto undeliveredWith = [code](const Delivery& d) {
    return !d.delivered && d.event.Event == code;
  };
  std::erase_if(unserved_, undeliveredWith);
  for (auto& [id, conn] : connections_) std::erase_if(conn->queue, undeliveredWith);
}

void Server::pump() {
  for (auto& [id, conn] : connections_) {
    if (conn->dead || !conn->waiting || conn->queue.empty()) continue;
    conn->waiting = false;
    if (conn->waitTimer) {
      const itimerspec off{};
      timerfd_settime(conn->waitTimer.get(), 0, &off, nullptr);
    }
    Delivery& head = conn->queue.front();
    head.delivered = true;
    head.event.DaemonID = conn->daemonId;
    send(*conn, ses::wire::encodeWaitReply(head.event));
  }
}

void Server::startCheck(const auth::Secret& user, const auth::Secret& password) {
  checker_.submit(user, password);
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
  ended_ = true;
  writeStatus("shutdown\n");
  // Nothing more is delivered; an outstanding event may still be handed back.
  unserved_.clear();
  for (auto& [id, conn] : connections_) {
    std::erase_if(conn->queue, [](const Delivery& d) { return !d.delivered; });
  }
}

bool Server::daemonsLeft() const {
  for (const auto& [id, conn] : connections_) {
    if (conn->daemonId != 0 && !conn->dead) return true;
  }
  return false;
}

void Server::log(std::string_view line) { log_.write(line); }

void Server::writeStatus(std::string_view text) {
  if (statusFd_ < 0) return;
  (void)::write(statusFd_, text.data(), text.size());
}

}  // namespace sesd

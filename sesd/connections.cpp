// Connection I/O. Sockets are non-blocking; a reply a peer does not take waits in a short outbox,
// and a peer that lets it fill up is dropped. A dead connection is closed by reap() after the
// wake-up that found it dead, so nothing still in hand refers to a closed one.
//
// Bounds: at most kMaxConnections. At the cap a newcomer waits (at most kMaxWaiting of them,
// accepted but not read) until an idle connection makes room (makeRoom()); the desktop's own
// requests never wait, another client's connection is closed for them (makeRoomForDesktop()).
// When accepting fails (out of descriptors), the listener leaves the epoll set for a moment
// instead of waking the loop again at once.
#include "sesd/connections.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/util/packet_socket.h"
#include "platform/util/peer.h"

namespace sesd {

using ses::wire::Op;
using ses::wire::Packet;

namespace {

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

bool Connections::open() {
  acceptRetry_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  roomTimer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  return acceptRetry_ && roomTimer_ && loop_.watch(roomTimer_.get(), Tag::RoomTimer, EPOLLIN) &&
         loop_.watch(acceptRetry_.get(), Tag::AcceptRetry, EPOLLIN) &&
         loop_.watch(listener_.get(), Tag::Listener, EPOLLIN);
}

void Connections::onRoomTimer() {
  std::uint64_t expirations = 0;
  (void)read(roomTimer_.get(), &expirations, sizeof expirations);
  serveWaiting();
  registry_.pump();
}

void Connections::onConnection(std::uint64_t id, std::uint32_t events) {
  Connection* conn = find(id);
  if (conn == nullptr || conn->dead) return;
  if (events & EPOLLOUT) flush(*conn);
  if (!conn->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(*conn);
  registry_.pump();
}

void Connections::onWaitTimer(std::uint64_t id) {
  const Connection* conn = find(id);
  if (conn == nullptr || conn->dead) return;
  registry_.waitTimerFired(id);
  registry_.pump();
}

Connections::Connection* Connections::find(std::uint64_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Connections::acceptAll() {
  desktop_.hear();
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
        !(util::isTrustedUid(peer.uid) || peer.uid == desktop_.desktopUid())) {
      refuse(fd, SES_RC_NOT_PERMITTED,
             "refused a client of uid " + std::to_string(peer.uid) + " (pid " +
                 std::to_string(peer.pid) + ")");
      continue;
    }
    if (liveConnections() < kMaxConnections && waiting_.empty()) {
      admit(std::move(fd), peer);
    } else if (desktop_.isDesktop(peer.pid)) {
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

void Connections::admit(util::UniqueFd fd, const ucred& peer) {
  auto conn = std::make_unique<Connection>();
  conn->id = nextConnection_++;
  conn->uid = peer.uid;
  conn->pid = peer.pid;
  conn->fd = std::move(fd);
  conn->heard = Clock::now();
  if (!loop_.watch(conn->fd.get(), Tag::Connection, EPOLLIN, conn->id)) {
    log(std::string("cannot watch a client: ") + strerror(errno));
    return;
  }
  connections_.emplace(conn->id, std::move(conn));
}

// Clients that came while the service was full, in the order they came, as room comes free.
void Connections::serveWaiting() {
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

void Connections::refuse(util::UniqueFd& fd, APIRET rc, const std::string& why) {
  const Packet refusal = ses::wire::encodeReply(Op::None, rc);
  (void)util::sendPacket(fd.get(), refusal.bytes(), -1, MSG_DONTWAIT);
  log(why);
  closeAfterAnswer(fd);
}

std::size_t Connections::liveConnections() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& c) { return !c.second->dead; }));
}

// At the cap, the connection heard from longest ago among those that hold nothing (no daemon,
// no unanswered notify, no reply still to send) makes room once it has been idle for
// kIdleAfter; until then the newcomers wait (Later, with the room timer set). Only if every
// connection holds something is there no room to wait for (Never). The desktop's own
// connections are never closed for another client.
Connections::Room Connections::makeRoom() {
  Connection* oldest = nullptr;
  for (auto& [id, conn] : connections_) {
    if (conn->dead || !conn->outbox.empty() || registry_.holds(id) || desktop_.isDesktop(conn->pid))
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
void Connections::makeRoomForDesktop() {
  Connection* chosen = nullptr;
  bool chosenHolds = true;
  for (auto& [id, conn] : connections_) {
    if (conn->dead || desktop_.isDesktop(conn->pid)) continue;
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

// The listener leaves the epoll set until the retry timer fires, or until a connection closes.
void Connections::pauseAccepting(std::chrono::milliseconds wait) {
  if (accepting_ && loop_.unwatch(listener_.get())) accepting_ = false;
  itimerspec when{};
  when.it_value.tv_sec = wait.count() / 1000;
  when.it_value.tv_nsec = (wait.count() % 1000) * 1000000L;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  timerfd_settime(acceptRetry_.get(), 0, &when, nullptr);
}

void Connections::resumeAccepting() {
  std::uint64_t expirations = 0;
  (void)read(acceptRetry_.get(), &expirations, sizeof expirations);
  const itimerspec off{};
  timerfd_settime(acceptRetry_.get(), 0, &off, nullptr);
  if (!accepting_ && loop_.watch(listener_.get(), Tag::Listener, EPOLLIN)) accepting_ = true;
}

// One packet per wake-up: the loop is level-triggered, so more packets bring it back, and no
// extra recv is spent learning that the socket is empty.
void Connections::readFrom(Connection& conn) {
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

void Connections::handle(Connection& conn, const ses::wire::Request& request) {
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

void Connections::send(Connection& conn, const Packet& packet) {
  if (conn.dead) return;
  if (conn.outbox.empty()) {
    if (util::sendPacket(conn.fd.get(), packet.bytes(), -1, MSG_DONTWAIT)) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      conn.dead = true;
      return;
    }
    loop_.change(conn.fd.get(), Tag::Connection, EPOLLIN | EPOLLOUT, conn.id);
  }
  if (conn.outbox.size() >= kMaxOutbox) {
    drop(conn, "does not read its replies");
    return;
  }
  conn.outbox.push_back(packet);
}

void Connections::flush(Connection& conn) {
  while (!conn.outbox.empty()) {
    const Packet& packet = conn.outbox.front();
    if (!util::sendPacket(conn.fd.get(), packet.bytes(), -1, MSG_DONTWAIT)) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) conn.dead = true;
      return;
    }
    conn.outbox.pop_front();
  }
  loop_.change(conn.fd.get(), Tag::Connection, EPOLLIN, conn.id);
}

void Connections::drop(Connection& conn, std::string_view why) {
  log("dropped the client of pid " + std::to_string(conn.pid) + ": it " + std::string(why));
  conn.dead = true;
}

void Connections::reap() {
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

void Connections::reply(std::uint64_t connection, const Packet& packet) {
  if (Connection* conn = find(connection); conn != nullptr) send(*conn, packet);
}

bool Connections::watchTimer(int fd, std::uint64_t connection) {
  return loop_.watch(fd, Tag::WaitTimer, EPOLLIN, connection);
}

}  // namespace sesd

// The scripted SES service: one poll loop on its own thread over a wake-up eventfd, the listening
// socket and the client connections. The script and the observations live behind one mutex; the
// connections belong to the serving thread. Malformed packets are answered with 0x8B02 and their
// connection closed, as the real service does; ids and event fields are not checked here, tests
// check what was sent through the observations.
#include "tests/support/scripted_ses_server.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/ses/wire.h"

namespace sestest {

namespace wire = ses::wire;
using Clock = std::chrono::steady_clock;

namespace {

// Plays the service side of the SES socket for a test in the same process. The test's calls fill
// queues under the mutex, and those that concern a blocked wait also wake the serving thread. Each
// round of serve() carries out commands, answers waits, polls, and passes readable connections to
// handlePacket. Registrations, returns and starts are answered there at once; a wait is only
// marked, and answerWaits replies to it in a later step of the loop. changed_ tells threads
// blocked in take() or disconnectAll() to look again.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("ScriptedSesServer: ") + what + ": " + std::strerror(errno));
}

// Callers hold the mutex, so the send must not block: a client that doesn't read would otherwise
// stall the test's calls too. MSG_NOSIGNAL turns a vanished peer into an error instead of a
// SIGPIPE that would end the test process.
void sendPacket(int fd, const wire::Packet& packet) {
  const auto bytes = packet.bytes();
  // A client that went away is noticed by poll; a lost reply is its own problem.
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

ScriptedSesServer::ScriptedSesServer() {
  if (!folder_.ok()) fail("mkdtemp");  // 0700 by construction
  socketPath_ = folder_ / "socket";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= to leave room for the terminating null, which the copy below includes:
  // with Linux's 108-byte sun_path, the longest path is 107 characters.
  if (socketPath_.size() >= sizeof address.sun_path) fail("socket path too long");
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one request. SOCK_NONBLOCK lets
  // the accept loop in serve() end when no client is left in the queue.
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) fail("socket");
  if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("bind");
  if (listen(listenFd_, 16) != 0) fail("listen");
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) fail("eventfd");

  // The optional tells an unset variable from an empty one, so the destructor can restore either
  // state.
  if (const char* previous = std::getenv("SES_SOCKET")) previousSocketEnv_ = previous;
  setenv("SES_SOCKET", socketPath_.c_str(), 1);
  // Started last, because serve() uses both descriptors from its first round.
  thread_ = std::thread([this] { serve(); });
}

ScriptedSesServer::~ScriptedSesServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  // The connections belong to the thread and it polls both descriptors, so nothing may be closed
  // before it has ended.
  if (thread_.joinable()) thread_.join();
  for (Connection& client : clients_) close(client.fd);
  close(wakeFd_);
  close(listenFd_);
  if (previousSocketEnv_)
    setenv("SES_SOCKET", previousSocketEnv_->c_str(), 1);
  else
    unsetenv("SES_SOCKET");
}

void ScriptedSesServer::setRegisterResult(ULONG rc, ULONG daemonId) {
  std::lock_guard lock(mutex_);
  registerRc_ = rc;
  daemonId_ = daemonId;
}

void ScriptedSesServer::queueEvent(const SESEVENT& event) {
  {
    std::lock_guard lock(mutex_);
    waitOutcomes_.emplace_back(event);
  }
  // A wait may already be blocked, and with no timeout of its own nothing else would make the
  // thread look at the queue.
  wake();
}

void ScriptedSesServer::queueWaitResult(ULONG rc) {
  {
    std::lock_guard lock(mutex_);
    waitOutcomes_.emplace_back(rc);
  }
  wake();
}

// No wake-up is needed: these codes are looked up only when a return request arrives.
void ScriptedSesServer::queueReturnResult(ULONG rc) {
  std::lock_guard lock(mutex_);
  returnResults_.push_back(rc);
}

void ScriptedSesServer::queueStartResult(ULONG rc) {
  std::lock_guard lock(mutex_);
  startResults_.push_back(rc);
}

template <typename T>
std::optional<T> ScriptedSesServer::take(std::deque<T>& observations,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // changed_ is shared by all kinds of observation and by disconnects, so a wake-up may be for
  // something else; the predicate checks this queue again.
  if (!changed_.wait_for(lock, timeout, [&] { return !observations.empty(); })) return std::nullopt;
  T oldest = observations.front();
  observations.pop_front();
  return oldest;
}

std::optional<Registration> ScriptedSesServer::waitForRegistration(
    std::chrono::milliseconds timeout) {
  return take(registrationSeen_, timeout);
}

std::optional<WaitRequest> ScriptedSesServer::waitForWait(std::chrono::milliseconds timeout) {
  return take(waitSeen_, timeout);
}

std::optional<SESEVENT> ScriptedSesServer::waitForWaitRequest(std::chrono::milliseconds timeout) {
  // Takes from the same queue as waitForWait, so a request returned by one is no longer there for
  // the other.
  std::optional<WaitRequest> request = waitForWait(timeout);
  if (!request) return std::nullopt;
  return request->event;
}

std::optional<SESEVENT> ScriptedSesServer::waitForReturn(std::chrono::milliseconds timeout) {
  return take(returnSeen_, timeout);
}

std::optional<SESSTARTEVENT> ScriptedSesServer::waitForStart(std::chrono::milliseconds timeout) {
  return take(startSeen_, timeout);
}

std::size_t ScriptedSesServer::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::size_t ScriptedSesServer::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::size_t ScriptedSesServer::returns() const {
  std::lock_guard lock(mutex_);
  return returns_;
}

std::size_t ScriptedSesServer::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::size_t ScriptedSesServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t ScriptedSesServer::pendingWaits() const {
  std::lock_guard lock(mutex_);
  return pendingWaits_;
}

void ScriptedSesServer::disconnectAll() {
  std::unique_lock lock(mutex_);
  // The ticket numbers this request. If two threads ask together and get 1 and 2, one pass of
  // takeCommands may set disconnectsDone_ to 2, which releases both; hence the >= below.
  const unsigned ticket = ++disconnectsAsked_;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait(lock, [&] { return disconnectsDone_ >= ticket; });
}

void ScriptedSesServer::wake() {
  // The eventfd adds these up, so several wake-ups before the next poll count as one. Nothing is
  // lost, since the work itself is in the fields under the mutex.
  const std::uint64_t one = 1;
  (void)write(wakeFd_, &one, sizeof one);
}

// Carries out stop and disconnect requests; false once the thread should end.
bool ScriptedSesServer::takeCommands() {
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  if (disconnectsDone_ != disconnectsAsked_) {
    for (Connection& client : clients_) close(client.fd);
    clients_.clear();
    // Blocked waits end with their connections and get no reply. Queued outcomes stay for waits
    // that arrive later.
    pendingWaits_ = 0;
    disconnectsDone_ = disconnectsAsked_;
    changed_.notify_all();
  }
  return true;
}

// Answers blocked waits, oldest first: with queued outcomes while there are any, and with
// SES_RC_TIMEOUT where a wait's own timeout has ended.
void ScriptedSesServer::answerWaits() {
  std::lock_guard lock(mutex_);
  std::vector<Connection*> waiting;
  for (Connection& client : clients_)
    if (client.waiting) waiting.push_back(&client);
  // clients_ is in order of acceptance, which need not be the order in which the waits came. The
  // pointers stay valid because clients_ isn't changed here.
  std::sort(waiting.begin(), waiting.end(),
            [](const Connection* a, const Connection* b) { return a->waitOrder < b->waitOrder; });
  const auto now = Clock::now();
  for (Connection* client : waiting) {
    // A queued outcome goes first, even to a wait whose deadline has passed. With three waits and
    // two outcomes, the two oldest get them, and the third is checked against its deadline or
    // stays blocked.
    if (!waitOutcomes_.empty()) {
      const WaitOutcome outcome = waitOutcomes_.front();
      waitOutcomes_.pop_front();
      if (const auto* event = std::get_if<SESEVENT>(&outcome))
        sendPacket(client->fd, wire::encodeWaitReply(*event));
      else
        sendPacket(client->fd, wire::encodeReply(wire::Op::Wait, std::get<ULONG>(outcome)));
    } else if (client->deadline && *client->deadline <= now) {
      sendPacket(client->fd, wire::encodeReply(wire::Op::Wait, SES_RC_TIMEOUT));
    } else {
      continue;
    }
    client->waiting = false;
    client->deadline.reset();
    --pendingWaits_;
  }
}

// Reads one packet from `client` and answers it; closes the connection (fd -1) when the client
// has gone or sent something malformed.
void ScriptedSesServer::handlePacket(Connection& client) {
  wire::Packet packet;
  const auto buffer = packet.buffer();
  const ssize_t received = recv(client.fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  // Nothing was read, but the connection is still good; poll reports it again if data is there.
  if (received < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (received <= 0) {
    close(client.fd);
    // waiting is left as it is, so that the sweep in serve() takes this connection's wait off
    // pendingWaits_.
    client.fd = -1;
    return;
  }
  // A packet longer than any request (MSG_TRUNC reports its real length) stays undecoded:
  // malformed.
  wire::Decoded<wire::Request> decoded;
  if (static_cast<std::size_t>(received) <= buffer.size()) {
    packet.setSize(static_cast<std::size_t>(received));
    decoded = wire::decodeRequest(packet.bytes());
  }
  const wire::Request& request = decoded.value;
  std::lock_guard lock(mutex_);
  if (!decoded) {
    sendPacket(client.fd, wire::encodeReply(request.op, SES_RC_MALFORMED));
    close(client.fd);
    client.fd = -1;
    // The count is corrected here and the flag cleared, so the sweep in serve() doesn't subtract
    // the same wait twice.
    if (client.waiting) --pendingWaits_;
    client.waiting = false;
  } else {
    switch (request.op) {
      case wire::Op::Register:
        registrationSeen_.push_back({request.arg, client.serial});
        ++registrations_;
        sendPacket(client.fd, registerRc_ == 0
                                  ? wire::encodeRegisterReply(daemonId_)
                                  : wire::encodeReply(wire::Op::Register, registerRc_));
        break;
      case wire::Op::Wait:
        waitSeen_.push_back({request.event, request.arg, client.serial});
        ++waits_;
        // A second wait on a connection that is already waiting replaces the first one's order and
        // deadline, so it must not be counted again.
        if (!client.waiting) ++pendingWaits_;
        client.waiting = true;
        client.waitOrder = nextWaitOrder_++;
        client.deadline.reset();
        // The timeout is in milliseconds from now. Without a deadline only a queued outcome or the
        // end of the connection ends the wait.
        if (request.arg != SES_WAIT_FOREVER)
          client.deadline = Clock::now() + std::chrono::milliseconds(request.arg);
        break;
      case wire::Op::Return: {
        returnSeen_.push_back(request.event);
        ++returns_;
        const ULONG rc = returnResults_.empty() ? 0 : returnResults_.front();
        if (!returnResults_.empty()) returnResults_.pop_front();
        sendPacket(client.fd, wire::encodeReply(wire::Op::Return, rc));
        break;
      }
      case wire::Op::Start: {
        startSeen_.push_back(request.start);
        ++starts_;
        const ULONG rc = startResults_.empty() ? 0 : startResults_.front();
        if (!startResults_.empty()) startResults_.pop_front();
        sendPacket(client.fd, wire::encodeReply(wire::Op::Start, rc));
        break;
      }
      case wire::Op::Notify:
      case wire::Op::None:
        sendPacket(client.fd, wire::encodeReply(request.op, 0));
        break;
    }
  }
  wire::wipe(decoded.value);
  changed_.notify_all();
}

void ScriptedSesServer::serve() {
  std::vector<pollfd> fds;
  while (takeCommands()) {
    answerWaits();

    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    std::optional<Clock::time_point> nearest;
    for (const Connection& client : clients_) {
      // Client i sits at fds[i + 2], after the two fixed entries. This holds until the events are
      // handled because clients are removed and added only after that loop.
      fds.push_back({client.fd, POLLIN, 0});
      if (client.waiting && client.deadline && (!nearest || *client.deadline < *nearest))
        nearest = client.deadline;
    }
    int timeoutMs = -1;
    if (nearest) {
      // Rounded up so that poll doesn't wake just before the deadline and spin: 2.3 ms left
      // becomes 3. The clamp turns a passed deadline into 0, since a negative timeout would block
      // forever; a cut at 60 seconds only costs an extra round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now());
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return;
    }

    if (fds[0].revents & POLLIN) {
      // Reading resets the counter to zero; otherwise every later poll would return at once.
      std::uint64_t count;
      (void)read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // POLLIN is tested before the hang-up, so a packet sent just before the client closed is
      // still read and recorded.
      if (fds[i + 2].revents & POLLIN)
        handlePacket(clients_[i]);
      else if (fds[i + 2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        close(clients_[i].fd);
        clients_[i].fd = -1;
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (const Connection& client : clients_)
        if (client.fd < 0 && client.waiting) --pendingWaits_;
      std::erase_if(clients_, [](const Connection& client) { return client.fd < 0; });
    }
    if (fds[1].revents & POLLIN) {
      // Accepted sockets don't inherit the listener's non-blocking mode, which is why recv and
      // send pass MSG_DONTWAIT.
      for (int fd; (fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mutex_);
        clients_.push_back({fd, nextConnection_++, false, 0, std::nullopt});
        ++connections_;
      }
    }
  }
}

}  // namespace sestest

// The daemon registry: which connection serves which event number, the events queued for each
// daemon or waiting for one, and the register, wait, return and notify requests that move them.
// Knows connections only by id and reaches them through its Link; the connection layer
// (connections.cpp) owns the sockets and hands it the requests and the wait timers' wake-ups.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>

#include "platform/ses/wire.h"
#include "platform/util/unique_fd.h"

namespace sesd {

class DaemonRegistry {
 public:
  // What the registry needs of the connection layer.
  class Link {
   public:
    // Sends to the connection, if it is still open.
    virtual void reply(std::uint64_t connection, const ses::wire::Packet& packet) = 0;
    // Watches a daemon's wait timer; its wake-ups come back through waitTimerFired().
    virtual bool watchTimer(int fd, std::uint64_t connection) = 0;
    virtual void log(std::string_view line) = 0;

   protected:
    ~Link() = default;
  };

  explicit DaemonRegistry(Link& link) : link_(link) {}

  void registerDaemon(std::uint64_t connection, pid_t pid, ULONG eventList);
  void wait(std::uint64_t connection, const ses::wire::Request& request);
  void waitTimerFired(std::uint64_t connection);
  // True when the event handed back is the session's (not a notify): the logon model takes it.
  bool handBack(std::uint64_t connection, const SESEVENT& event);
  // A notify is answered once its daemon has handed it back. Each connection has at most one
  // unanswered notify, and only a few wait for the daemon in all: a notify beyond either bound
  // is answered 0x8B06 at once (busy), so a client that floods notifies without waiting for
  // their answers holds one event, not the service's memory.
  void notify(std::uint64_t connection, pid_t pid, ULONG event);

  // Queues an event of the session for its daemon; the registry numbers it.
  void post(SESEVENT event);
  // Takes back every undelivered event with this code.
  void withdraw(ULONG code);
  // Hands queued events to the daemons waiting for them. Called once the request at hand has
  // been answered, so a start is answered before its notices go out.
  void pump();
  // The connection closed: a daemon's events wait for the next daemon, delivered afresh.
  void forget(std::uint64_t connection);
  // Nothing more is delivered; an outstanding event may still be handed back.
  void endSystem();

  // True while the connection is a daemon or waits for a notify's answer.
  bool holds(std::uint64_t connection) const {
    return daemons_.contains(connection) || notifyPending(connection);
  }
  bool ended() const { return ended_; }
  bool daemonsLeft() const { return !daemons_.empty(); }

 private:
  struct Delivery {
    SESEVENT event{};
    std::uint64_t notifier = 0;  // the connection awaiting this notify's answer, if any
    bool delivered = false;
  };
  struct Daemon {
    ULONG id = 0;
    pid_t pid = 0;
    ULONG events = 0;
    std::deque<Delivery> queue;  // the head is the outstanding event once delivered
    bool waiting = false;
    util::UniqueFd waitTimer;
  };

  Daemon* owning(std::uint64_t connection, ULONG daemonId);
  template <typename Visit>
  void forEachDelivery(Visit visit) const;
  bool notifyPending(std::uint64_t connection) const;
  std::size_t queuedNotifies() const;
  void route(Delivery delivery);

  Link& link_;
  std::map<std::uint64_t, Daemon> daemons_;  // by connection
  std::array<std::uint64_t, 4> servedBy_{};  // connection of the daemon for each event number
  std::deque<Delivery> unserved_;            // events whose number has no daemon yet
  ULONG nextDaemonId_ = 1;
  ULONG eventCounter_ = 0;
  bool ended_ = false;
};

}  // namespace sesd

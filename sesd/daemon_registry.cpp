// Registration, routing and the wait/return cycle. Each daemon has one queue in event order; its
// head, once delivered, is outstanding until handed back intact. Events with no daemon for their
// number wait in `unserved_` and join the queue of the daemon that registers for them.
#include "sesd/daemon_registry.h"

#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace sesd {

using ses::wire::Op;

namespace {

constexpr ULONG kSupportedEvents = SES_DAEMON_EVENTS;
// Notifies waiting for their daemon, delivered or not. Keeps a logon's answer behind at most
// this many of them, and the memory of any notify flood small.
constexpr std::size_t kMaxQueuedNotifies = 16;
// A number's position here is also its slot in servedBy_, so both arrays must keep the same length
// and order.
constexpr std::array<ULONG, 4> kNumbers = {SES_EVENTNUM_LOGON, SES_EVENTNUM_LOGOFF,
                                           SES_EVENTNUM_SHUTDOWN, SES_EVENTNUM_NOTIFY};

// Clears three flag bits and leaves the event number, which is what daemons register for:
// 0x60000001 becomes 0x00000001.
ULONG numberOf(ULONG code) { return code & ~(0x20000000UL | 0x40000000UL | 0x08000000UL); }

// Gives -1 for a number outside kNumbers; route() then treats the event as one that has no daemon.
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
  // Only these fields must match. The daemon may change others, such as EventStatus, which carries
  // its result.
  if (back.ReqPID != sent.ReqPID || back.ReqTID != sent.ReqTID || back.EventID != sent.EventID ||
      back.Event != sent.Event || memcmp(&back.SCH, &sent.SCH, sizeof sent.SCH) != 0)
    return false;
  // Events with other codes are not compared on their logon data.
  if (!isLogonCode(sent.Event)) return true;
  return back.EventData.Logon.CUHandle == sent.EventData.Logon.CUHandle &&
         back.EventData.Logon.AuthoritySource == sent.EventData.Logon.AuthoritySource;
}

std::string hex(ULONG value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

// An id counts only on the connection that registered it, so a client cannot wait or hand back
// under another daemon's id.
DaemonRegistry::Daemon* DaemonRegistry::owning(std::uint64_t connection, ULONG daemonId) {
  const auto it = daemons_.find(connection);
  if (it == daemons_.end() || it->second.id != daemonId) return nullptr;
  return &it->second;
}

void DaemonRegistry::registerDaemon(std::uint64_t connection, pid_t pid, ULONG eventList) {
  if (eventList == 0 || (eventList & ~kSupportedEvents) != 0) {
    link_.reply(connection, ses::wire::encodeReply(Op::Register, SES_RC_NOT_SUPPORTED));
    return;
  }
  // Every number is checked before anything changes, so a refused registration leaves no half-made
  // daemon behind. A number this same connection already serves is refused too.
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if ((eventList & kNumbers[i]) && servedBy_[i] != 0) {
      link_.reply(connection, ses::wire::encodeReply(Op::Register, SES_RC_ALREADY_SERVED));
      return;
    }
  }
  // Creates the entry on first use; id 0 marks it as new. A later registration on the same
  // connection keeps its id and queue and only adds numbers.
  Daemon& daemon = daemons_[connection];
  if (daemon.id == 0) {
    daemon.id = nextDaemonId_++;
    daemon.pid = pid;
  }
  daemon.events |= eventList;
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if (eventList & kNumbers[i]) servedBy_[i] = connection;
  }
  // Events that waited for a daemon of these numbers join its queue in the order they arose.
  std::deque<Delivery> waiting;
  // Moves the matching events to the end of the queue, where they may be older than events already
  // there; the sort below puts that right.
  for (Delivery& d : unserved_) {
    if (eventList & numberOf(d.event.Event)) {
      daemon.queue.push_back(d);
    } else {
      waiting.push_back(d);
    }
  }
  unserved_.swap(waiting);
  // An outstanding head must stay in front, because handBack() looks only there. With 5 delivered,
  // 9 queued and 7 joining, only 9 and 7 are sorted, which gives 5, 7, 9.
  const auto firstUndelivered = std::find_if(daemon.queue.begin(), daemon.queue.end(),
                                             [](const Delivery& d) { return !d.delivered; });
  std::stable_sort(firstUndelivered, daemon.queue.end(), [](const Delivery& a, const Delivery& b) {
    return a.event.EventID < b.event.EventID;
  });
  link_.log("daemon " + std::to_string(daemon.id) + " of pid " + std::to_string(pid) +
            " registered for " + hex(eventList));
  link_.reply(connection, ses::wire::encodeRegisterReply(daemon.id));
}

void DaemonRegistry::wait(std::uint64_t connection, const ses::wire::Request& request) {
  Daemon* daemon = owning(connection, request.event.DaemonID);
  if (daemon == nullptr) {
    link_.reply(connection, ses::wire::encodeReply(Op::Wait, SES_RC_UNKNOWN_DAEMON));
    return;
  }
  // A wait still open is ended with a timeout first, so it gets its own reply before the new one
  // takes its place.
  if (daemon->waiting) link_.reply(connection, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
  daemon->waiting = true;
  // Tested before the timeout, so a wait of zero also gets an event that is already queued.
  if (!daemon->queue.empty()) return;  // pump() delivers it (again, if it was outstanding)
  const ULONG timeout = request.arg;
  if (timeout == SES_WAIT_FOREVER) return;
  if (timeout == 0) {
    daemon->waiting = false;
    link_.reply(connection, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
    return;
  }
  // Made at the first wait that needs it, then kept and set again for later ones.
  if (!daemon->waitTimer) {
    daemon->waitTimer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    // Without a working timer nothing would end this wait on time, so it is answered at once as
    // timed out.
    if (!daemon->waitTimer || !link_.watchTimer(daemon->waitTimer.get(), connection)) {
      daemon->waitTimer.reset();
      daemon->waiting = false;
      link_.reply(connection, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
      return;
    }
  }
  // A timeout of 2500 ms becomes 2 s and 500000000 ns. The interval stays zero, so the timer fires
  // once. Zero was answered above, since an all-zero value would disarm the timer instead.
  itimerspec when{};
  when.it_value.tv_sec = timeout / 1000;
  when.it_value.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
  timerfd_settime(daemon->waitTimer.get(), 0, &when, nullptr);
}

void DaemonRegistry::waitTimerFired(std::uint64_t connection) {
  const auto it = daemons_.find(connection);
  if (it == daemons_.end() || !it->second.waitTimer) return;
  Daemon& daemon = it->second;
  // Reading takes the expiration; otherwise the descriptor would stay readable. It is
  // non-blocking, so a timer disarmed in the meantime does not hang the loop.
  std::uint64_t expirations = 0;
  (void)read(daemon.waitTimer.get(), &expirations, sizeof expirations);
  // If an event was queued in the meantime, the wait is left open and pump() answers it with that
  // event.
  if (!daemon.waiting || !daemon.queue.empty()) return;
  daemon.waiting = false;
  link_.reply(connection, ses::wire::encodeReply(Op::Wait, SES_RC_TIMEOUT));
}

bool DaemonRegistry::handBack(std::uint64_t connection, const SESEVENT& event) {
  Daemon* daemon = owning(connection, event.DaemonID);
  if (daemon == nullptr) {
    link_.reply(connection, ses::wire::encodeReply(Op::Return, SES_RC_UNKNOWN_DAEMON));
    return false;
  }
  // Only the delivered head can come back. Handing the same event back twice fails, as the head is
  // by then gone or a different, undelivered event.
  if (daemon->queue.empty() || !daemon->queue.front().delivered ||
      !handedBackIntact(daemon->queue.front().event, event)) {
    link_.reply(connection, ses::wire::encodeReply(Op::Return, SES_RC_NO_EVENT));
    return false;
  }
  // Copied out first, because pop_front() destroys the delivery that holds it.
  const std::uint64_t notifier = daemon->queue.front().notifier;
  daemon->queue.pop_front();
  // The notifier first: it waits for this answer, while the daemon only goes on to its next wait.
  if (event.Event == SES_EVENT_NOTIFY)
    link_.reply(notifier, ses::wire::encodeReply(Op::Notify, SES_RC_OK));
  // Any status other than SES_RC_RETURNED_FAILED is acknowledged as OK.
  link_.reply(connection,
              ses::wire::encodeReply(Op::Return, event.EventStatus == SES_RC_RETURNED_FAILED
                                                     ? SES_RC_RETURNED_FAILED
                                                     : SES_RC_OK));
  return event.Event != SES_EVENT_NOTIFY;
}

void DaemonRegistry::notify(std::uint64_t connection, pid_t pid, ULONG event) {
  if (event != SES_EVENT_NOTIFY) {
    link_.reply(connection, ses::wire::encodeReply(Op::Notify, SES_RC_NOT_SUPPORTED));
    return;
  }
  if (ended_) {
    link_.reply(connection, ses::wire::encodeReply(Op::Notify, SES_RC_NOTHING_TO_START));
    return;
  }
  // Both counts include a notify that was delivered but not yet handed back, so a slow daemon does
  // not make room for more.
  if (notifyPending(connection) || queuedNotifies() >= kMaxQueuedNotifies) {
    link_.reply(connection, ses::wire::encodeReply(Op::Notify, SES_RC_ALREADY_SERVED));
    return;
  }
  Delivery delivery;
  delivery.event.ReqPID = static_cast<ULONG>(pid);
  // Shares one rising counter with post(), so EventID gives the order of events across all queues.
  delivery.event.EventID = ++eventCounter_;
  delivery.event.Event = SES_EVENT_NOTIFY;
  delivery.notifier = connection;
  route(delivery);
}

template <typename Visit>
void DaemonRegistry::forEachDelivery(Visit visit) const {
  // An event sits either here or in one daemon's queue, so this visits each once.
  for (const Delivery& d : unserved_) visit(d);
  for (const auto& [connection, daemon] : daemons_) {
    for (const Delivery& d : daemon.queue) visit(d);
  }
}

bool DaemonRegistry::notifyPending(std::uint64_t connection) const {
  bool pending = false;
  forEachDelivery([&](const Delivery& d) { pending = pending || d.notifier == connection; });
  return pending;
}

// Notifier 0 marks an event of the session; connection ids start at 1, so it cannot be mistaken
// for a client.
std::size_t DaemonRegistry::queuedNotifies() const {
  std::size_t count = 0;
  forEachDelivery([&](const Delivery& d) { count += d.notifier != 0 ? 1 : 0; });
  return count;
}

// Any EventID the caller set is overwritten. After endSystem() the event is dropped without a
// word.
void DaemonRegistry::post(SESEVENT event) {
  if (ended_) return;
  Delivery delivery;
  delivery.event = event;
  delivery.event.EventID = ++eventCounter_;
  route(delivery);
}

// An unserved slot holds 0, which is no connection's id, so the lookup finds nothing and the event
// goes to unserved_.
void DaemonRegistry::route(Delivery delivery) {
  const int slot = slotOf(numberOf(delivery.event.Event));
  const auto it =
      slot < 0 ? daemons_.end() : daemons_.find(servedBy_[static_cast<std::size_t>(slot)]);
  if (it != daemons_.end()) {
    it->second.queue.push_back(delivery);
  } else {
    unserved_.push_back(delivery);
  }
}

// Compares the whole code, flag bits included, so other codes of the same number stay. A delivered
// event stays too, since its daemon will still hand it back.
void DaemonRegistry::withdraw(ULONG code) {
  auto undeliveredWith = [code](const Delivery& d) {
    return !d.delivered && d.event.Event == code;
  };
  std::erase_if(unserved_, undeliveredWith);
  for (auto& [connection, daemon] : daemons_) std::erase_if(daemon.queue, undeliveredWith);
}

void DaemonRegistry::pump() {
  for (auto& [connection, daemon] : daemons_) {
    if (!daemon.waiting || daemon.queue.empty()) continue;
    // One wait gets one event; the daemon must wait again for the next.
    daemon.waiting = false;
    // A zero value disarms the timer, which could otherwise end a later wait too early.
    if (daemon.waitTimer) {
      const itimerspec off{};
      timerfd_settime(daemon.waitTimer.get(), 0, &off, nullptr);
    }
    Delivery& head = daemon.queue.front();
    // The event stays at the head until handBack() removes it. The daemon's id is written only
    // now, because an event may pass to another daemon before delivery.
    head.delivered = true;
    head.event.DaemonID = daemon.id;
    link_.reply(connection, ses::wire::encodeWaitReply(head.event));
  }
}

void DaemonRegistry::forget(std::uint64_t connection) {
  // Nobody waits for the answer to its notifies any more; one already delivered stays
  // outstanding until its daemon hands it back.
  auto itsUndeliveredNotify = [connection](const Delivery& d) {
    return !d.delivered && d.notifier == connection;
  };
  std::erase_if(unserved_, itsUndeliveredNotify);
  for (auto& [other, daemon] : daemons_) std::erase_if(daemon.queue, itsUndeliveredNotify);

  // Called for any connection; one that was no daemon is finished here.
  const auto it = daemons_.find(connection);
  if (it == daemons_.end()) return;
  Daemon& daemon = it->second;
  // Frees its numbers, or the next daemon to register for them would be refused.
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    if (servedBy_[i] == connection) servedBy_[i] = 0;
  }
  link_.log("daemon " + std::to_string(daemon.id) + " of pid " + std::to_string(daemon.pid) +
            " went away");
  if (!ended_) {
    // Includes the event that was outstanding: its daemon can no longer hand it back, so the next
    // one gets it as new.
    for (Delivery& d : daemon.queue) {
      d.delivered = false;
      unserved_.push_back(d);
    }
    // Returned events may be older than those waiting: 4 and 8 joined by 6 become 4, 6, 8.
    std::stable_sort(unserved_.begin(), unserved_.end(), [](const Delivery& a, const Delivery& b) {
      return a.event.EventID < b.event.EventID;
    });
  }
  daemons_.erase(it);  // closes the wait timer
}

void DaemonRegistry::endSystem() {
  ended_ = true;
  unserved_.clear();
  for (auto& [connection, daemon] : daemons_) {
    // An outstanding event is kept so that handBack() still finds it at the head.
    std::erase_if(daemon.queue, [](const Delivery& d) { return !d.delivered; });
  }
}

}  // namespace sesd

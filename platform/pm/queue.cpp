// Anchor blocks, message queues and message passing (WinInitialize .. WinSendMsg), and system
// shutdown. A thread's queue holds messages posted to it and messages sent to it by other
// threads; the system input queue (in Desktop) feeds keys and clicks to whichever thread owns
// the window they are for, in the order routing.cpp describes. Waiting is on the queue's condition
// variable, never by polling.
#include <algorithm>
#include <cstring>

#include "platform/pm/desktop.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/system.h"

namespace pm {
namespace {

thread_local HAB tlsAnchor = NULLHANDLE;

// Runs one message sent by another thread and wakes its sender. Called with the lock held;
// releases it while the window procedure runs.
void serveSent(std::unique_lock<std::mutex>& lock, Queue& queue) {
  SentMessage* sent = queue.sent.front();
  queue.sent.pop_front();
  ++queue.serving;
  lock.unlock();
  MRESULT result = callWindow(sent->hwnd, sent->msg, sent->mp1, sent->mp2);
  lock.lock();
  --queue.serving;
  sent->result = result;
  sent->done = true;
  sent->wake->notify_all();
  desktop().queuesQuiet.notify_all();
}

// Nothing waits for this queue's thread: no message for it, no input it would take, and it is
// not handling one.
bool quiet(Desktop& d, const Queue& queue) {
  if (queue.handling || queue.serving > 0 || !queue.sent.empty() || !queue.posted.empty())
    return false;
  const auto target = d.inputTarget();
  return !target || target->second != &queue;
}

// Takes the calling thread's next message into `out`: messages sent by other threads are served
// first, then posted messages, then input. A paste's text handed out with the message before is
// wiped first. Waits for one where `wait`, else returns false when
// none is there. Lock held.
bool takeMessage(Desktop& d, std::unique_lock<std::mutex>& lock, Queue& me, QMSG& out, bool wait) {
  me.handling = false;
  me.paste.clear();  // the last paste's message has been handled
  for (;;) {
    if (!me.sent.empty()) {
      serveSent(lock, me);
      continue;
    }
    if (!me.posted.empty()) {
      out = me.posted.front();
      me.posted.pop_front();
      me.handling = out.msg != WM_QUIT;
      return true;
    }
    if (auto target = d.inputTarget(); target && target->second == &me) {
      QueuedInput event;
      d.input.take(event, me.paste);
      out = inputMessage(d, target->first, event, me.paste);
      explicit_bzero(&event, sizeof event);
      d.wakeInputTarget();  // the next event may be for another thread
      me.handling = true;
      return true;
    }
    if (!wait) return false;
    me.waiting = true;
    d.queuesQuiet.notify_all();
    me.cv.wait(lock);
    me.waiting = false;
  }
}

}  // namespace

void shutdownSystem() {
  Desktop& d = desktop();
  std::lock_guard lock(d.mutex);
  for (auto& [hmq, queue] : d.queues) {
    if (!queue->refusesShutdown) d.post(*queue, makeMessage(NULLHANDLE, WM_QUIT));
  }
}

bool waitUntilBlocked(HMQ hmq, std::chrono::milliseconds timeout) {
  Desktop& d = desktop();
  std::unique_lock lock(d.mutex);
  return d.queuesQuiet.wait_for(lock, timeout, [&] {
    const Queue* queue = d.queueOf(hmq);
    return queue && queue->waiting;
  });
}

bool waitUntilQuiet(std::chrono::milliseconds timeout) {
  Desktop& d = desktop();
  std::unique_lock lock(d.mutex);
  return d.queuesQuiet.wait_for(lock, timeout, [&] {
    return std::ranges::all_of(d.queues, [&](const auto& q) { return quiet(d, *q.second); });
  });
}

}  // namespace pm

using pm::Desktop;
using pm::Queue;
using pm::Window;

HAB WinInitialize(ULONG) {
  return pm::failSafe(HAB{NULLHANDLE}, [&]() -> HAB {
    if (pm::tlsAnchor) return pm::tlsAnchor;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    pm::tlsAnchor = d.nextAnchor++;
    return pm::tlsAnchor;
  });
}

BOOL WinTerminate(HAB hab) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!hab || hab != pm::tlsAnchor) return FALSE;
    pm::tlsAnchor = NULLHANDLE;
    return TRUE;
  });
}

HMQ WinCreateMsgQueue(HAB hab, LONG) {
  return pm::failSafe(HMQ{NULLHANDLE}, [&]() -> HMQ {
    if (!hab || hab != pm::tlsAnchor) return NULLHANDLE;
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    if (Queue* existing = d.currentQueue()) return existing->hmq;
    auto queue = std::make_unique<Queue>();
    queue->hmq = d.nextQueue++;
    queue->hab = hab;
    queue->thread = std::this_thread::get_id();
    const HMQ hmq = queue->hmq;
    d.queues[hmq] = std::move(queue);
    return hmq;
  });
}

BOOL WinDestroyMsgQueue(HMQ hmq) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Queue* queue = d.queueOf(hmq);
    if (!queue || queue->thread != std::this_thread::get_id()) return FALSE;
    std::vector<HWND> owned;
    for (auto& [hwnd, w] : d.windows) {
      if (w->queue == queue && w->parent == HWND_DESKTOP) owned.push_back(hwnd);
    }
    for (HWND hwnd : owned) d.remove(hwnd);
    for (pm::SentMessage* sent : queue->sent) {  // nobody will answer these any more
      sent->done = true;
      sent->wake->notify_all();
    }
    // An entry of the window list goes with the queue that would have heard of it.
    if (d.windowListEntry.hmq == hmq) d.windowListEntry = {};
    d.queues.erase(hmq);
    d.queuesQuiet.notify_all();
    return TRUE;
  });
}

BOOL WinCancelShutdown(HMQ hmq, BOOL fCancelAlways) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Queue* queue = d.queueOf(hmq);
    if (!queue) return FALSE;
    if (fCancelAlways) queue->refusesShutdown = true;
    // Either way a shutdown already under way leaves this queue alone.
    std::erase_if(queue->posted,
                  [](const QMSG& q) { return q.msg == WM_QUIT && q.hwnd == NULLHANDLE; });
    return TRUE;
  });
}

// Order: messages sent by other threads, posted messages, then input (takeMessage). Filters are
// not supported; the program asks for every message.
BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!pqmsg) return FALSE;
    Desktop& d = pm::desktop();
    std::unique_lock lock(d.mutex);
    Queue* me = d.currentQueue();
    if (!me) {
      *pqmsg = QMSG{};
      return FALSE;
    }
    pm::takeMessage(d, lock, *me, *pqmsg, true);
    return pqmsg->msg == WM_QUIT ? FALSE : TRUE;
  });
}

// The thread drains its queue until none is left: it handles a message until it asks again.
BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG, ULONG fl) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!pqmsg || fl != PM_REMOVE) return FALSE;
    Desktop& d = pm::desktop();
    std::unique_lock lock(d.mutex);
    Queue* me = d.currentQueue();
    if (!me) return FALSE;
    const bool taken = pm::takeMessage(d, lock, *me, *pqmsg, false);
    if (!taken) d.queuesQuiet.notify_all();
    return taken ? TRUE : FALSE;
  });
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
  return pm::failSafe(MRESULT{}, [&]() -> MRESULT {
    if (!pqmsg || pqmsg->msg == WM_QUIT || pqmsg->hwnd == NULLHANDLE) return nullptr;
    return pm::callWindow(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
  });
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Queue* queue = nullptr;
    if (hwnd == NULLHANDLE) {
      queue = d.currentQueue();
    } else if (Window* w = d.find(hwnd)) {
      queue = w->queue;
    }
    if (!queue) return FALSE;
    return d.post(*queue, pm::makeMessage(hwnd, msg, mp1, mp2));
  });
}

BOOL WinPostQueueMsg(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    Queue* queue = d.queueOf(hmq);
    if (!queue) return FALSE;
    return d.post(*queue, pm::makeMessage(NULLHANDLE, msg, mp1, mp2));
  });
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return pm::failSafe(MRESULT{}, [&]() -> MRESULT {
    Desktop& d = pm::desktop();
    std::unique_lock lock(d.mutex);
    Window* w = d.find(hwnd);
    if (!w || !w->queue) return nullptr;
    Queue* target = w->queue;
    if (target->thread == std::this_thread::get_id()) {
      lock.unlock();
      return pm::callWindow(hwnd, msg, mp1, mp2);
    }
    // Another thread's window: queue it there and, while waiting for the answer, keep serving
    // what is sent to us, so two threads sending to each other never deadlock.
    Queue* me = d.currentQueue();
    std::condition_variable ownWake;
    pm::SentMessage sent{
        .hwnd = hwnd, .msg = msg, .mp1 = mp1, .mp2 = mp2, .wake = me ? &me->cv : &ownWake};
    target->sent.push_back(&sent);
    target->wake();
    while (!sent.done) {
      if (me && !me->sent.empty()) {
        pm::serveSent(lock, *me);
      } else {
        sent.wake->wait(lock);
      }
    }
    return sent.result;
  });
}

// Message queues: posting, sending within and across threads, WM_QUIT, and system shutdown
// against WinCancelShutdown.
#include <atomic>
#include <span>
#include <vector>

#include "platform/pm/input_queue.h"
#include "tests/pm/pm_test.h"

namespace pmtest {
namespace {

constexpr ULONG WM_USER_ASK = 0x1000;  // mp1: how many hops are left
constexpr ULONG WM_USER_NOTE = 0x1001;

// The window each thread's "Ping" client answers for: the other thread's client.
std::atomic<HWND> peerOf[2];

// Answers WM_USER_ASK by asking the other thread's window while still inside this send, so the
// two threads send to each other recursively.
MRESULT PingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER_ASK) {
    const ULONG hops = LONGFROMMP(mp1);
    if (hops == 0) return MRFROMLONG(1);
    const HWND peer = hwnd == peerOf[0].load() ? peerOf[1].load() : peerOf[0].load();
    return MRFROMLONG(1 + LONGFROMMR(WinSendMsg(peer, WM_USER_ASK, MPFROMLONG(hops - 1), mp2)));
  }
  if (msg == WM_USER_NOTE) {
    // Tells the thread it ran on, to show procedures run on their owner's thread.
    if (auto* where = static_cast<std::thread::id*>(PVOIDFROMMP(mp2))) {
      *where = std::this_thread::get_id();
    }
    return MRFROMLONG(LONGFROMMP(mp1) * 2);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

HWND createPingFrame(HAB hab) {
  WinRegisterClass(hab, "Ping", PingProc, 0, 0);
  ULONG flags = 0;
  HWND client = NULLHANDLE;
  WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "Ping", "", 0, NULLHANDLE, 0, &client);
  return client;
}

TEST(Queue, PostedMessagesComeInOrderAndQuitEndsTheLoop) {
  const HAB hab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(hab, 0);
  ASSERT_NE(hmq, NULLHANDLE);
  const HWND client = createPingFrame(hab);
  ASSERT_TRUE(WinPostMsg(client, WM_USER_NOTE, MPFROMLONG(1), nullptr));
  ASSERT_TRUE(WinPostQueueMsg(hmq, WM_QUIT, nullptr, nullptr));
  ASSERT_TRUE(WinPostMsg(NULLHANDLE, WM_USER_NOTE, MPFROMLONG(3), nullptr));  // to this queue

  QMSG q{};
  EXPECT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.hwnd, client);
  EXPECT_EQ(q.msg, WM_USER_NOTE);
  EXPECT_EQ(LONGFROMMP(q.mp1), 1u);
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, static_cast<ULONG>(WM_QUIT));
  EXPECT_EQ(WinDispatchMsg(hab, &q), nullptr);        // dispatching WM_QUIT does nothing
  EXPECT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));  // and the queue goes on
  EXPECT_EQ(LONGFROMMP(q.mp1), 3u);
}

TEST(Queue, CallsOnUnknownWindowsAndQueuesFail) {
  EXPECT_FALSE(WinPostMsg(0x7654321, WM_USER_NOTE, nullptr, nullptr));
  EXPECT_EQ(WinSendMsg(0x7654321, WM_USER_NOTE, nullptr, nullptr), nullptr);
  EXPECT_FALSE(WinPostQueueMsg(0x7654321, WM_USER_NOTE, nullptr, nullptr));
  // A thread without a queue cannot create windows or take messages.
  std::thread([] {
    EXPECT_FALSE(WinPostMsg(NULLHANDLE, WM_USER_NOTE, nullptr, nullptr));
    QMSG q{};
    EXPECT_FALSE(WinGetMsg(0, &q, NULLHANDLE, 0, 0));
    ULONG flags = 0;
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, 0, &flags, nullptr, "", 0, 0, 0, nullptr),
              NULLHANDLE);
  }).join();
}

TEST(Queue, SendToAnotherThreadRunsThereAndReturnsTheResult) {
  std::atomic<HWND> client{NULLHANDLE};
  QueueThread owner([&](HAB hab, HMQ) {
    client = createPingFrame(hab);
    screen().invalidate();
    messageLoop(hab);
  });
  ASSERT_TRUE(eventually([&] { return client.load() != NULLHANDLE; }));

  std::thread::id ranOn;
  // Sent from a thread that has no queue, and from one that has.
  EXPECT_EQ(LONGFROMMR(WinSendMsg(client, WM_USER_NOTE, MPFROMLONG(21), &ranOn)), 42u);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  const HAB hab = WinInitialize(0);
  WinCreateMsgQueue(hab, 0);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(client, WM_USER_NOTE, MPFROMLONG(5), &ranOn)), 10u);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  WinPostMsg(client, WM_QUIT, nullptr, nullptr);
}

TEST(Queue, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  // Each thread, while waiting for its own send, serves the sends that come back to it.
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<QueueThread>> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(std::make_unique<QueueThread>([&, i](HAB hab, HMQ) {
      peerOf[i] = createPingFrame(hab);
      ++ready;
      screen().invalidate();
      QMSG q{};
      while (!done && WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &q);
    }));
  }
  ASSERT_TRUE(eventually([&] { return ready.load() == 2; }));
  // From outside both; 40 hops bounce between the two threads inside nested sends.
  EXPECT_EQ(LONGFROMMR(WinSendMsg(peerOf[0], WM_USER_ASK, MPFROMLONG(40), nullptr)), 41u);
  // Both at once, from each thread's own queue.
  std::atomic<ULONG> results[2];
  std::thread a(
      [&] { results[0] = LONGFROMMR(WinSendMsg(peerOf[0], WM_USER_ASK, MPFROMLONG(9), nullptr)); });
  std::thread b(
      [&] { results[1] = LONGFROMMR(WinSendMsg(peerOf[1], WM_USER_ASK, MPFROMLONG(9), nullptr)); });
  a.join();
  b.join();
  EXPECT_EQ(results[0].load(), 10u);
  EXPECT_EQ(results[1].load(), 10u);
  done = true;
  for (int i = 0; i < 2; ++i) WinPostMsg(peerOf[i], WM_QUIT, nullptr, nullptr);
}

TEST(Queue, GetMsgWaitsForAPostFromAnotherThread) {
  const HAB hab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(hab, 0);
  // The post comes only once this thread blocks in WinGetMsg: a WinGetMsg that returns, or
  // spins, while its queue is empty never gets it.
  std::thread poster([hmq] {
    EXPECT_TRUE(pm::waitUntilBlocked(hmq, 10s));
    WinPostQueueMsg(hmq, WM_USER_NOTE, MPFROMLONG(7), nullptr);
  });
  QMSG q{};
  EXPECT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(LONGFROMMP(q.mp1), 7u);
  poster.join();
}

TEST(Shutdown, QuitGoesOnlyToQueuesThatDoNotRefuseIt) {
  struct Outcome {
    bool refuse;
    std::atomic<ULONG> firstMessage{0};
  } outcomes[3];
  outcomes[0].refuse = true;
  outcomes[1].refuse = false;
  outcomes[2].refuse = true;
  std::atomic<int> ready{0};
  std::vector<std::unique_ptr<QueueThread>> threads;
  std::vector<HMQ> queues(3);
  for (int i = 0; i < 3; ++i) {
    threads.push_back(std::make_unique<QueueThread>([&, i](HAB hab, HMQ hmq) {
      queues[i] = hmq;
      if (outcomes[i].refuse) WinCancelShutdown(hmq, TRUE);
      ++ready;
      screen().invalidate();
      QMSG q{};
      WinGetMsg(hab, &q, NULLHANDLE, 0, 0);
      outcomes[i].firstMessage = q.msg;
    }));
  }
  ASSERT_TRUE(eventually([&] { return ready.load() == 3; }));
  pm::shutdownSystem();
  threads[1]->join();
  EXPECT_EQ(outcomes[1].firstMessage.load(), static_cast<ULONG>(WM_QUIT));
  // The refusing queues took no WM_QUIT: the next message they see is the one posted now.
  WinPostQueueMsg(queues[0], WM_USER_NOTE, nullptr, nullptr);
  WinPostQueueMsg(queues[2], WM_USER_NOTE, nullptr, nullptr);
  threads[0]->join();
  threads[2]->join();
  EXPECT_EQ(outcomes[0].firstMessage.load(), WM_USER_NOTE);
  EXPECT_EQ(outcomes[2].firstMessage.load(), WM_USER_NOTE);
}

TEST(Shutdown, CancelForNowDropsAPendingQuit) {
  const HAB hab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(hab, 0);
  pm::shutdownSystem();
  EXPECT_TRUE(WinCancelShutdown(hmq, FALSE));
  WinPostQueueMsg(hmq, WM_USER_NOTE, nullptr, nullptr);
  QMSG q{};
  EXPECT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, WM_USER_NOTE);
  // Only for this shutdown: the next one reaches the queue again.
  pm::shutdownSystem();
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
}

}  // namespace
}  // namespace pmtest

namespace pmtest {
namespace {

bool holds(const pm::InputQueue& queue, const pm::KeyEvent& key) {
  return queue.storageHolds(std::as_bytes(std::span(&key, 1)));
}

// What leaves the system input queue, taken or dropped, is wiped from its storage; what waits
// is still there (so the check can see a key at all).
TEST(InputQueue, EventsLeaveNoTraceOnceTakenOrDropped) {
  pm::InputQueue queue;
  const pm::KeyEvent keys[] = {{KC_CHAR, 'p', 0}, {KC_CHAR, 'w', 0}, {KC_CHAR, '!', 0}};
  for (const pm::KeyEvent& key : keys) queue.push(pm::QueuedInput{.key = key});
  for (const pm::KeyEvent& key : keys) EXPECT_TRUE(holds(queue, key));
  pm::QueuedInput taken;
  util::WipedBytes paste;
  queue.take(taken, paste);
  EXPECT_EQ(taken.key, keys[0]);
  queue.drop();
  EXPECT_FALSE(holds(queue, keys[0]));
  EXPECT_FALSE(holds(queue, keys[1]));
  EXPECT_TRUE(holds(queue, keys[2]));
  queue.take(taken, paste);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(holds(queue, keys[2]));
}

}  // namespace
}  // namespace pmtest

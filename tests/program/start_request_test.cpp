// Log-off and shutdown requests: each command becomes one zeroed request on a worker thread that
// the worker frees whatever SES answers. Allocation and thread start are wrapped at link time
// (-Wl,--wrap) so the test can count requests and make either fail.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/pm/headless.h"
#include "platform/runtime.h"
#include "tests/program/harness.h"

// Runs the whole program against the scripted service, presses its command keys and follows each
// request from allocation to release. The calloc and free wrappers keep a set of live requests and
// a count of freed ones, which allFreed polls. The _beginthread wrapper routes start workers
// through noteWorker, so WorkerToneSink can tell their tones from the daemon's. The fail flags
// make one step at a time fail. The freed count is never reset, so the totals the tests expect
// hold only in a process that starts from zero.
int VelkoraMain();

namespace {

// Atomic because a test sets them while the program's own threads read them in the wrappers.
std::atomic<bool> failAllocation{false};
std::atomic<bool> failWorkerStart{false};
std::atomic<bool> failDaemonStart{false};
std::mutex requestsMutex;
std::set<void*> liveRequests;  // requests allocated and not yet freed
std::atomic<int> requestsFreed{0};
std::mutex workersMutex;
std::set<std::thread::id> workerThreads;  // threads that ran SESEventStarter

// Runs the start worker, noting its thread first, so a tone can be told apart from the daemon's.
void noteWorker(void* request) {
  {
    // Released before the worker runs: WorkerToneSink::play locks the same mutex on this thread
    // when the worker beeps, and std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(workersMutex);
    workerThreads.insert(std::this_thread::get_id());
  }
  SESEventStarter(request);
}

}  // namespace

extern "C" {
// The linker's --wrap option binds the __real_ names to the original functions and sends ordinary
// calls to the __wrap_ ones.
void* __real_calloc(size_t count, size_t size);
void __real_free(void* block);
int __real__beginthread(void (*fn)(void*), void* stack, unsigned size, void* arg);

void* __wrap_calloc(size_t count, size_t size) {
  // A request is known only by the shape of the call, one element of SESSTARTEVENT's size; other
  // allocations pass through and cannot be made to fail.
  const bool request = count == 1 && size == sizeof(SESSTARTEVENT);
  if (request && failAllocation) return nullptr;
  void* block = __real_calloc(count, size);
  if (request && block != nullptr) {
    std::lock_guard lock(requestsMutex);
    liveRequests.insert(block);
  }
  return block;
}

void __wrap_free(void* block) {
  {
    std::lock_guard lock(requestsMutex);
    // The block leaves the set before it is really freed. In the other order another thread could
    // be given the same address for a new request, and this erase would remove that one. For
    // blocks not in the set, null included, erase returns 0 and nothing is counted.
    if (liveRequests.erase(block) != 0) ++requestsFreed;
  }
  __real_free(block);
}

int __wrap__beginthread(void (*fn)(void*), void* stack, unsigned size, void* arg) {
  // -1 is what _beginthread returns on failure. The flags go by the thread function, so a worker
  // can fail while the daemon still starts.
  if (fn == SESEventStarter && failWorkerStart) return -1;
  if (fn == SESEventHandler && failDaemonStart) return -1;
  return __real__beginthread(fn == SESEventStarter ? noteWorker : fn, stack, size, arg);
}
}

namespace progtest {
namespace {

// Records besides each tone whether a start worker sounded it.
class WorkerToneSink : public dos::RecordingToneSink {
 public:
  // Takes workersMutex before mutex_, and lets go of both before the base class records the tone.
  // A daemon tone therefore reaches only the base list, a worker's tone both.
  void play(ULONG hz, ULONG ms) override {
    {
      std::lock_guard lock(workersMutex);
      if (workerThreads.count(std::this_thread::get_id()) != 0) {
        std::lock_guard mine(mutex_);
        workerTones_.push_back({hz, ms});
      }
    }
    RecordingToneSink::play(hz, ms);
  }
  std::vector<dos::Tone> workerTones() const {
    std::lock_guard lock(mutex_);
    return workerTones_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<dos::Tone> workerTones_;
};

class StartRequests : public ProgramTest {
 protected:
  // Returns once the frame is the active window. The order matters: the daemon must be waiting and
  // the frame must exist before the logon-done event is answered.
  void startProgram() {
    std::thread([] { VelkoraMain(); }).detach();
    ASSERT_TRUE(ses.waitForWaitRequest(kTimeout).has_value());
    ASSERT_TRUE(pm::headless().waitUntil([] { return hwndMainFrame != NULLHANDLE; }, kTimeout));
    ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_DONE, 1));
    ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
    ASSERT_TRUE(pm::headless().waitUntil(
        [] { return WinQueryActiveWindow(HWND_DESKTOP) == hwndMainFrame; }, kTimeout));
  }
  // Presses Ctrl with the letter: 'a' asks for log-off, event 8, and 'y' for shutdown, event 16.
  static void press(char letter) {
    pm::KeyEvent key;
    key.flags = KC_CHAR | KC_CTRL;
    key.ch = static_cast<std::uint8_t>(letter);
    pm::headless().press(key);
  }
  // Polls, since the worker frees its request only after the service has seen it. `count` is the
  // total since the process began.
  static bool allFreed(int count) {
    return eventually([count] {
      std::lock_guard lock(requestsMutex);
      return requestsFreed == count && liveRequests.empty();
    });
  }
};

TEST_F(StartRequests, TwoQuickLogOffsGiveTwoCallsAndTwoFreedRequests) {
  startProgram();
  press('a');
  press('a');
  for (int i = 0; i < 2; ++i) {
    const auto start = ses.waitForStart(kTimeout);
    ASSERT_TRUE(start.has_value());
    // Nothing but the event number.
    SESSTARTEVENT expected{};
    expected.Event = 8;
    // Compares all 296 bytes, so a stray value in the status or the event data fails too.
    EXPECT_EQ(std::memcmp(&expected, &*start, sizeof(SESSTARTEVENT)), 0);
  }
  EXPECT_TRUE(allFreed(2));
  EXPECT_TRUE(tones->tones().empty());
}

TEST_F(StartRequests, ShutdownAsksForEventSixteen) {
  startProgram();
  press('y');
  const auto start = ses.waitForStart(kTimeout);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Event, 16u);
  EXPECT_EQ(start->EventStatus, 0u);
  EXPECT_TRUE(allFreed(1));
}

TEST_F(StartRequests, ResultsAndTones) {
  struct Case {
    ULONG rc;
    bool beeps;
  };
  const Case cases[] = {
      {0, false},
      {SES_RC_NOTHING_TO_START, false},
      {SES_RC_NOT_PERMITTED, true},
      {SES_RC_MALFORMED, true},
      {SES_RC_RETURNED_FAILED, true},  // 0x8AC7 only counts on return
  };
  startProgram();
  int given = 0;
  for (const Case& c : cases) {
    tones->clear();
    ses.queueStartResult(c.rc);
    press('a');
    ++given;
    ASSERT_TRUE(ses.waitForStart(kTimeout).has_value());
    // The tones are compared right after this wait, so the check relies on the worker beeping
    // before it frees its request.
    ASSERT_TRUE(allFreed(given)) << std::hex << c.rc;
    EXPECT_EQ(tones->tones(),
              c.beeps ? std::vector<dos::Tone>{kErrorBeep} : std::vector<dos::Tone>{})
        << std::hex << c.rc;
  }
}

TEST_F(StartRequests, NoServiceBeepsAndFreesTheRequest) {
  // The daemon beeps too once the service is gone; only the worker's own tone counts here.
  const auto sink = std::make_shared<WorkerToneSink>();
  dos::setToneSink(sink);
  startProgram();
  // Dropping the open connections is not enough; the socket path must also lead nowhere, or a new
  // connection could still reach the service.
  ses.disconnectAll();
  ::setenv("SES_SOCKET", "/nonexistent/ses/socket", 1);
  press('y');
  EXPECT_TRUE(allFreed(1));
  EXPECT_TRUE(eventually([&] { return !sink->workerTones().empty(); }))
      << "the worker never beeped";
  EXPECT_EQ(sink->workerTones(), std::vector<dos::Tone>{kErrorBeep});
}

TEST_F(StartRequests, AllocationFailureBeepsAndTheProgramGoesOn) {
  startProgram();
  failAllocation = true;
  press('a');
  ASSERT_TRUE(tones->waitForCount(1, kTimeout));
  EXPECT_EQ(tones->tones(), std::vector<dos::Tone>{kErrorBeep});
  EXPECT_EQ(ses.starts(), 0u);

  failAllocation = false;
  press('a');
  ASSERT_TRUE(ses.waitForStart(kTimeout).has_value());
  // One, not two: the failed allocation gave no block to free.
  EXPECT_TRUE(allFreed(1));
}

TEST_F(StartRequests, WorkerThatCannotStartBeepsAndLeaksNothing) {
  startProgram();
  failWorkerStart = true;
  press('y');
  ASSERT_TRUE(tones->waitForCount(1, kTimeout));
  EXPECT_EQ(tones->tones(), std::vector<dos::Tone>{kErrorBeep});
  // The request was allocated before the thread start failed, so it must be freed although no
  // worker ever ran.
  EXPECT_TRUE(allFreed(1));
  EXPECT_EQ(ses.starts(), 0u);

  failWorkerStart = false;
  press('y');
  ASSERT_TRUE(ses.waitForStart(kTimeout).has_value());
  EXPECT_TRUE(allFreed(2));
}

TEST(DaemonStart, ProgramEndsWithFailureWhenTheDaemonCannotStart) {
  // The statement runs in a child process, so the flag stays unset in the parent. VelkoraMain must
  // end the process itself; a plain return would fail the test.
  EXPECT_EXIT(
      {
        auto tones = std::make_shared<dos::RecordingToneSink>();
        dos::setToneSink(tones);
        failDaemonStart = true;
        VelkoraMain();
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

}  // namespace
}  // namespace progtest

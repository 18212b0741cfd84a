// The runtime's thread start: the stack the program asks for, its argument, blocked signals, and
// the cases where no thread starts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <future>
#include <set>

#include "platform/runtime.h"

namespace {

struct Observed {
  void* argument = nullptr;
  std::size_t stackSize = 0;
  sigset_t mask{};
};

struct Probe {
  std::promise<Observed> seen;
};

// Runs on the new thread and reports what it finds there through the probe's promise.
void observe(void* raw) {
  auto* probe = static_cast<Probe*>(raw);
  Observed observed;
  observed.argument = raw;
  pthread_attr_t attr;
  // Asks for the attributes of the running thread, not those requested. If this fails, stackSize
  // stays 0 and the size test fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    pthread_attr_getstack(&attr, &base, &observed.stackSize);
    pthread_attr_destroy(&attr);
  }
  // With a null new set the mask is only read, and SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &observed.mask);
  // Has to be the last use of probe: it lives on the waiting function's stack, which may return as
  // soon as the value is set.
  probe->seen.set_value(observed);
}

Observed runProbe(unsigned stackSize) {
  Probe probe;
  auto seen = probe.seen.get_future();
  // The future is taken before the start, so the thread's result cannot be missed, and the wait
  // below is bounded in case the thread never reports.
  EXPECT_NE(_beginthread(observe, nullptr, stackSize, &probe), -1);
  EXPECT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return seen.get();
}

TEST(ThreadStart, ThreadRunsOnAStackOfExactlyTheRequestedSize) {
  // VELKORA_STACK_SCALE is 1 in the product and larger only in sanitizer builds.
  for (unsigned size : {32768u, 65536u}) {
    const Observed observed = runProbe(size);
    // Widened before multiplying, so the product is computed in size_t rather than unsigned.
    const std::size_t expected = std::size_t{size} * VELKORA_STACK_SCALE;
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's own pthread_create raises small stacks to fit its thread-local data.
    EXPECT_GE(observed.stackSize, expected) << size;
#else
    EXPECT_EQ(observed.stackSize, expected) << size;
#endif
  }
}

TEST(ThreadStart, ThreadGetsItsArgumentAndRunsWithAsyncSignalsBlocked) {
  Probe probe;
  auto seen = probe.seen.get_future();
  ASSERT_NE(_beginthread(observe, nullptr, 32768, &probe), -1);
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Observed observed = seen.get();
  EXPECT_EQ(observed.argument, &probe);
  // Signals sent to the process must be left to other threads, so all of these have to be blocked
  // here.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGWINCH, SIGPIPE, SIGUSR1})
    EXPECT_TRUE(sigismember(&observed.mask, sig)) << strsignal(sig);
  // These are raised by the thread's own faulting instruction. Blocking them would leave the
  // result of such a fault undefined, so they must stay open.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    EXPECT_FALSE(sigismember(&observed.mask, sig)) << strsignal(sig);
}

void doNothing(void*) {}

TEST(ThreadStart, EachThreadGetsItsOwnPositiveId) {
  std::set<int> ids;
  for (int i = 0; i < 8; ++i) {
    const int id = _beginthread(doNothing, nullptr, 32768, nullptr);
    // An id of 1 is not accepted either, and a failed start (-1) fails here too.
    EXPECT_GT(id, 1);
    ids.insert(id);
  }
  // The set drops duplicates, so eight entries mean eight different ids, even if earlier threads
  // have already ended.
  EXPECT_EQ(ids.size(), 8u);
}

TEST(ThreadStart, RefusesWhatItCannotStart) {
  static char callerStack[32768];
  struct Case {
    const char* what;
    void (*function)(void*);
    void* stackBottom;
    unsigned size;
  };
  // Each case has one thing wrong and is otherwise valid, so the -1 can be traced to it: the first
  // has a good function and 32768 bytes, but brings its own stack.
  const Case cases[] = {
      {"a stack of the caller's", doNothing, callerStack, sizeof callerStack},
      {"no function", nullptr, nullptr, 32768},
      {"an empty stack", doNothing, nullptr, 0},
      {"a stack below the system's minimum", doNothing, nullptr, 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_beginthread(c.function, c.stackBottom, c.size, nullptr), -1) << c.what;
}

}  // namespace

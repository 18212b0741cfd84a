// The one rule for asynchronous signals: every thread of the process keeps them blocked, and a
// platform thread takes them from a signalfd (the terminal display), so no handler ever runs on
// one of the program's 32 KiB stacks; faults (SIGSEGV and kin) stay deliverable. Used by the
// thread start, the audio thread, and the terminal display on the main thread before the
// program starts threads of its own.
#pragma once

#include <csignal>

namespace dos {

// The set of asynchronous signals: everything but the synchronous fault signals.
sigset_t asyncSignals();

// Blocks the asynchronous signals on the calling thread for good; `old`, if given, receives the
// mask before. Threads it creates later inherit the blocked mask.
void blockAsyncSignals(sigset_t* old = nullptr) noexcept;

// Blocks the asynchronous signals on the calling thread for its lifetime, then restores the old
// mask. A thread created meanwhile inherits the blocked mask from its first instruction on.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace dos

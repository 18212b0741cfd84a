// Blocking of asynchronous signals on threads the platform starts. Signals are handled on one
// platform thread (signalfd), so every other thread keeps them blocked; faults (SIGSEGV and kin)
// stay deliverable. Used by the thread start and the audio thread.
#pragma once

#include <csignal>

namespace dos {

// The set of asynchronous signals: everything but the synchronous fault signals.
sigset_t asyncSignals();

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

// Signal masks for platform-started threads; see async_signals.h.
#include "platform/dos/async_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace dos {

sigset_t asyncSignals() {
  sigset_t set;
  sigfillset(&set);
  // A fault signal raised while blocked would end the process without running its handler, so
  // these leave the set.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&set, fault);
  return set;
}

void blockAsyncSignals(sigset_t* old) noexcept {
  const sigset_t set = asyncSignals();
  pthread_sigmask(SIG_BLOCK, &set, old);
}

AsyncSignalsBlocked::AsyncSignalsBlocked() { blockAsyncSignals(&old_); }

// Restoring the saved mask, rather than unblocking the set, lets guards nest: what was blocked
// before stays blocked.
AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace dos

// The runtime's thread start (_beginthread, declared in platform/runtime.h), called by the program
// to run its daemon and worker threads. Each runs detached on a stack of exactly the size asked
// for, times VELKORA_STACK_SCALE (1 in the product; sanitizer builds enlarge every frame), with
// the asynchronous signals blocked.
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/dos/async_signals.h"
#include "platform/runtime.h"

#ifndef VELKORA_STACK_SCALE
#error "VELKORA_STACK_SCALE must be defined by the build"
#endif

namespace {

struct ThreadStart {
  void (*function)(void*);
  void* argument;
};

void* runThread(void* raw) {
  const ThreadStart start = *std::unique_ptr<ThreadStart>(static_cast<ThreadStart*>(raw));
  start.function(start.argument);
  return nullptr;
}

// Thread ids as the program sees them: small, positive, never reused; 1 is the main thread.
int nextThreadId() {
  static std::atomic<int> last{1};
  return ++last;
}

class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  bool configure(std::size_t stackSize) {
    return ok_ && pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) == 0 &&
           pthread_attr_setstacksize(&attr_, stackSize) == 0;
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

int _beginthread(void (*start_address)(void*), void* stack_bottom, unsigned stack_size,
                 void* arglist) {
  // The runtime owns the stack; a caller-supplied one is not supported.
  if (start_address == nullptr || stack_bottom != nullptr) return -1;
  const std::size_t stackSize = static_cast<std::size_t>(stack_size) * VELKORA_STACK_SCALE;
  if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) return -1;

  ThreadAttributes attributes;
  if (!attributes.configure(stackSize)) return -1;

  std::unique_ptr<ThreadStart> start;
  try {
    start = std::make_unique<ThreadStart>(ThreadStart{start_address, arglist});
  } catch (const std::bad_alloc&) {
    return -1;  // the program checks for -1; nothing may be thrown into it
  }
  pthread_t thread;
  int rc;
  {
    const dos::AsyncSignalsBlocked blocked;
    rc = pthread_create(&thread, attributes.get(), runThread, start.get());
  }
  if (rc != 0) return -1;
  start.release();  // runThread owns it now
  return nextThreadId();
}

// The check thread's loop: waits on a condition variable (never polls), checks, posts.
#include "sesd/checker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace sesd {

// The thread starts only with a valid eventfd. thread_ is the last member, so everything run()
// uses is built before it.
Checker::Checker(auth::Authority& authority)
    : authority_(authority), ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (ready_) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Checker::~Checker() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    // Waits for a check in progress, so run() never outlives the members it uses.
    thread_.join();
  }
}

void Checker::submit(const auth::Secret& user, const auth::Secret& password) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({user, password});
  }
  wake_.notify_one();
}

std::optional<Checker::Result> Checker::take() {
  std::uint64_t count = 0;
  (void)read(ready_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  if (results_.empty()) return std::nullopt;
  Result result = std::move(results_.front());
  results_.pop_front();
  // The read took the whole count: after two posts it falls from 2 to 0 while one result is still
  // queued, so 1 is written back to keep fd() readable.
  if (!results_.empty()) {
    const std::uint64_t one = 1;
    (void)write(ready_.get(), &one, sizeof one);
  }
  return result;
}

void Checker::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
    // Jobs still queued at a stop are left unchecked.
    if (stop.stop_requested()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked during the check, so submit() and take() need not wait for a slow one.
    lock.unlock();
    Result result{auth::Outcome::TemporaryFailure, {}};
    result.outcome = authority_.check(job.user.view(), job.password.view(), result.why);
    job.user.wipe();
    job.password.wipe();
    lock.lock();
    results_.push_back(std::move(result));
    const std::uint64_t one = 1;
    (void)write(ready_.get(), &one, sizeof one);
  }
}

}  // namespace sesd

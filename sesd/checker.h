// The check thread: runs the authority's (possibly slow, possibly blocking) checks off the event
// loop, one at a time in order. The loop submits credentials and learns of each result through
// an eventfd it watches. Owns the thread and the credentials while they wait.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/authority.h"
#include "auth/secret.h"
#include "platform/util/unique_fd.h"

namespace sesd {

class Checker {
 public:
  struct Result {
    auth::Outcome outcome;
    std::string why;  // the reason of a temporary failure, for the log
  };

  // False from ok() when the eventfd or the thread could not be made.
  explicit Checker(auth::Authority& authority);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  bool ok() const { return static_cast<bool>(ready_); }
  // Readable while results wait to be taken.
  int fd() const { return ready_.get(); }

  void submit(const auth::Secret& user, const auth::Secret& password);
  // The oldest result not yet taken.
  std::optional<Result> take();

 private:
  struct Job {
    auth::Secret user;
    auth::Secret password;
  };
  void run(std::stop_token stop);

  auth::Authority& authority_;
  util::UniqueFd ready_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::deque<Result> results_;
  std::jthread thread_;
};

}  // namespace sesd

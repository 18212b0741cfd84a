// Counting presses of the first mouse button into single, double and triple clicks, as the
// desktop's selection takes them in a command window: a press at the same place within kInterval
// of the one before counts one more, up to three; anything else starts at one again. Header only;
// the caller gives the time, so tests need no clock.
#pragma once

#include <chrono>

#include "platform/shell/terminal_model.h"

namespace shell {

class MultiClick {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{400};

  // A press at `at` (a place in the text) at `when`: 1, 2 or 3.
  int press(TextPoint at, Clock::time_point when) {
    const bool follows = count_ > 0 && count_ < 3 && at == last_ && when >= lastTime_ &&
                         when - lastTime_ <= kInterval;
    count_ = follows ? count_ + 1 : 1;
    last_ = at;
    lastTime_ = when;
    return count_;
  }

 private:
  int count_ = 0;
  TextPoint last_;
  Clock::time_point lastTime_{};
};

}  // namespace shell

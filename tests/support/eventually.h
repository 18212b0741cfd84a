// Waiting for a condition in tests of the window manager and the program: woken at once by every
// change of the headless desktop, and checking every few milliseconds besides, for conditions the
// desktop does not signal (a value a thread stores after its last repaint). The deadline only
// guards against a hang.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/pm/headless.h"

namespace testsupport {

// True once `pred` holds; false if it still does not after `guard`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return pred();
    if (pm::headless().waitUntil(pred, std::min(left, std::chrono::milliseconds(5)))) return true;
  }
}

}  // namespace testsupport

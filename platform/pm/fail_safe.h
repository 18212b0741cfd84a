// The Win* calls' boundary: the program has no way to catch an exception, so an allocation that
// fails inside a call (the only exception the window manager raises) becomes the call's failure
// value. Every Win* entry point runs its body through failSafe.
#pragma once

#include <utility>

namespace pm {

template <typename R, typename Body>
R failSafe(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace pm

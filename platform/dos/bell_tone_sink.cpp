// The bell-and-wait tone sink. Runs on the caller's thread, which may be a 32 KiB program thread:
// ringing the bell only marks the display, and the wait is a plain clock_nanosleep.
#include "platform/dos/bell_tone_sink.h"

#include <cerrno>
#include <ctime>

namespace dos {

BellToneSink::BellToneSink(Bell bell) : bell_(bell) {}

void BellToneSink::play(ULONG /*hz*/, ULONG ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (bell_ != nullptr) bell_();
  sleepUntilAfter(start, ms);
}

void sleepUntilAfter(const timespec& start, ULONG ms) {
  timespec end = start;
  end.tv_sec += static_cast<time_t>(ms / 1000);
  end.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  if (end.tv_nsec >= 1'000'000'000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1'000'000'000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace dos

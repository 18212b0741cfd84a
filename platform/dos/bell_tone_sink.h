// The tone sink for a machine without an audio device: it rings the display's bell and waits as
// long as the tone would have lasted, so callers keep the rhythm of real tones. The default sink
// falls back to it; the core build, which has no audio, uses it alone.
#pragma once

#include "platform/dos/tone.h"

namespace dos {

class BellToneSink : public ToneSink {
 public:
  using Bell = void (*)() noexcept;
  explicit BellToneSink(Bell bell);
  void play(ULONG hz, ULONG ms) override;

 private:
  Bell bell_;
};

// Sleeps `ms` milliseconds past `start` (CLOCK_MONOTONIC), whatever signals interrupt the sleep.
void sleepUntilAfter(const struct timespec& start, ULONG ms);

}  // namespace dos

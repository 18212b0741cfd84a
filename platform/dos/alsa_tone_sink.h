// The default tone sink on a machine with ALSA: tones go to ALSA's default playback device as a
// sine wave (16-bit mono at kToneSampleRate). Opening a device parses ALSA's configuration, far
// too heavy for the program's 32 KiB stacks, so all ALSA work runs on an audio thread with an
// ordinary stack; play() posts the tone there and waits for it to end. The thread starts on the
// first tone. Where no device opens, the tone becomes the bell-and-wait of BellToneSink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dos/bell_tone_sink.h"

namespace dos {

inline constexpr unsigned kToneSampleRate = 48000;

class AlsaToneSink : public ToneSink {
 public:
  explicit AlsaToneSink(BellToneSink::Bell bell);
  ~AlsaToneSink() override;
  void play(ULONG hz, ULONG ms) override;

 private:
  void run(std::stop_token stop);
  void sound(Tone tone);

  BellToneSink::Bell bell_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Tone> pending_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  std::jthread audio_;  // last member: stops and joins before the rest goes
};

}  // namespace dos

// The default tone sink on a machine with ALSA: tones go to ALSA's default playback device as a
// sine wave (16-bit mono at kToneSampleRate). Opening a device parses ALSA's configuration, far
// too heavy for the program's 32 KiB stacks, so all ALSA work runs on an audio thread with an
// ordinary stack; play() posts the tone there and waits for it to end. The thread starts on the
// first tone and loads ALSA's library then (dlopen), so a process that never beeps never maps it,
// nor the maths library it brings: a third of velkora's resident memory at the logon dialog.
// Where the library or no device opens, the tone becomes the bell-and-wait of BellToneSink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dos/bell_tone_sink.h"

namespace dos {

inline constexpr unsigned kToneSampleRate = 48000;

struct AlsaCalls;  // ALSA's functions, once loaded

class AlsaToneSink : public ToneSink {
 public:
  static constexpr const char* kLibrary = "libasound.so.2";

  // `library`: the file dlopen loads ALSA from.
  explicit AlsaToneSink(BellToneSink::Bell bell, const char* library = kLibrary);
  ~AlsaToneSink() override;
  void play(ULONG hz, ULONG ms) override;

 private:
  void run(std::stop_token stop);
  void sound(Tone tone);

  BellToneSink::Bell bell_;
  const char* library_;
  // The audio thread's: loaded at its first tone, nothing where the library did not load.
  std::unique_ptr<AlsaCalls> calls_;
  bool loaded_ = false;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Tone> pending_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  std::jthread audio_;  // last member: stops and joins before the rest goes
};

}  // namespace dos

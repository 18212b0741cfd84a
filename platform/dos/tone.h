// Where DosBeep's tones go. One sink serves the whole process; DosBeep hands it each valid tone
// (hertz, milliseconds) and returns when play() returns, so a sink plays a tone to its end.
// Without setToneSink the process gets the default sink: the audio device where there is one,
// else the display's bell (registered by the window manager) and a wait as long as the tone. Tests
// install a RecordingToneSink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os2def.h"

namespace dos {

struct Tone {
  ULONG hz = 0;
  ULONG ms = 0;
  bool operator==(const Tone&) const = default;
};

class ToneSink {
 public:
  virtual ~ToneSink() = default;
  // Sounds the tone and returns when it is over. Called on the program's 32 KiB stacks.
  virtual void play(ULONG hz, ULONG ms) = 0;
};

// The display's bell, which the default sinks ring for a tone without an audio device. The window
// manager registers it when it makes its desktop (base services never call up into it); until
// then, and in a process without one, the bell is silent. Safe from any thread.
using Bell = void (*)() noexcept;
void setDisplayBell(Bell bell) noexcept;
void ringDisplayBell() noexcept;

// Replaces the process's sink; nullptr brings back the default one. Safe from any thread; a tone
// already playing finishes on the sink it started on.
void setToneSink(std::shared_ptr<ToneSink> sink);

// The sink DosBeep uses now (the default one is made on first use).
std::shared_ptr<ToneSink> currentToneSink();

// Records tones in order, without sounding or waiting.
class RecordingToneSink : public ToneSink {
 public:
  void play(ULONG hz, ULONG ms) override;
  std::vector<Tone> tones() const;
  void clear();
  // True once at least `count` tones were recorded, false if the timeout passed first.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Tone> tones_;
};

}  // namespace dos

// DosBeep (platform/doscalls.h) and the process's tone sink. DosBeep runs on the program's 32 KiB
// stacks: it checks the frequency, then hands the tone to the sink, which does any heavy work
// elsewhere.
#include "platform/dos/tone.h"

#include <atomic>
#include <utility>

#include "platform/dos/bell_tone_sink.h"
#include "platform/doscalls.h"
#ifdef VELKORA_HAVE_ALSA
#include "platform/dos/alsa_tone_sink.h"
#endif

namespace dos {
namespace {

constexpr ULONG kLowestFrequency = 37;
constexpr ULONG kHighestFrequency = 32767;
constexpr APIRET kErrorNotEnoughMemory = 8;

std::atomic<Bell> displayBell{nullptr};

std::shared_ptr<ToneSink> makeDefaultSink() {
#ifdef VELKORA_HAVE_ALSA
  return std::make_shared<AlsaToneSink>(ringDisplayBell);
#else
  return std::make_shared<BellToneSink>(ringDisplayBell);
#endif
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<ToneSink> sink;
};

// Never destroyed: a program thread may still beep while the process exits.
SinkSlot& sinkSlot() {
  union Immortal {
    Immortal() : slot() {}
    ~Immortal() {}
    SinkSlot slot;
  };
  static Immortal immortal;
  return immortal.slot;
}

}  // namespace

void setDisplayBell(Bell bell) noexcept { displayBell = bell; }

void ringDisplayBell() noexcept {
  if (Bell bell = displayBell.load()) bell();
}

void setToneSink(std::shared_ptr<ToneSink> sink) {
  SinkSlot& slot = sinkSlot();
  std::shared_ptr<ToneSink> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.sink, std::move(sink));
  }
  // `old` goes here, outside the lock: an audio sink joins its thread on the way out.
}

std::shared_ptr<ToneSink> currentToneSink() {
  SinkSlot& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.sink) slot.sink = makeDefaultSink();
  return slot.sink;
}

void RecordingToneSink::play(ULONG hz, ULONG ms) {
  std::lock_guard lock(mutex_);
  tones_.push_back(Tone{hz, ms});
  recorded_.notify_all();
}

std::vector<Tone> RecordingToneSink::tones() const {
  std::lock_guard lock(mutex_);
  return tones_;
}

void RecordingToneSink::clear() {
  std::lock_guard lock(mutex_);
  tones_.clear();
}

bool RecordingToneSink::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return tones_.size() >= count; });
}

}  // namespace dos

APIRET DosBeep(ULONG frequency, ULONG duration) {
  if (frequency < dos::kLowestFrequency || frequency > dos::kHighestFrequency)
    return ERROR_INVALID_FREQUENCY;
  try {
    dos::currentToneSink()->play(frequency, duration);
  } catch (...) {
    // Only a thread or an allocation that could not be had ends up here.
    return dos::kErrorNotEnoughMemory;
  }
  return 0;
}

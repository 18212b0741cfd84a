// The ALSA tone sink; see alsa_tone_sink.h. Units: hertz, milliseconds, frames at kToneSampleRate.
#include "platform/dos/alsa_tone_sink.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/dos/async_signals.h"

namespace dos {
namespace {

// ALSA reports a missing card on stderr, which is the terminal the desktop is drawn on.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

Pcm openDefaultPcm() {
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  Pcm pcm(raw);
  constexpr unsigned kLatencyUs = 50'000;
  if (snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                         kToneSampleRate, 1, kLatencyUs) < 0)
    return nullptr;
  return pcm;
}

// Writes the whole tone; false if the device failed on the way.
bool writeSine(snd_pcm_t* pcm, Tone tone) {
  const std::size_t frames = static_cast<std::size_t>(tone.ms) * kToneSampleRate / 1000;
  // A few milliseconds of fade at both ends keep the speaker from clicking.
  const std::size_t fade = std::min<std::size_t>(kToneSampleRate / 500, frames / 2);
  constexpr double kAmplitude = 0.4 * 32767;
  const double step = 2 * std::numbers::pi * tone.hz / kToneSampleRate;
  std::vector<std::int16_t> chunk(1024);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t count = std::min(chunk.size(), frames - done);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = done + i;
      double gain = 1.0;
      if (n < fade) gain = static_cast<double>(n) / fade;
      if (frames - n < fade) gain = static_cast<double>(frames - n) / fade;
      chunk[i] = static_cast<std::int16_t>(std::lround(kAmplitude * gain * std::sin(step * n)));
    }
    std::size_t offset = 0;
    while (offset < count) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm, chunk.data() + offset, count - offset);
      if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
      if (written < 0) return false;
      offset += static_cast<std::size_t>(written);
    }
    done += count;
  }
  return snd_pcm_drain(pcm) >= 0;
}

}  // namespace

AlsaToneSink::AlsaToneSink(BellToneSink::Bell bell) : bell_(bell) {}

AlsaToneSink::~AlsaToneSink() {
  if (audio_.joinable()) {
    audio_.request_stop();
    audio_.join();
  }
}

void AlsaToneSink::play(ULONG hz, ULONG ms) {
  std::unique_lock lock(mutex_);
  if (!audio_.joinable()) {
    const AsyncSignalsBlocked blocked;
    audio_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  pending_.push_back(Tone{hz, ms});
  const std::uint64_t mine = ++posted_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_ >= mine; });
}

void AlsaToneSink::run(std::stop_token stop) {
  snd_lib_error_set_handler(quietAlsa);
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return !pending_.empty(); })) {
    const Tone tone = pending_.front();
    pending_.pop_front();
    lock.unlock();
    sound(tone);
    lock.lock();
    ++finished_;
    changed_.notify_all();
  }
}

void AlsaToneSink::sound(Tone tone) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (tone.ms == 0) return;
  if (Pcm pcm = openDefaultPcm(); pcm && writeSine(pcm.get(), tone)) {
    // A device that takes samples faster than real time (a file, a null sink) still gets the
    // caller's full wait.
    sleepUntilAfter(start, tone.ms);
    return;
  }
  if (bell_ != nullptr) bell_();
  sleepUntilAfter(start, tone.ms);
}

}  // namespace dos

// The ALSA tone sink; see alsa_tone_sink.h. Units: hertz, milliseconds, frames at kToneSampleRate.
#include "platform/dos/alsa_tone_sink.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <ctime>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/dos/async_signals.h"

namespace dos {

// The calls the sink makes, found in the library loaded at the first tone. The library stays
// loaded for the process's life: ALSA keeps its parsed configuration in globals of its own.
struct AlsaCalls {
  decltype(&snd_pcm_open) open = nullptr;
  decltype(&snd_pcm_set_params) setParams = nullptr;
  decltype(&snd_pcm_writei) writei = nullptr;
  decltype(&snd_pcm_recover) recover = nullptr;
  decltype(&snd_pcm_drain) drain = nullptr;
  decltype(&snd_pcm_close) close = nullptr;
  decltype(&snd_lib_error_set_handler) setErrorHandler = nullptr;
};

namespace {

// ALSA reports a missing card on stderr, which is the terminal the desktop is drawn on.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

template <typename F>
bool find(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  return into != nullptr;
}

std::unique_ptr<AlsaCalls> loadAlsa(const char* file) {
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto calls = std::make_unique<AlsaCalls>();
  if (!find(library, "snd_pcm_open", calls->open) ||
      !find(library, "snd_pcm_set_params", calls->setParams) ||
      !find(library, "snd_pcm_writei", calls->writei) ||
      !find(library, "snd_pcm_recover", calls->recover) ||
      !find(library, "snd_pcm_drain", calls->drain) ||
      !find(library, "snd_pcm_close", calls->close) ||
      !find(library, "snd_lib_error_set_handler", calls->setErrorHandler)) {
    dlclose(library);
    return nullptr;
  }
  calls->setErrorHandler(quietAlsa);
  return calls;
}

class Pcm {
 public:
  explicit Pcm(const AlsaCalls& alsa) : alsa_(alsa) {}
  ~Pcm() {
    if (pcm_ != nullptr) alsa_.close(pcm_);
  }
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;

  // The default playback device, 16-bit mono; false where it does not open.
  bool open() {
    if (alsa_.open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
      pcm_ = nullptr;
      return false;
    }
    constexpr unsigned kLatencyUs = 50'000;
    return alsa_.setParams(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           kToneSampleRate, 1, kLatencyUs) >= 0;
  }

  // Writes the whole tone; false if the device failed on the way.
  bool writeSine(Tone tone);

 private:
  const AlsaCalls& alsa_;
  snd_pcm_t* pcm_ = nullptr;
};

// The sine and cosine of `x` in [-pi, pi], from their series (far past 16-bit precision), so
// that nothing here needs the maths library.
std::pair<double, double> sineAndCosine(double x) {
  double sine = 0, cosine = 0, term = 1;  // term: x^n / n!
  for (int n = 0; n < 40; ++n) {
    switch (n % 4) {
      case 0:
        cosine += term;
        break;
      case 1:
        sine += term;
        break;
      case 2:
        cosine -= term;
        break;
      default:
        sine -= term;
        break;
    }
    term *= x / (n + 1);
  }
  return {sine, cosine};
}

bool Pcm::writeSine(Tone tone) {
  const std::size_t frames = static_cast<std::size_t>(tone.ms) * kToneSampleRate / 1000;
  // A few milliseconds of fade at both ends keep the speaker from clicking.
  const std::size_t fade = std::min<std::size_t>(kToneSampleRate / 500, frames / 2);
  constexpr double kAmplitude = 0.4 * 32767;
  double step = 2 * std::numbers::pi * tone.hz / kToneSampleRate;
  if (step > std::numbers::pi) step -= 2 * std::numbers::pi;
  // Each sample turns the point (cos, sin) on the unit circle by one step.
  const auto [stepSine, stepCosine] = sineAndCosine(step);
  double sine = 0, cosine = 1;
  std::vector<std::int16_t> chunk(1024);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t count = std::min(chunk.size(), frames - done);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = done + i;
      double gain = 1.0;
      if (n < fade) gain = static_cast<double>(n) / fade;
      if (frames - n < fade) gain = static_cast<double>(frames - n) / fade;
      const double value = kAmplitude * gain * sine;
      chunk[i] = static_cast<std::int16_t>(value < 0 ? value - 0.5 : value + 0.5);
      const double nextSine = sine * stepCosine + cosine * stepSine;
      cosine = cosine * stepCosine - sine * stepSine;
      sine = nextSine;
    }
    std::size_t offset = 0;
    while (offset < count) {
      snd_pcm_sframes_t written = alsa_.writei(pcm_, chunk.data() + offset, count - offset);
      if (written < 0) written = alsa_.recover(pcm_, static_cast<int>(written), 1);
      if (written < 0) return false;
      offset += static_cast<std::size_t>(written);
    }
    done += count;
  }
  return alsa_.drain(pcm_) >= 0;
}

}  // namespace

AlsaToneSink::AlsaToneSink(BellToneSink::Bell bell, const char* library)
    : bell_(bell), library_(library) {}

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
  if (!loaded_) {
    loaded_ = true;
    calls_ = loadAlsa(library_);
  }
  if (calls_) {
    Pcm pcm(*calls_);
    if (pcm.open() && pcm.writeSine(tone)) {
      // A device that takes samples faster than real time (a file, a null sink) still gets the
      // caller's full wait.
      sleepUntilAfter(start, tone.ms);
      return;
    }
  }
  if (bell_ != nullptr) bell_();
  sleepUntilAfter(start, tone.ms);
}

}  // namespace dos

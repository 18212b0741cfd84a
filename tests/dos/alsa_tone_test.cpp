// The default tone sink through real ALSA. ALSA's `file` plugin (over an inline null device)
// writes every sample played on "default" to a file, which the test reads back and measures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/alsa_tone_sink.h"
#include "platform/doscalls.h"
#include "platform/runtime.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::int16_t> readSamples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

// Frequency from the rising zero crossings, each placed between its two samples.
double measuredFrequency(const std::vector<std::int16_t>& samples) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double a = samples[i - 1], b = samples[i];
      crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
  }
  if (crossings.size() < 2) return 0;
  const double seconds = (crossings.back() - crossings.front()) / dos::kToneSampleRate;
  return static_cast<double>(crossings.size() - 1) / seconds;
}

// Whether a file whose name holds `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

struct Beep {
  ULONG hz, ms;
  std::promise<APIRET> rc;
};

void beepOnProgramThread(void* raw) {
  auto* beep = static_cast<Beep*>(raw);
  beep->rc.set_value(DosBeep(beep->hz, beep->ms));
}

class AlsaTone : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp.emplace("velkora-alsa");
    dir = temp->path();
    std::ofstream(dir / "asound.conf")
        << "pcm.!default { type file; slave { pcm { type null } } file \""
        << (dir / "tone.raw").string() << "\"; format \"raw\" }\n";
    // Before the first ALSA call of this process, which reads the configuration once.
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  }
  static void TearDownTestSuite() { temp.reset(); }
  static inline std::optional<testsupport::TempDir> temp;
  static inline fs::path dir;
};

TEST_F(AlsaTone, PlaysTheRequestedFrequencyForTheRequestedTime) {
  struct Case {
    ULONG hz;
    ULONG ms;
  };
  for (const Case c : {Case{200, 100}, Case{500, 500}}) {
    fs::remove(dir / "tone.raw");
    const auto start = std::chrono::steady_clock::now();
    // From a thread of the program's stack size: ALSA's own work must not run on it.
    Beep beep{c.hz, c.ms, {}};
    auto rc = beep.rc.get_future();
    ASSERT_NE(_beginthread(beepOnProgramThread, nullptr, 32768, &beep), -1);
    ASSERT_EQ(rc.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(rc.get(), 0u);
    // Returns when the tone is over, also on a device that swallows samples at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.ms));

    const auto samples = readSamples(dir / "tone.raw");
    const double seconds = static_cast<double>(samples.size()) / dos::kToneSampleRate;
    EXPECT_NEAR(seconds * 1000, c.ms, c.ms * 0.05) << c.hz << " Hz";
    EXPECT_NEAR(measuredFrequency(samples), c.hz, c.hz * 0.01) << c.ms << " ms";
  }
}

TEST(AlsaToneWithoutDevice, FallsBackToWaitingSilently) {
  // A configuration with no default device, in a fresh child that has read no configuration yet
  // and has no audio thread inherited from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testsupport::TempDir temp("velkora-nodev");
  EXPECT_EXIT(
      {
        const std::string conf = temp / "asound.conf";
        std::ofstream(conf) << "# no devices\n";
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        const auto start = std::chrono::steady_clock::now();
        const APIRET rc = DosBeep(200, 100);
        const bool waited =
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100);
        // The child runs the test again with a folder of its own, and exit() skips its removal.
        std::error_code ec;
        std::filesystem::remove_all(temp.path(), ec);
        std::exit(rc == 0 && waited ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::IsEmpty());
}

TEST(AlsaToneLibrary, IsLoadedAtTheFirstToneOnly) {
  // A fresh child, which has loaded no audio library yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testsupport::TempDir temp("velkora-lazy");
  EXPECT_EXIT(
      {
        const std::string conf = temp / "asound.conf";
        std::ofstream(conf) << "# no devices\n";
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        const bool before = mapped("libasound");
        dos::AlsaToneSink sink(nullptr);
        const bool made = mapped("libasound");
        sink.play(200, 10);
        const bool after = mapped("libasound");
        std::error_code ec;
        std::filesystem::remove_all(temp.path(), ec);
        std::exit(!before && !made && after ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::IsEmpty());
}

TEST(AlsaToneLibrary, MissingLibraryRingsTheBellAndWaits) {
  static std::atomic<int> rings{0};
  dos::AlsaToneSink sink([]() noexcept { ++rings; }, "libvelkora-no-such-audio.so.0");
  for (int round = 1; round <= 2; ++round) {
    const auto start = std::chrono::steady_clock::now();
    sink.play(440, 50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(rings.load(), round);
  }
}

}  // namespace

// DosBeep's checks and the tone sinks it hands tones to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/dos/bell_tone_sink.h"
#include "platform/dos/tone.h"
#include "platform/doscalls.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
using dos::Tone;

class BeepTest : public testing::Test {
 protected:
  // From here on DosBeep hands its tones to the recording sink, so the tests can check them
  // without a sound device.
  void SetUp() override { dos::setToneSink(sink); }
  void TearDown() override { dos::setToneSink(nullptr); }
  // Googletest builds a new fixture for each test, so each one starts with an empty recording.
  std::shared_ptr<dos::RecordingToneSink> sink = std::make_shared<dos::RecordingToneSink>();
};

TEST_F(BeepTest, FrequencyOutsideTheAudibleRangeIsRefusedAndSoundsNothing) {
  struct Case {
    ULONG hz;
    APIRET rc;
  };
  // The accepted range is tested on both sides of each end: 36 is refused and 37 accepted, 32767
  // accepted and 32768 refused.
  const Case cases[] = {
      {0, ERROR_INVALID_FREQUENCY},
      {36, ERROR_INVALID_FREQUENCY},
      {37, 0},
      {200, 0},
      {32767, 0},
      {32768, ERROR_INVALID_FREQUENCY},
      {0xFFFFFFFF, ERROR_INVALID_FREQUENCY},
  };
  std::vector<Tone> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(DosBeep(c.hz, 10), c.rc) << c.hz << " Hz";
    if (c.rc == 0) expected.push_back(Tone{c.hz, 10});
  }
  // Comparing the whole list also catches a refused tone that was recorded anyway; just 37, 200
  // and 32767 Hz may be there.
  EXPECT_EQ(sink->tones(), expected);
}

TEST_F(BeepTest, RecordingSinkKeepsTonesInOrderUntilCleared) {
  EXPECT_EQ(DosBeep(200, 100), 0u);
  EXPECT_EQ(DosBeep(500, 500), 0u);
  // A tone of no length is still accepted and recorded.
  EXPECT_EQ(DosBeep(200, 0), 0u);
  EXPECT_EQ(sink->tones(), (std::vector<Tone>{{200, 100}, {500, 500}, {200, 0}}));
  sink->clear();
  EXPECT_TRUE(sink->tones().empty());
  EXPECT_EQ(DosBeep(440, 1), 0u);
  EXPECT_EQ(sink->tones(), (std::vector<Tone>{{440, 1}}));
}

void beepOnce(void*) { DosBeep(200, 100); }

TEST_F(BeepTest, WaitForCountSeesTonesOfOtherThreadsAndTimesOut) {
  ASSERT_NE(_beginthread(beepOnce, nullptr, 32768, nullptr), -1);
  EXPECT_TRUE(sink->waitForCount(1, 10s));
  // One tone was played, so a wait for two has to run out; the short limit keeps the test quick.
  EXPECT_FALSE(sink->waitForCount(2, 20ms));
  EXPECT_EQ(sink->tones(), (std::vector<Tone>{{200, 100}}));
}

TEST_F(BeepTest, ClearingTheSinkBringsBackTheDefault) {
  EXPECT_EQ(dos::currentToneSink(), sink);
  dos::setToneSink(nullptr);
  const auto fallback = dos::currentToneSink();
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(fallback, sink);
  // Asking twice must give the same object, so the default is kept rather than made anew on each
  // call.
  EXPECT_EQ(dos::currentToneSink(), fallback);
}

// At namespace scope because countBell is a plain function and can capture nothing.
std::atomic<int> bells{0};
void countBell() noexcept { ++bells; }

TEST(BellToneSink, RingsOnceAndWaitsAsLongAsTheTone) {
  dos::BellToneSink sink(countBell);
  for (ULONG ms : {0u, 1u, 120u}) {
    // Reset for each length, so the count below belongs to one play() call; even a tone of 0 ms
    // must ring once.
    bells = 0;
    const auto start = std::chrono::steady_clock::now();
    sink.play(440, ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    EXPECT_EQ(bells, 1) << ms << " ms";
  }
}

}  // namespace

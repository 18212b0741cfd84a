// Code page 437 conversion: the program's texts survive the trip to the terminal and back, and
// input the code page cannot hold is refused rather than mangled.
#include "platform/cp437/cp437.h"

#include <gtest/gtest.h>

namespace {

TEST(Cp437, ProgramTextsConvertBothWays) {
  struct Case {
    std::string cp437;
    std::string utf8;
  };
  const Case cases[] = {
      {"Pa\xE1wort:", "Paßwort:"},
      {"~\x9A"
       "ber...",
       "~Über..."},
      {"S~ystemabschlu\xE1\tCtrl+Y", "S~ystemabschluß\tCtrl+Y"},
      {"J\x81rgen \x84\x94\x8E\x99", "Jürgen äöÄÖ"},
      {"\xC9\xCD\xBB\xBA\xC8\xBC\xDA\xC4\xBF\xB3\xC0\xD9", "╔═╗║╚╝┌─┐│└┘"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp437::toUtf8(c.cp437), c.utf8);
    EXPECT_EQ(cp437::fromUtf8(c.utf8), c.cp437);
  }
}

TEST(Cp437, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(cp437::fromUnicode(cp437::toUnicode(byte)), byte) << b;
  }
}

TEST(Cp437, RefusesWhatTheCodePageCannotHold) {
  EXPECT_EQ(cp437::fromUtf8("€uro"), std::nullopt);          // not in the code page
  EXPECT_EQ(cp437::fromUtf8("\xC3"), std::nullopt);          // cut short
  EXPECT_EQ(cp437::fromUtf8("\xC0\x80"), std::nullopt);      // overlong NUL
  EXPECT_EQ(cp437::fromUtf8("\xED\xA0\x80"), std::nullopt);  // surrogate
}

TEST(Cp437, DecoderAsksForMoreOnlyWhenTheSequenceIsIncomplete) {
  EXPECT_EQ(cp437::decodeUtf8("\xC3").length, 0u);
  EXPECT_EQ(cp437::decodeUtf8("\xE2\x95").length, 0u);
  const auto bad = cp437::decodeUtf8("\xC3x");
  EXPECT_EQ(bad.ch, U'\uFFFD');
  EXPECT_EQ(bad.length, 1u);
  const auto ue = cp437::decodeUtf8("ü!");
  EXPECT_EQ(ue.ch, U'ü');
  EXPECT_EQ(ue.length, 2u);
}

TEST(Cp437, AsciiStandInsStayReadable) {
  EXPECT_EQ(cp437::toAscii(0xC9), '+');
  EXPECT_EQ(cp437::toAscii(0xCD), '-');
  EXPECT_EQ(cp437::toAscii(0xBA), '|');
  EXPECT_EQ(cp437::toAscii(0x81), 'u');
  EXPECT_EQ(cp437::toAscii(0xE1), 's');
  EXPECT_EQ(cp437::toAscii('A'), 'A');
}

}  // namespace

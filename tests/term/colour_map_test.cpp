// Colours of command window cells on terminals of 256, 16, 8 and no colours: one table.
#include "platform/term/colour_map.h"

#include <gtest/gtest.h>

namespace {

using pm::Colour;

// Asks terminalColour for each colour at depths 256, 16, 8 and 2 and compares the index it
// returns; -1 is expected for the default colour and for every colour at depth 2.
TEST(ColourMap, NearestColourTheTerminalHas) {
  struct Case {
    const char* name;
    Colour colour;
    int c256, c16, c8, none;
  };
  // The 256-colour cube starts at 16, so rgb(0, 95, 255) is 16 + 36*0 + 6*1 + 5 = 27. Grey 232 + n
  // has level 8 + 10*n, so 128 is 244.
  const Case cases[] = {
      {"default", Colour{}, -1, -1, -1, -1},
      {"basic", Colour::indexed(2), 2, 2, 2, -1},
      {"bright falls back to its base", Colour::indexed(9), 9, 9, 1, -1},
      {"cube red", Colour::indexed(196), 196, 9, 1, -1},
      {"grey ramp", Colour::indexed(244), 244, 8, 7, -1},
      {"rgb on the grey ramp", Colour::rgb(128, 128, 128), 244, 8, 7, -1},
      {"rgb black stays off the themable sixteen", Colour::rgb(0, 0, 0), 16, 0, 0, -1},
      {"rgb in the cube", Colour::rgb(0, 95, 255), 27, 4, 4, -1},
      {"orange", Colour::rgb(250, 128, 0), 208, 3, 3, -1},
      {"rgb white", Colour::rgb(255, 255, 255), 231, 15, 7, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term::terminalColour(c.colour, 256), c.c256);
    EXPECT_EQ(term::terminalColour(c.colour, 16), c.c16);
    EXPECT_EQ(term::terminalColour(c.colour, 8), c.c8);
    EXPECT_EQ(term::terminalColour(c.colour, 2), c.none);
  }
}

}  // namespace

// Colour numbers for a terminal of direct colour, 256, 16, 8 or no colours.
#include "platform/term/colour_map.h"

#include <algorithm>
#include <array>

namespace term {
namespace {

constexpr std::array<Rgb, 16> kBasic = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

constexpr std::array<std::uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

int chroma(const Rgb& c) {
  return std::max({c.red, c.green, c.blue}) - std::min({c.red, c.green, c.blue});
}

// Straight distance favours a saturated colour for a grey (mid grey is nearer to xterm's yellow
// than to its white), so a difference in colourfulness counts as well.
int distance(const Rgb& a, const Rgb& b) {
  const int r = a.red - b.red;
  const int g = a.green - b.green;
  const int bl = a.blue - b.blue;
  const int c = chroma(a) - chroma(b);
  return r * r + g * g + bl * bl + c * c;
}

// The nearest of the colours first..last (xterm numbering).
int nearest(const Rgb& rgb, int first, int last) {
  int best = first;
  int bestDistance = distance(rgb, xtermRgb(static_cast<std::uint8_t>(first)));
  for (int i = first + 1; i <= last; ++i) {
    const int d = distance(rgb, xtermRgb(static_cast<std::uint8_t>(i)));
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace

Rgb xtermRgb(std::uint8_t index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    const int i = index - 16;
    return {kCubeLevels[static_cast<std::size_t>(i / 36)],
            kCubeLevels[static_cast<std::size_t>(i / 6 % 6)],
            kCubeLevels[static_cast<std::size_t>(i % 6)]};
  }
  const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
  return {grey, grey, grey};
}

int terminalColour(const pm::Colour& colour, int colours) {
  if (colour.kind == pm::Colour::Kind::Default || colours < 8) return -1;
  if (colours >= kDirectColours) {
    // Direct colour (terminfo's RGB): numbers below 8 are the basic colours, the rest 0xRRGGBB;
    // a colour that near to black is lifted just past them.
    if (colour.kind == pm::Colour::Kind::Indexed && colour.index < 8) return colour.index;
    const Rgb rgb = colour.kind == pm::Colour::Kind::Indexed
                        ? xtermRgb(colour.index)
                        : Rgb{colour.red, colour.green, colour.blue};
    return std::max(rgb.red << 16 | rgb.green << 8 | rgb.blue, 8);
  }
  if (colour.kind == pm::Colour::Kind::Indexed) {
    const int i = colour.index;
    if (colours >= 256 || i < 8) return i;
    if (i < 16) return colours >= 16 ? i : i - 8;  // bright colours fall back to their base
    return nearest(xtermRgb(colour.index), 0, colours >= 16 ? 15 : 7);
  }
  const Rgb rgb{colour.red, colour.green, colour.blue};
  // The first 16 of 256 are often themed by the person; the cube and the greys are not.
  return colours >= 256 ? nearest(rgb, 16, 255) : nearest(rgb, 0, colours >= 16 ? 15 : 7);
}

}  // namespace term

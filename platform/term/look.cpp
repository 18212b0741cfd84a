// Colours and attributes per drawing role, and the characters that stand for code page 437.
#include "platform/term/look.h"

#include <array>
#include <string_view>

#include "platform/cp437/cp437.h"

namespace term {
namespace {

using enum Colour;

struct StyleLooks {
  Look colour;
  Look mono;
};

// Indexed by pm::Style, in its order.
constexpr std::array<StyleLooks, kStyleCount> kLooks = {{
    {{Cyan, Blue, kPlain}, {White, Black, kPlain}},              // Desktop
    {{Black, White, kPlain}, {White, Black, kPlain}},            // Window
    {{Black, White, kPlain}, {White, Black, kPlain}},            // Border
    {{Blue, White, kBold}, {White, Black, kBold}},               // ActiveBorder
    {{Black, White, kPlain}, {White, Black, kPlain}},            // Title
    {{White, Blue, kBold}, {White, Black, kReverse | kBold}},    // ActiveTitle
    {{Black, Cyan, kPlain}, {White, Black, kUnderline}},         // Field
    {{Black, Green, kPlain}, {White, Black, kPlain}},            // Button
    {{White, Green, kBold}, {White, Black, kBold}},              // DefaultButton
    {{Yellow, Green, kBold}, {White, Black, kReverse | kBold}},  // FocusButton
    {{Red, Green, kBold}, {White, Black, kUnderline}},           // Mnemonic
    {{Black, White, kPlain}, {White, Black, kPlain}},            // Menu
    {{White, Black, kBold}, {White, Black, kReverse}},           // MenuSelected
    {{Red, White, kPlain}, {White, Black, kUnderline}},          // MenuMnemonic
    {{Black, White, kDim}, {White, Black, kDim}},                // MenuDisabled
    {{Black, Black, kBold}, {White, Black, kDim}},               // Shadow
    {{Black, Cyan, kPlain}, {White, Black, kReverse}},           // StatusLine
}};

// Line-drawing letters for the box characters 0xB3-0xDA. Double lines have no ACS form of their
// own and use the single ones, which keeps frames readable.
constexpr std::string_view kBoxAcs = "xuuukkuxkjjjkmvwtqnttmlvwtqnvvwwmmllnnjl";
static_assert(kBoxAcs.size() == 0xDA - 0xB3 + 1);

char acsOf(std::uint8_t b) {
  if (b >= 0xB3 && b <= 0xDA) return kBoxAcs[b - 0xB3];
  if (b >= 0xB0 && b <= 0xB2) return 'a';  // shades: checker board
  if (b >= 0xDB && b <= 0xDF) return '0';  // blocks
  return 0;
}

}  // namespace

Look lookOf(pm::Style style, bool colour) {
  const auto i = static_cast<std::size_t>(style);
  if (i >= kLooks.size()) return {};
  return colour ? kLooks[i].colour : kLooks[i].mono;
}

Glyph glyphOf(std::uint8_t b) {
  if (b < 0x20 || b == 0x7F) return {U' ', 0, ' '};
  return {cp437::toUnicode(b), acsOf(b), cp437::toAscii(b)};
}

}  // namespace term

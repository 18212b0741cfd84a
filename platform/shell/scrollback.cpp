// The scrollback's line format and its blocks. A line: one byte of flags, then runs until the
// line's end: the number of columns the run covers (varint), its style (two bytes of flags, a font
// byte if any, the colours' payloads), the length of its text (varint) and the text as UTF-8.
// Used by ScreenStore.
#include "platform/shell/scrollback.h"

#include <algorithm>

#include "platform/cp437/cp437.h"

namespace shell {

namespace {

// kWrapped and kDoubleWidth are masks, while kHeightShift is a shift count: bit 0 holds wrapped,
// bit 1 double width and bits 2 and 3 the double-height value.
enum LineFlag : std::uint8_t { kWrapped = 1, kDoubleWidth = 2, kHeightShift = 2 };
// kFont carries no style itself; it tells getStyle that a font byte follows the two flag bytes.
enum StyleFlag : std::uint8_t {
  kBold = 1,
  kItalic = 2,
  kReverse = 4,
  kStrike = 8,
  kBlink = 16,
  kProtect = 32,
  kFont = 64,
};

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02,
// and anything below 128 takes one byte.
void putVarint(std::vector<char>& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Stops at the end of the input or once the shift would reach 64, so a number cut short gives the
// bits read so far. `at` is left just past what was read.
std::size_t getVarint(std::span<const char> in, std::size_t& at) {
  std::size_t v = 0;
  for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

void putUtf8(std::vector<char>& out, char32_t ch) {
  if (ch < 0x80) {  // most of what scrolls by
    out.push_back(static_cast<char>(ch));
    return;
  }
  char bytes[4];
  out.insert(out.end(), bytes, bytes + cp437::encodeUtf8(ch, bytes));
}

// Only text this file wrote is decoded: well-formed by construction.
char32_t getUtf8(std::span<const char> in, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(in[at++]);
  // The lead byte gives the number of continuation bytes; the mask below then keeps its payload
  // bits, for example 0x3F >> 2 = 0x0F for a three-byte character.
  const int more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t ch = more == 0 ? lead : lead & (0x3F >> more);
  for (int i = 0; i < more && at < in.size(); ++i)
    ch = (ch << 6) | (static_cast<unsigned char>(in[at++]) & 0x3F);
  return ch;
}

std::uint8_t kindOf(const Colour& c) { return static_cast<std::uint8_t>(c.kind); }

// Writes the payload alone: one byte for an indexed colour, three for RGB, none otherwise. The
// kind itself is in putStyle's second byte, which getColour needs to know how much to read.
void putColour(std::vector<char>& out, const Colour& c) {
  if (c.kind == Colour::Kind::Indexed) {
    out.push_back(static_cast<char>(c.index));
  } else if (c.kind == Colour::Kind::Rgb) {
    out.push_back(static_cast<char>(c.red));
    out.push_back(static_cast<char>(c.green));
    out.push_back(static_cast<char>(c.blue));
  }
}

Colour getColour(std::span<const char> in, std::size_t& at, unsigned kind) {
  const auto byte = [&] {
    return at < in.size() ? static_cast<std::uint8_t>(in[at++]) : std::uint8_t{0};
  };
  if (kind == static_cast<unsigned>(Colour::Kind::Indexed)) return Colour::indexed(byte());
  if (kind == static_cast<unsigned>(Colour::Kind::Rgb)) {
    // Red and green are read into locals first because C++ leaves the evaluation order of call
    // arguments unspecified, and each byte() moves `at`.
    const std::uint8_t r = byte();
    const std::uint8_t g = byte();
    return Colour::rgb(r, g, byte());
  }
  return {};
}

void putStyle(std::vector<char>& out, const Cell& c) {
  const auto flags = static_cast<std::uint8_t>(
      (c.bold ? kBold : 0) | (c.italic ? kItalic : 0) | (c.reverse ? kReverse : 0) |
      (c.strike ? kStrike : 0) | (c.blink ? kBlink : 0) | (c.protect ? kProtect : 0) |
      (c.font != 0 ? kFont : 0));
  out.push_back(static_cast<char>(flags));
  // Underline takes bits 0 and 1, the foreground's kind bits 2 and 3, the background's bits 4 and
  // 5. The payloads after it must stay in the order getStyle reads: font, foreground, background.
  out.push_back(static_cast<char>((c.underline & 3) | (kindOf(c.fg) << 2) | (kindOf(c.bg) << 4)));
  if (c.font != 0) out.push_back(static_cast<char>(c.font));
  putColour(out, c.fg);
  putColour(out, c.bg);
}

Cell getStyle(std::span<const char> in, std::size_t& at) {
  Cell c;
  if (at + 2 > in.size()) {
    // A style cut short uses up the rest of the input, which also ends decode's loop.
    at = in.size();
    return c;
  }
  const auto flags = static_cast<std::uint8_t>(in[at++]);
  const auto kinds = static_cast<std::uint8_t>(in[at++]);
  c.bold = flags & kBold;
  c.italic = flags & kItalic;
  c.reverse = flags & kReverse;
  c.strike = flags & kStrike;
  c.blink = flags & kBlink;
  c.protect = flags & kProtect;
  if ((flags & kFont) && at < in.size()) c.font = static_cast<std::uint8_t>(in[at++]);
  c.underline = static_cast<Underline>(kinds & 3);
  c.fg = getColour(in, at, (kinds >> 2) & 3);
  c.bg = getColour(in, at, (kinds >> 4) & 3);
  return c;
}

void encode(std::span<const Cell> cells, LineAttrs attrs, std::vector<char>& out) {
  out.push_back(static_cast<char>((attrs.wrapped ? kWrapped : 0) |
                                  (attrs.doubleWidth ? kDoubleWidth : 0) |
                                  ((attrs.doubleHeight & 3) << kHeightShift)));
  // A line of nothing but blanks shrinks to its flags byte and decodes to no cells.
  std::size_t end = cells.size();
  while (end > 0 && cells[end - 1] == kBlankCell) --end;
  std::vector<char> text;
  for (std::size_t start = 0; start < end;) {
    const Cell& style = cells[start];
    std::size_t stop = start;
    text.clear();
    // The right half of a wide character joins the run whatever its style, so a pair is never
    // split. It adds a column to the count but no text.
    while (stop < end && (cells[stop].width == 0 || cells[stop].sameStyle(style))) {
      const Cell& c = cells[stop++];
      if (c.width == 0) continue;  // the right half of the wide character before it
      putUtf8(text, c.ch);
      for (char32_t mark : c.combining) {
        if (mark == 0) break;
        putUtf8(text, mark);
      }
    }
    putVarint(out, stop - start);
    putStyle(out, style);
    putVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    start = stop;
  }
}

// Rebuilds the cells run by run. Widths are not stored, so `widths` must give each character the
// width it had on the screen for the text to land in its old columns.
void decode(std::span<const char> in, std::vector<Cell>& cells, LineAttrs& attrs,
            CharWidth& widths) {
  cells.clear();
  attrs = {};
  if (in.empty()) return;
  const auto flags = static_cast<std::uint8_t>(in[0]);
  attrs.wrapped = flags & kWrapped;
  attrs.doubleWidth = flags & kDoubleWidth;
  attrs.doubleHeight = static_cast<std::uint8_t>((flags >> kHeightShift) & 3);
  std::size_t at = 1;
  while (at < in.size()) {
    const std::size_t count = getVarint(in, at);
    const Cell style = getStyle(in, at);
    const std::size_t length = getVarint(in, at);
    const std::size_t textEnd = std::min(in.size(), at + length);
    const std::size_t first = cells.size();
    while (at < textEnd) {
      const char32_t ch = getUtf8(in, at);
      const int width = widths.width(ch);
      // A zero-width character belongs to the cell before it; after a wide character that is the
      // left half, two cells back. The test against `first` keeps a mark from reaching into the
      // previous run. Marks beyond the free slots are dropped.
      if (width == 0 && cells.size() > first) {
        auto& marks =
            cells.back().width == 0 ? cells[cells.size() - 2].combining : cells.back().combining;
        const auto free = std::find(marks.begin(), marks.end(), char32_t{0});
        if (free != marks.end()) *free = ch;
        continue;
      }
      Cell c = style;
      c.ch = ch;
      cells.push_back(c);
      // The right half is pushed as a copy with no character and width 0, and then the left half,
      // now second from the end, gets width 2.
      if (width == 2) {
        c.ch = 0;
        c.width = 0;
        cells.push_back(c);
        cells[cells.size() - 2].width = 2;
      }
    }
    at = textEnd;
    // Columns stay where they were, whatever the text said.
    Cell blank = style;
    // Filling cells keep the run's style, so a run of 5 columns whose text yields 3 cells gets 2
    // styled blanks.
    blank.ch = U' ';
    cells.resize(first + count, blank);
  }
}

}  // namespace

// With the default bounds this is 3 MiB / 64 KiB = 48 blocks. The minimum of two means that making
// room for a new block leaves one full of older lines.
Scrollback::Scrollback(std::size_t maxLines, std::size_t maxBytes)
    : maxLines_(maxLines), maxBlocks_(std::max<std::size_t>(maxBytes / kBlockSize, 2)) {}

void Scrollback::push(std::span<const Cell> cells, LineAttrs attrs) {
  if (maxLines_ == 0) {
    // The line still uses up a number, so firstNumber() goes on counting without a stored line.
    ++nextSeq_;
    return;
  }
  scratch_.clear();
  encode(cells, attrs, scratch_);
  if (blocks_.empty() || blocks_.back().bytes.size() + scratch_.size() > kBlockSize) {
    // Goes through dropOldest line by line until the front block is gone, which keeps lines_ and
    // dropped_ right.
    if (blocks_.size() == maxBlocks_) {
      while (!blocks_.empty() && blocks_.size() == maxBlocks_) dropOldest();
    }
    Block block;
    // The full size is reserved at once, matching what bytes() counts for each block.
    block.bytes.reserve(kBlockSize);
    block.firstSeq = nextSeq_;
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  block.starts.push_back(static_cast<std::uint32_t>(block.bytes.size()));
  block.bytes.insert(block.bytes.end(), scratch_.begin(), scratch_.end());
  ++nextSeq_;
  ++lines_;
  // One line was added, so dropping one is enough to return to the bound.
  if (lines_ > maxLines_) dropOldest();
}

void Scrollback::dropOldest() {
  if (blocks_.empty()) return;
  ++dropped_;
  --lines_;
  // Dropped lines stay in the front block's bytes, merely skipped by dropped_, until its last line
  // goes and the whole block is freed.
  if (dropped_ >= blocks_.front().starts.size()) {
    blocks_.pop_front();
    dropped_ = 0;
  }
}

std::span<const char> Scrollback::lineBytes(std::size_t seq) const {
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), seq,
                                      [](std::size_t s, const Block& b) { return s < b.firstSeq; });
  const Block& block = *(after - 1);
  const std::size_t i = seq - block.firstSeq;
  const std::size_t start = block.starts[i];
  const std::size_t end = i + 1 < block.starts.size() ? block.starts[i + 1] : block.bytes.size();
  return std::span<const char>(block.bytes).subspan(start, end - start);
}

void Scrollback::read(std::size_t index, std::vector<Cell>& cells, LineAttrs& attrs,
                      CharWidth& widths) const {
  cells.clear();
  attrs = {};
  if (index >= lines_) return;
  decode(lineBytes(blocks_.front().firstSeq + dropped_ + index), cells, attrs, widths);
}

bool Scrollback::popNewest(std::vector<Cell>& cells, LineAttrs& attrs, CharWidth& widths) {
  if (lines_ == 0) return false;
  Block& block = blocks_.back();
  // Decoding comes before the cut below, since lineBytes returns a view into the block's own
  // bytes.
  decode(lineBytes(nextSeq_ - 1), cells, attrs, widths);
  block.bytes.resize(block.starts.back());
  block.starts.pop_back();
  // The number is given back for the next push, so the numbers within a block stay without gaps.
  --nextSeq_;
  --lines_;
  // A sole block may still have entries in starts that are all dropped lines; it goes too. With
  // more blocks, dropped_ speaks of the front one and says nothing about this one.
  if (block.starts.empty() || (blocks_.size() == 1 && block.starts.size() == dropped_)) {
    blocks_.pop_back();
    if (blocks_.empty()) dropped_ = 0;
  }
  return true;
}

// nextSeq_ is kept, so numbers are not used again after clearing and firstNumber() becomes the
// number of the next line pushed.
void Scrollback::clear() {
  blocks_.clear();
  dropped_ = 0;
  lines_ = 0;
}

}  // namespace shell

// The lines that left the top of a command window's primary screen, oldest first, kept compactly:
// each line is its flags and runs of cells that share a style, the run's text as UTF-8 (base
// characters and their combining marks; right halves of wide characters are implied), with
// trailing blank cells left out. A line of plain ASCII costs its text and a few bytes.
//
// Bounded twice: by lines (10,000 by default, 0 for none) and by bytes. Lines are kept in blocks of
// 64 KiB; a line never spans two blocks, and when a new block would pass the byte bound the oldest
// block's lines go. The byte bound is 3 MiB whatever the line bound is, so that no line bound
// takes velkora past its memory (8 MiB with a session open; about 4.4 MiB without scrollback):
// 10,000 lines of 120 columns of ASCII take about 1.3 MB (about 25,000 such lines fit), 10,000
// lines of 60 wide characters with a combining mark each about 3 MB, while the densest content
// (every cell a new colour, four combining marks each) stops at 3 MiB, a few thousand lines.
//
// Lines are numbered from 0, the oldest kept; beside that, each line keeps the number it was pushed
// with (firstNumber() is the oldest's), which does not change while older lines go. Widths of
// characters come from CharWidth, the same widths libvterm gave them on the screen. Used by
// ScreenStore on the desktop shell's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/shell/cell.h"
#include "platform/shell/char_width.h"

namespace shell {

class Scrollback {
 public:
  static constexpr std::size_t kDefaultMaxLines = 10000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{3} << 20;
  static constexpr std::size_t kBlockSize = std::size_t{64} << 10;

  // No line is kept with `maxLines` 0 (their numbers still count); otherwise two blocks at least.
  explicit Scrollback(std::size_t maxLines = kDefaultMaxLines,
                      std::size_t maxBytes = kDefaultMaxBytes);

  // Adds a line as the newest; the oldest go when a bound is reached.
  void push(std::span<const Cell> cells, LineAttrs attrs);
  // Takes the newest line back out; false when there is none.
  bool popNewest(std::vector<Cell>& cells, LineAttrs& attrs, CharWidth& widths);
  // Line `index` (0 the oldest): its cells up to the last one that is not a plain blank.
  void read(std::size_t index, std::vector<Cell>& cells, LineAttrs& attrs, CharWidth& widths) const;
  std::size_t size() const { return lines_; }
  // The number the oldest kept line was pushed with: how many lines went before it, less those
  // taken back out.
  std::size_t firstNumber() const { return nextSeq_ - lines_; }
  // Bytes the blocks hold (their capacity: what counts against the byte bound).
  std::size_t bytes() const { return blocks_.size() * kBlockSize; }
  void clear();

 private:
  struct Block {
    std::vector<char> bytes;
    std::vector<std::uint32_t> starts;  // where each line starts in bytes
    std::size_t firstSeq = 0;           // sequence number of starts[0]
  };
  void dropOldest();
  // The line with sequence number `seq` as bytes.
  std::span<const char> lineBytes(std::size_t seq) const;

  std::size_t maxLines_;
  std::size_t maxBlocks_;
  std::deque<Block> blocks_;
  std::size_t dropped_ = 0;  // lines of the front block already gone
  std::size_t lines_ = 0;
  std::size_t nextSeq_ = 0;
  std::vector<char> scratch_;  // a line being encoded
};

}  // namespace shell

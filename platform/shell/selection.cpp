// A selection's extent: its ends in order, grown over wide characters, words or wrapped lines,
// reading the model's lines as they are now.
#include "platform/shell/selection.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

namespace {

// The model's lines, one read at a time (reading a scrollback line decodes it).
class Lines {
 public:
  explicit Lines(const TerminalModel& model) : model_(model) {}

  const std::vector<Cell>& cells(long line) {
    read(line);
    return cells_;
  }
  // The text of `line` goes on in the next one.
  bool wraps(long line) {
    read(line);
    return attrs_.wrapped;
  }
  int cols() const { return model_.cols(); }

 private:
  void read(long line) {
    if (line == read_) return;
    model_.line(line, cells_, attrs_);
    read_ = line;
  }

  const TerminalModel& model_;
  long read_ = std::numeric_limits<long>::min();  // none yet
  std::vector<Cell> cells_;
  LineAttrs attrs_;
};

// The left half of the character at `at`.
TextPoint characterStart(Lines& lines, TextPoint at) {
  if (at.col > 0 && lines.cells(at.line)[static_cast<std::size_t>(at.col)].width == 0) --at.col;
  return at;
}

// Just past the character at `at`.
TextPoint characterEnd(Lines& lines, TextPoint at) {
  const Cell& c = lines.cells(at.line)[static_cast<std::size_t>(at.col)];
  at.col = std::min(at.col + (c.width == 2 ? 2 : 1), lines.cols());
  return at;
}

// Characters a double click takes together: letters, digits and what paths, addresses and
// options are made of; blanks go together too, and any other character only with its like.
char32_t wordClass(char32_t ch) {
  static constexpr std::u32string_view kApart = U"\"'`()[]{}<>,;|";
  if (ch == U' ') return U' ';
  if (kApart.find(ch) != std::u32string_view::npos) return ch;
  return 0;
}

char32_t classAt(Lines& lines, TextPoint at) {
  return wordClass(lines.cells(at.line)[static_cast<std::size_t>(at.col)].ch);
}

// The character before `at`, on the line before where that one wrapped into it.
bool stepBack(Lines& lines, TextPoint& at) {
  if (at.col > 0) {
    at = characterStart(lines, {at.line, at.col - 1});
    return true;
  }
  if (!lines.wraps(at.line - 1)) return false;
  at = characterStart(lines, {at.line - 1, lines.cols() - 1});
  return true;
}

// The character after `at`, on the line after where this one wraps.
bool stepForward(Lines& lines, TextPoint& at) {
  const TextPoint next = characterEnd(lines, at);
  if (next.col < lines.cols()) {
    at = next;
    return true;
  }
  if (!lines.wraps(at.line)) return false;
  at = {at.line + 1, 0};
  return true;
}

TextPoint wordStart(Lines& lines, TextPoint at) {
  at = characterStart(lines, at);
  const char32_t kind = classAt(lines, at);
  for (TextPoint before = at; stepBack(lines, before) && classAt(lines, before) == kind;)
    at = before;
  return at;
}

TextPoint wordEnd(Lines& lines, TextPoint at) {
  at = characterStart(lines, at);
  const char32_t kind = classAt(lines, at);
  for (TextPoint after = at; stepForward(lines, after) && classAt(lines, after) == kind;)
    at = after;
  return characterEnd(lines, at);
}

}  // namespace

TextRange extentOf(const Selection& selection, const TerminalModel& model) {
  Lines lines(model);
  const int cols = model.cols();
  const auto clamp = [&](TextPoint p) {
    p.col = std::clamp(p.col, 0, cols - 1);
    return p;
  };
  TextPoint from = clamp(std::min(selection.anchor, selection.head));
  TextPoint to = clamp(std::max(selection.anchor, selection.head));
  switch (selection.unit) {
    case SelectionUnit::Cell:
      return {characterStart(lines, from), characterEnd(lines, to)};
    case SelectionUnit::Word:
      return {wordStart(lines, from), wordEnd(lines, to)};
    case SelectionUnit::Line:
      while (from.line > model.firstLine() && lines.wraps(from.line - 1)) --from.line;
      while (to.line + 1 < model.screenTop() + model.rows() && lines.wraps(to.line)) ++to.line;
      return {{from.line, 0}, {to.line, cols}};
  }
  return {from, to};
}

std::string selectedText(const Selection& selection, const TerminalModel& model) {
  const TextRange range = extentOf(selection, model);
  return model.text(range.from, range.to);
}

}  // namespace shell

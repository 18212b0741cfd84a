// The command window's terminal model: tables of what a program writes and the cells, cursor and
// damage that follow; resizing; keys and the emulator's answers as bytes for the pty; and random
// input, checked against a model that replays the same input and reads the whole screen once.
#include "platform/shell/terminal_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cp437/cp437.h"
#include "tests/shell/model_feed.h"

namespace shell {

// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in the
// namespace of the types they print. Elsewhere they would not be found, and a failed comparison
// would fall back to a dump of raw bytes.
void PrintTo(const Colour& c, std::ostream* os) {
  switch (c.kind) {
    case Colour::Kind::Default:
      *os << "default";
      break;
    // The conversion to int makes the index print as a number; a byte-sized integer sent to the
    // stream directly would come out as a character.
    case Colour::Kind::Indexed:
      *os << "index " << int{c.index};
      break;
    case Colour::Kind::Rgb:
      *os << "rgb(" << int{c.red} << "," << int{c.green} << "," << int{c.blue} << ")";
      break;
  }
}

// Names only the attributes that are set, so that the expected and the actual cell in a failure
// message differ visibly in just the part that is wrong. A plain letter prints as its code point,
// width and the two colours.
void PrintTo(const Cell& c, std::ostream* os) {
  // The buffer serves both formats. The longer one, " +U+" with the eight hex digits of a full
  // 32-bit value, takes 12 characters and the terminator, so 16 bytes hold even a code point that
  // is out of range.
  char ch[16];
  std::snprintf(ch, sizeof ch, "U+%04X", static_cast<unsigned>(c.ch));
  *os << "{" << ch << " width " << int{c.width};
  // The marks fill the array from the front and a 0 ends them early; with every slot in use there
  // is no 0, and the range of the loop ends it.
  for (char32_t mark : c.combining) {
    if (mark == 0) break;
    std::snprintf(ch, sizeof ch, " +U+%04X", static_cast<unsigned>(mark));
    *os << ch;
  }
  if (c.bold) *os << " bold";
  // The underline is a style rather than a flag, so its number is printed to tell a single line
  // from a double or a curly one.
  if (c.underline) *os << " underline " << int{c.underline};
  if (c.italic) *os << " italic";
  if (c.reverse) *os << " reverse";
  if (c.strike) *os << " strike";
  if (c.blink) *os << " blink";
  if (c.protect) *os << " protected";
  if (c.font) *os << " font " << int{c.font};
  *os << " fg ";
  PrintTo(c.fg, os);
  *os << " bg ";
  PrintTo(c.bg, os);
  *os << "}";
}

// The end column is exclusive: a span over the first two cells of a row prints as "cols 0-2".
void PrintTo(const DamageSpan& s, std::ostream* os) {
  *os << "{row " << s.row << ", cols " << s.startCol << "-" << s.endCol << "}";
}

void PrintTo(const Cursor& c, std::ostream* os) {
  *os << "{" << c.row << "," << c.col << (c.visible ? " visible}" : " hidden}");
}

}  // namespace shell

namespace {

using shell::Cell;
using shell::Colour;
using shell::Cursor;
using shell::DamageSpan;
using shell::Key;
using shell::TerminalModel;
using shelltest::feed;

std::string utf8(char32_t ch) {
  std::string out;
  cp437::appendUtf8(out, ch);
  return out;
}

// A row of the grid as text, right halves of wide characters left out, trailing blanks cut.
std::string rowText(const TerminalModel& model, int row) {
  // For "a中b" the cells are a, the wide character, its right half and b; the half has width 0 and
  // adds nothing, so the text has three characters from four columns.
  std::string text;
  for (int col = 0; col < model.cols(); ++col) {
    const Cell& c = model.cell(row, col);
    if (c.width != 0) text += utf8(c.ch);
  }
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps round to 0, so the result is
  // the empty string. Blanks a program wrote at the end of a row are cut just like cells never
  // written.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Gives one entry for each row, blank ones included, so an expected list has to have as many
// strings as the terminal has rows.
std::vector<std::string> screenText(const TerminalModel& model) {
  std::vector<std::string> rows;
  for (int row = 0; row < model.rows(); ++row) rows.push_back(rowText(model, row));
  return rows;
}

// Starts from a default Cell, and the helpers below take a cell by value and return it with one
// thing changed. They can therefore be nested, as in reverse(underline(bold(chr('A')))), and an
// expected cell differs from the default only in what its case names.
Cell chr(char32_t ch, std::uint8_t width = 1) {
  Cell c;
  c.ch = ch;
  c.width = width;
  return c;
}
// Sets the first slot for marks only, so a second call on the same cell replaces the mark instead
// of adding one.
Cell withMark(Cell c, char32_t mark) {
  c.combining[0] = mark;
  return c;
}
Cell bold(Cell c) {
  c.bold = true;
  return c;
}
Cell underline(Cell c, shell::Underline style = shell::kUnderlineSingle) {
  c.underline = style;
  return c;
}
Cell reverse(Cell c) {
  c.reverse = true;
  return c;
}
Cell fg(Cell c, Colour colour) {
  c.fg = colour;
  return c;
}
Cell bg(Cell c, Colour colour) {
  c.bg = colour;
  return c;
}
// What an erased or never written cell is expected to hold: a space of width 1 in default colours,
// not a zero character.
const Cell kBlank = chr(U' ');
// The second column of a wide character holds no character of its own: both its code point and its
// width are 0.
const Cell kRightHalf = chr(0, 0);

// Row and column count from 0, while the escape sequences in the input count from 1: "\x1b[5;10Hx"
// is looked up at row 4, column 9. A name that begins with two spaces looks at another cell of the
// case before it.
struct CellCase {
  const char* name;
  std::string input;
  int row;
  int col;
  Cell expected;
};

const std::vector<CellCase>& cellCases() {
  // Built on the first call, when the file's constants such as kBlank are already initialised.
  // Literals are split where a hex digit follows a hex escape, because "\x9fe" would be read as a
  // single escape. As an example of the repeats, an a and 80 copies of a wide character put pairs
  // in columns 1-2 up to 77-78; column 79 cannot hold a pair and stays blank, and the next copy
  // starts row 1.
  static const std::vector<CellCase> table = {
      {"plain text", "hello", 0, 4, chr('o')},
      {"after the text", "hello", 0, 5, kBlank},
      {"umlaut",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       0, 2, chr(U'ü')},
      {"sharp s after an umlaut",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       0, 3, chr(U'ß')},
      {"Cyrillic", "\xd0\xb6", 0, 0, chr(U'ж')},
      {"CJK wide character",
       "a\xe4\xb8\xad"
       "b",
       0, 1, chr(U'中', 2)},
      {"its right half",
       "a\xe4\xb8\xad"
       "b",
       0, 2, kRightHalf},
      {"after the wide character",
       "a\xe4\xb8\xad"
       "b",
       0, 3, chr('b')},
      {"emoji outside the BMP", "\xf0\x9f\x98\x80", 0, 0, chr(U'\U0001F600', 2)},
      {"combining accent",
       "e\xcc\x81"
       "x",
       0, 0, withMark(chr('e'), U'\u0301')},
      {"after the combined character",
       "e\xcc\x81"
       "x",
       0, 1, chr('x')},
      {"invalid UTF-8",
       "\xff"
       "z",
       0, 0, chr(U'\uFFFD')},
      {"beyond Unicode", "\xf8\x88\x80\x80\x80", 0, 0, chr(U'\uFFFD')},
      {"C1 control as UTF-8 never reaches a cell",
       "\xc2\x85"
       "z",
       0, 0, chr(U'\uFFFD')},
      {"narrow character over a right half", "\xe4\xb8\xad\x1b[1;2Hx", 0, 0, kBlank},
      {"  the narrow character", "\xe4\xb8\xad\x1b[1;2Hx", 0, 1, chr('x')},
      {"left half erased", "\xe4\xb8\xad\x1b[1;1H\x1b[1X", 0, 0, kBlank},
      {"  right half of it", "\xe4\xb8\xad\x1b[1;1H\x1b[1X", 0, 1, kBlank},
      {"bold", "\x1b[1mB", 0, 0, bold(chr('B'))},
      {"underline", "\x1b[4mU", 0, 0, underline(chr('U'))},
      {"double underline", "\x1b[21mU", 0, 0, underline(chr('U'), shell::kUnderlineDouble)},
      {"curly underline", "\x1b[4:3mU", 0, 0, underline(chr('U'), shell::kUnderlineCurly)},
      {"reverse", "\x1b[7mR", 0, 0, reverse(chr('R'))},
      {"attributes together", "\x1b[1;4;7mA", 0, 0, reverse(underline(bold(chr('A'))))},
      {"reset", "\x1b[1;4;7;31m\x1b[0mN", 0, 0, chr('N')},
      {"bold off", "\x1b[1m\x1b[22mN", 0, 0, chr('N')},
      {"red", "\x1b[31mr", 0, 0, fg(chr('r'), Colour::indexed(1))},
      {"bright red", "\x1b[91mr", 0, 0, fg(chr('r'), Colour::indexed(9))},
      {"blue background", "\x1b[44mb", 0, 0, bg(chr('b'), Colour::indexed(4))},
      {"bright yellow background", "\x1b[103mb", 0, 0, bg(chr('b'), Colour::indexed(11))},
      {"256-colour foreground", "\x1b[38;5;208mx", 0, 0, fg(chr('x'), Colour::indexed(208))},
      {"256-colour background", "\x1b[48;5;17mx", 0, 0, bg(chr('x'), Colour::indexed(17))},
      {"RGB foreground", "\x1b[38;2;10;20;30mx", 0, 0, fg(chr('x'), Colour::rgb(10, 20, 30))},
      {"default foreground again", "\x1b[31m\x1b[39mx", 0, 0, chr('x')},
      {"erase keeps the background colour", "\x1b[44m\x1b[2J", 5, 5,
       bg(kBlank, Colour::indexed(4))},
      {"cursor position", "\x1b[5;10Hx", 4, 9, chr('x')},
      {"cursor back", "ab\x1b[2Dc", 0, 0, chr('c')},
      {"cursor up", "\x1b[3;3H\x1b[Ax", 1, 2, chr('x')},
      {"line wrap", std::string(80, 'x') + "y", 1, 0, chr('y')},
      {"tab", "\tt", 0, 8, chr('t')},
      {"clear screen", "abc\x1b[2J", 0, 0, kBlank},
      {"clear to end of line", "abc\x1b[1;2H\x1b[K", 0, 1, kBlank},
      {"  keeps what is before", "abc\x1b[1;2H\x1b[K", 0, 0, chr('a')},
      {"scroll at the bottom", "\x1b[24;1HZ\r\n", 22, 0, chr('Z')},
      {"reverse index at the top", "X\x1b[1;1H\x1bM", 1, 0, chr('X')},
      {"repeat of a narrow character", "x\x1b[3b", 0, 3, chr('x')},
      {"  no further", "x\x1b[3b", 0, 4, kBlank},
      {"repeat of a wide character keeps the last column free", "a\xe4\xb8\xad\x1b[80b", 0, 79,
       kBlank},
      {"  and wraps", "a\xe4\xb8\xad\x1b[80b", 1, 0, chr(U'中', 2)},
      {"repeat of a wide character from the second last column", "\x1b[1;79H\xe4\xb8\xad\x1b[b", 1,
       0, chr(U'中', 2)},
      {"repeat of an emoji after controls", "a\xf0\x9f\x98\x80\r\n\x1b[1;80H\x1b[b", 1, 0,
       chr(U'\U0001F600', 2)},
      {"repeat of a wide character fills at most a screenful", "\xe4\xb8\xad\x1b[4000000000b", 22,
       78, chr(U'中', 2)},
      {"repeat with nothing written before", "\x1b[3bz", 0, 0, chr('z')},
      {"sixteen arguments", "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mx", 0, 0, bold(chr('x'))},
      {"more arguments than libvterm keeps", "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mx", 0, 0,
       chr('x')},
      {"more arguments in colour parts", "\x1b[38:2:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1mx", 0, 0,
       chr('x')},
      {"repeat after intermediates, with nothing written before", "\x1b/[3bz", 0, 0, chr('z')},
      {"repeat of a lone combining mark", "\xcc\x81\x1b[3bz", 0, 0, chr('z')},
      {"repeat of a private kind", "\xe4\xb8\xad\x1b[?3b", 0, 2, kBlank},
      {"repeat after invalid UTF-8", "\xff\x1b[3bz", 0, 1, chr('z')},
      {"repeat ended by CAN",
       "x\x1b[3\x18"
       "b",
       0, 1, chr('b')},
      {"alternate screen starts empty", "main\x1b[?1049h", 0, 0, kBlank},
      {"back from the alternate screen", "main\x1b[?1049h\x1b[Halt\x1b[?1049l", 0, 0, chr('m')},
  };
  return table;
}

// Runs each case twice on fresh models and expects the same cell, so that a sequence or a UTF-8
// character cut between two reads has to be carried over from one feed to the next.
TEST(TerminalModelCells, EachSequenceLeavesTheExpectedCellWholeOrByteByByte) {
  for (const CellCase& c : cellCases()) {
    SCOPED_TRACE(c.name);
    TerminalModel whole(24, 80);
    feed(whole, c.input);
    // The tests in this file take the damage after the last feed or resize and before they read
    // cells. Keep that order in new cases; the cursor and the size are read without it.
    whole.takeDamage();
    EXPECT_EQ(whole.cell(c.row, c.col), c.expected);

    TerminalModel split(24, 80);
    // The view points at the loop variable and is good for this one call only. The wide character
    // in the table arrives here as three feeds, E4, B8 and AD, none of which is a character by
    // itself.
    for (char byte : c.input) feed(split, std::string_view(&byte, 1));
    split.takeDamage();
    EXPECT_EQ(split.cell(c.row, c.col), c.expected) << "fed one byte at a time";
  }
}

struct ScreenCase {
  const char* name;
  std::string input;
  std::vector<std::string> rows;  // on a terminal of 4 rows by 10 columns
};

TEST(TerminalModelCells, LinesScrollAndClearAsAWhole) {
  // In the scroll region case the margins are rows 2 and 3, with x on the upper and y on the
  // lower. The newline on the lower margin scrolls just these two rows: x is lost, y moves up and
  // "top" stays. In the long line case ten digits fill the last row, x wraps, and the scroll
  // pushes out a.
  const std::vector<ScreenCase> cases = {
      {"four lines", "a\r\nb\r\nc\r\nd", {"a", "b", "c", "d"}},
      {"scroll up by one", "a\r\nb\r\nc\r\nd\r\ne", {"b", "c", "d", "e"}},
      {"long line wraps and scrolls",
       "a\r\nb\r\nc\r\n0123456789xy",
       {"b", "c", "0123456789", "xy"}},
      {"scroll region", "top\x1b[2;3r\x1b[2;1Hx\x1b[3;1Hy\n", {"top", "y", "", ""}},
      {"insert line", "a\r\nb\r\nc\x1b[2;1H\x1b[L", {"a", "", "b", "c"}},
      {"delete line", "a\r\nb\r\nc\x1b[1;1H\x1b[M", {"b", "c", "", ""}},
      {"delete characters", "abcdef\x1b[1;2H\x1b[2P", {"adef", "", "", ""}},
      {"insert characters", "abc\x1b[1;2H\x1b[2@", {"a  bc", "", "", ""}},
      {"erase below", "a\r\nb\r\nc\x1b[2;1H\x1b[J", {"a", "", "", ""}},
      {"erase above", "a\r\nb\r\nc\x1b[2;1H\x1b[1J", {"", "", "c", ""}},
      {"full reset",
       "a\r\nb\x1b"
       "c",
       {"", "", "", ""}},
      {"wide characters wrap whole", "012345678\xe4\xb8\xad", {"012345678", "中", "", ""}},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(4, 10);
    feed(model, c.input);
    model.takeDamage();
    EXPECT_EQ(screenText(model), c.rows);
  }
}

TEST(TerminalModelCursor, FollowsTheProgramAndStaysInside) {
  struct Case {
    const char* name;
    std::string input;
    Cursor expected;
  };
  // Eighty characters leave the cursor on column 79, not 80: the wrap waits for the next
  // character. Sixty newlines stop at row 23 as the screen scrolls beneath the cursor. The case
  // with a zero byte gives its length explicitly, because a string built from the bare literal
  // would end at that byte.
  const std::vector<Case> cases = {
      {"start", "", {0, 0, true}},
      {"after text", "abc", {0, 3, true}},
      {"after a wide character", "\xe4\xb8\xad", {0, 2, true}},
      {"addressed", "\x1b[5;10H", {4, 9, true}},
      {"beyond the corner", "\x1b[99;999H", {23, 79, true}},
      {"huge numbers", "\x1b[65535;99999999999H", {23, 79, true}},
      {"full line stays on the last column", std::string(80, 'x'), {0, 79, true}},
      {"many lines", std::string(60, '\n'), {23, 0, true}},
      {"up past the top", "\x1b[3;3H\x1b[50A", {0, 2, true}},
      // Each byte of them shows as U+FFFD.
      {"C1 controls written in UTF-8 at the start", "\xc2\x85\xc2\x80", {0, 4, true}},
      {"  with a control in between", std::string("\xc2\x00\x93", 3), {0, 2, true}},
      {"hidden", "\x1b[?25l", {0, 0, false}},
      {"shown again", "\x1b[?25l\x1b[?25h", {0, 0, true}},
      {"saved and restored",
       "\x1b[3;4H\x1b"
       "7\x1b[10;10H\x1b"
       "8",
       {2, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(24, 80);
    feed(model, c.input);
    EXPECT_EQ(model.cursor(), c.expected);
  }
}

// The spans come in row order with an exclusive end column, since the vectors are compared element
// by element with what the model returns.
std::vector<DamageSpan> wholeScreen(int rows, int cols) {
  std::vector<DamageSpan> spans;
  for (int row = 0; row < rows; ++row) spans.push_back({row, 0, cols});
  return spans;
}

// Damage on a terminal of 4 rows by 10 columns: after `before` has been fed and taken, feeding
// `input` damages exactly `spans`.
TEST(TerminalModelDamage, CoversExactlyTheChangedCells) {
  struct Case {
    const char* name;
    std::string before;
    std::string input;
    std::vector<DamageSpan> spans;
  };
  // Deleting b from "abcd" shifts c and d to the left and blanks the last place, so columns 1 to 3
  // change and the span is {0, 1, 4}. Erasing with a coloured background changes every cell of an
  // empty row, while writing the same text again changes none.
  const std::vector<Case> cases = {
      {"text at the start", "", "ab", {{0, 0, 2}}},
      {"two places on one row", "", "a\x1b[1;5Hb", {{0, 0, 1}, {0, 4, 5}}},
      {"two rows", "", "a\x1b[3;7Hb", {{0, 0, 1}, {2, 6, 7}}},
      {"the same text again", "ab", "\x1b[Hab", {}},
      {"a space over a blank", "", " ", {}},
      {"attribute only", "ab", "\x1b[H\x1b[1ma", {{0, 0, 1}}},
      {"colour only", "ab", "\x1b[1;2H\x1b[32mb", {{0, 1, 2}}},
      {"cursor moves alone", "", "\x1b[3;3H", {}},
      {"wide character", "", "\xe4\xb8\xad", {{0, 0, 2}}},
      {"combining accent alone", "", "\xcc\x81", {{0, 0, 1}}},
      {"wide over wide: whole characters", "\xe4\xb8\xad", "\x1b[H\xe6\x97\xa5", {{0, 0, 2}}},
      {"narrow over a right half: the left half goes too",
       "\xe4\xb8\xad",
       "\x1b[1;2Hx",
       {{0, 0, 2}}},
      {"clear touches only what was written", "ab\x1b[3;4Hc", "\x1b[2J", {{0, 0, 2}, {2, 3, 4}}},
      // Rows that moved count whole, whatever they hold.
      {"scroll", "a\r\nb\r\nc\r\nd", "\r\n", wholeScreen(4, 10)},
      {"scroll of equal lines", "x\r\nx\r\nx\r\nx", "\r\nx", wholeScreen(4, 10)},
      {"scroll inside margins", "\x1b[2;3r", "\x1b[3;1H\n", {{1, 0, 10}, {2, 0, 10}}},
      {"delete a character", "abcd", "\x1b[1;2H\x1b[P", {{0, 1, 4}}},
      {"erase a line with a colour", "ab", "\x1b[2;1H\x1b[41m\x1b[K", {{1, 0, 10}}},
      {"erase the rest of a line", "abcd", "\x1b[1;3H\x1b[K", {{0, 2, 4}}},
      {"double width line", "ab", "\x1b#6", {{0, 0, 10}}},
      // Each cell that changed, even when it changed back before the damage was taken.
      {"to the alternate screen and back", "abc", "\x1b[?1049h\x1b[?1049l", {{0, 0, 3}}},
      {"to the alternate screen with text on it",
       "abc",
       "\x1b[?1049h\x1b[3;1Hz",
       {{0, 0, 3}, {2, 0, 1}}},
      {"alternate screen", "abc", "\x1b[?1049h", {{0, 0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(4, 10);
    feed(model, c.before);
    // Needed even when nothing was fed before: the first take of a new model reports the whole
    // screen, which would hide the spans of the input.
    model.takeDamage();
    feed(model, c.input);
    EXPECT_EQ(model.takeDamage(), c.spans);
    EXPECT_EQ(model.takeDamage(), std::vector<DamageSpan>{}) << "taken twice";
  }
}

TEST(TerminalModelDamage, FirstTakeAfterStartOrResizeIsTheWholeScreen) {
  TerminalModel model(3, 4);
  EXPECT_EQ(model.takeDamage(), wholeScreen(3, 4));
  EXPECT_EQ(model.takeDamage(), std::vector<DamageSpan>{});
  model.resize(5, 7);
  EXPECT_EQ(model.takeDamage(), wholeScreen(5, 7));
  // A resize to the size the terminal already has must not mark anything, or each repeated size
  // message would cost a full redraw.
  model.resize(5, 7);
  EXPECT_EQ(model.takeDamage(), std::vector<DamageSpan>{}) << "same size again";
}

TEST(TerminalModelResize, KeepsTheTextAndTheCursorInside) {
  TerminalModel model(4, 10);
  feed(model, "hello\r\nworld");
  model.resize(6, 20);
  EXPECT_EQ(model.rows(), 6);
  EXPECT_EQ(model.cols(), 20);
  model.takeDamage();
  EXPECT_EQ(rowText(model, 0), "hello");
  EXPECT_EQ(rowText(model, 1), "world");
  // The five letters of "world" leave the cursor at column 5 of row 1, and growing the terminal
  // must not move it. The extra parentheses keep the commas inside the braces from splitting the
  // macro's argument.
  EXPECT_EQ(model.cursor(), (Cursor{1, 5, true}));
  feed(model, "\x1b[6;20H*");
  model.takeDamage();
  EXPECT_EQ(model.cell(5, 19), chr('*')) << "the new corner is in use";

  // Smaller than where the cursor is: the cursor's line stays in sight, and the terminal goes
  // on at its new size.
  feed(model, "\x1b[5;1Habc");
  // The text stands on row 4 with the cursor behind it at column 3. With two rows and three
  // columns left, that line becomes row 0 and the column is pulled back from 3 to 2, the last one.
  model.resize(2, 3);
  EXPECT_EQ(model.cursor(), (Cursor{0, 2, true}));
  model.takeDamage();
  EXPECT_EQ(screenText(model), (std::vector<std::string>{"abc", ""}));
  // Seven letters on three columns need three lines, one more than there are, so "abc" scrolls
  // away. This shows that wrapping and scrolling both use the new size.
  feed(model, "\x1b[H\x1b[2Jabcdefg");
  model.takeDamage();
  EXPECT_EQ(screenText(model), (std::vector<std::string>{"def", "g"}));
}

// libvterm on its own leaves the cursor outside a screen that got smaller in these cases, and then
// reads and writes past its tables when the program writes on.
TEST(TerminalModelResize, NoPositionOutsideASmallerScreenSurvives) {
  struct Case {
    const char* name;
    std::string before;  // on 7 rows by 42 columns
    std::string after;   // on 2 rows by 10 columns
  };
  // Each case leaves a position or text that the smaller screen does not have. The saved cursor,
  // for instance, is at row 5, column 29 when the terminal shrinks to 2 by 10, and the restore
  // afterwards must still land inside.
  const std::vector<Case> cases = {
      {"lines in use below the cursor", "\x1b[7;1Hbottom\x1b[1;5H", ""},
      {"cursor saved further down",
       "\x1b[6;30H\x1b"
       "7\x1b[H",
       "\x1b"
       "8"},
      {"cursor kept by the alternate screen", "\x1b[6;30H\x1b[?1049h", "\x1b[?1049l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(7, 42);
    feed(model, c.before);
    model.resize(2, 10);
    feed(model, c.after);
    const Cursor cursor = model.cursor();
    // Has to be an ASSERT: the position is used below to index the grid, which must not happen
    // with a row or column outside it.
    ASSERT_TRUE(cursor.row >= 0 && cursor.row < 2 && cursor.col >= 0 && cursor.col < 10)
        << cursor.row << "," << cursor.col;
    // Writes at the position just reported. Finding the letter in that very cell shows that the
    // reported cursor is the place where the next character goes, and not merely a number brought
    // into range.
    feed(model, "x");
    model.takeDamage();
    EXPECT_EQ(model.cell(cursor.row, cursor.col), chr('x'));
  }
}

// Margins of a larger screen would leave libvterm scrolling rows that are gone.
TEST(TerminalModelResize, MarginsGoBackToTheWholeScreen) {
  TerminalModel model(12, 40);
  // Sets top and bottom margins of 5 and 12, then turns on left and right margins and sets them to
  // 5 and 40. All but the 5s lie outside the terminal in both directions after the resize, and the
  // 5 is below its last row.
  feed(model, "\x1b[5;12r\x1b[?69h\x1b[5;40s\x1b[3;3H");
  model.resize(2, 10);
  // The digits fill all ten columns, c wraps, and the scroll leaves the last two lines. Margins
  // left over would change where the line breaks or which rows move.
  feed(model, "a\r\nb\r\n0123456789c");
  model.takeDamage();
  EXPECT_EQ(screenText(model), (std::vector<std::string>{"0123456789", "c"}));
}

TEST(TerminalModelResize, SizesOutsideTheLimitsAreClamped) {
  // The smallest terminal is one row by two columns; two, because a wide character needs a pair of
  // cells.
  TerminalModel model(0, -5);
  EXPECT_EQ(model.rows(), 1);
  EXPECT_EQ(model.cols(), 2);
  feed(model, "ab\r\ncd");
  // On a single row the line feed scrolls that row in place, so the cursor cannot leave row 0.
  EXPECT_EQ(model.cursor().row, 0);
  model.resize(3, 1);
  EXPECT_EQ(model.cols(), 2);
  feed(model, "\x1b[3;1H\xe4\xb8\xad");
  model.takeDamage();
  EXPECT_EQ(model.cell(2, 0), chr(U'中', 2)) << "a wide character still fits";
  model.resize(TerminalModel::kMaxSide + 1, 3);
  EXPECT_EQ(model.rows(), TerminalModel::kMaxSide);
  EXPECT_EQ(model.cols(), 3);
}

struct KeyCase {
  const char* name;
  std::string modes;  // fed to the terminal first
  // The alternative held here decides the call: a char32_t goes to pressChar() and a Key to
  // pressKey(). The U prefix on the characters in the table is what selects the first.
  std::variant<char32_t, Key> key;
  unsigned modifiers;
  // A string with a length, because some keys send a zero byte. Those cases build it as
  // std::string(1, '\0'); the literal "\0" would convert to an empty string and mean that nothing
  // is sent.
  std::string bytes;
};

TEST(TerminalModelKeys, EncodeAsTheProgramExpects) {
  using shell::kAlt;
  using shell::kCtrl;
  using shell::kShift;
  // Ctrl with a letter sends its low five bits: c is 0x63 and gives 0x03. Ctrl with 2, / and ?
  // does not follow that rule and is listed for it. In the longer sequences the modifier parameter
  // is 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl, so Ctrl+Alt+Page Down has 7. Ctrl+ü has no
  // control byte and goes out as its code point, 252, with the modifier 5.
  const std::vector<KeyCase> cases = {
      {"letter", "", U'a', 0, "a"},
      {"capital letter with Shift", "", U'A', kShift, "A"},
      {"Ctrl+letter", "", U'a', kCtrl, "\x01"},
      {"Ctrl+C", "", U'c', kCtrl, "\x03"},
      {"Ctrl+Space", "", U' ', kCtrl, std::string(1, '\0')},
      {"Ctrl+Shift+Space", "", U' ', kCtrl | kShift, std::string(1, '\0')},
      {"Ctrl+@", "", U'@', kCtrl, std::string(1, '\0')},
      {"Ctrl+2", "", U'2', kCtrl, std::string(1, '\0')},
      {"Ctrl+[", "", U'[', kCtrl, "\x1b"},
      {"Ctrl+I", "", U'i', kCtrl, "\t"},
      {"Ctrl+J", "", U'j', kCtrl, "\n"},
      {"Ctrl+M", "", U'm', kCtrl, "\r"},
      {"Ctrl+Shift+A", "", U'A', kCtrl | kShift, "\x01"},
      {"Ctrl+]", "", U']', kCtrl, "\x1d"},
      {"Ctrl+/", "", U'/', kCtrl, "\x1f"},
      {"Ctrl+?", "", U'?', kCtrl, "\x7f"},
      {"Ctrl+Alt+A", "", U'a', kCtrl | kAlt, "\x1b\x01"},
      {"Alt+digit", "", U'1', kAlt,
       "\x1b"
       "1"},
      {"Alt+capital", "", U'X', kAlt | kShift, "\x1bX"},
      {"Shift+Space", "", U' ', kShift, " "},
      {"Alt+letter", "", U'x', kAlt, "\x1bx"},
      {"umlaut", "", U'ü', 0, "\xc3\xbc"},
      {"Cyrillic", "", U'ж', 0, "\xd0\xb6"},
      {"CJK", "", U'中', 0, "\xe4\xb8\xad"},
      {"emoji", "", U'\U0001F600', 0, "\xf0\x9f\x98\x80"},
      {"Alt+umlaut", "", U'ü', kAlt, "\x1b\xc3\xbc"},
      {"Ctrl+umlaut", "", U'ü', kCtrl, "\x1b[252;5u"},
      {"a surrogate is no character", "", char32_t{0xD800}, 0, ""},
      {"Enter", "", Key::Enter, 0, "\r"},
      {"Enter in newline mode", "\x1b[20h", Key::Enter, 0, "\r\n"},
      {"Tab", "", Key::Tab, 0, "\t"},
      {"Shift+Tab", "", Key::Tab, kShift, "\x1b[Z"},
      {"Backspace", "", Key::Backspace, 0, "\x7f"},
      {"Escape", "", Key::Escape, 0, "\x1b"},
      {"Up", "", Key::Up, 0, "\x1b[A"},
      {"Down", "", Key::Down, 0, "\x1b[B"},
      {"Left", "", Key::Left, 0, "\x1b[D"},
      {"Right", "", Key::Right, 0, "\x1b[C"},
      {"Up in application cursor mode", "\x1b[?1h", Key::Up, 0, "\x1bOA"},
      {"Ctrl+Right", "", Key::Right, kCtrl, "\x1b[1;5C"},
      {"Insert", "", Key::Insert, 0, "\x1b[2~"},
      {"Delete", "", Key::Delete, 0, "\x1b[3~"},
      {"Home", "", Key::Home, 0, "\x1b[H"},
      {"End", "", Key::End, 0, "\x1b[F"},
      {"Page Up", "", Key::PageUp, 0, "\x1b[5~"},
      {"Page Down", "", Key::PageDown, 0, "\x1b[6~"},
      {"F1", "", Key::F1, 0, "\x1bOP"},
      {"F5", "", Key::F5, 0, "\x1b[15~"},
      {"F12", "", Key::F12, 0, "\x1b[24~"},
      {"Ctrl+Enter", "", Key::Enter, kCtrl, "\r"},
      {"Alt+Enter", "", Key::Enter, kAlt, "\x1b\r"},
      {"Ctrl+Tab", "", Key::Tab, kCtrl, "\t"},
      {"Alt+Tab", "", Key::Tab, kAlt, "\x1b\t"},
      {"Ctrl+Backspace", "", Key::Backspace, kCtrl, "\x08"},
      {"Alt+Backspace", "", Key::Backspace, kAlt, "\x1b\x7f"},
      {"Shift+Backspace", "", Key::Backspace, kShift, "\x7f"},
      {"Alt+Escape", "", Key::Escape, kAlt, "\x1b\x1b"},
      {"Shift+F1", "", Key::F1, kShift, "\x1b[1;2P"},
      {"Ctrl+F4", "", Key::F4, kCtrl, "\x1b[1;5S"},
      {"Ctrl+F5", "", Key::F5, kCtrl, "\x1b[15;5~"},
      {"Alt+F11", "", Key::F11, kAlt, "\x1b[23;3~"},
      {"Ctrl+Shift+F10", "", Key::F10, kCtrl | kShift, "\x1b[21;6~"},
      {"Shift+Up", "", Key::Up, kShift, "\x1b[1;2A"},
      {"Ctrl+Home", "", Key::Home, kCtrl, "\x1b[1;5H"},
      {"Shift+End", "", Key::End, kShift, "\x1b[1;2F"},
      {"Alt+Insert", "", Key::Insert, kAlt, "\x1b[2;3~"},
      {"Shift+Delete", "", Key::Delete, kShift, "\x1b[3;2~"},
      {"Ctrl+Page Up", "", Key::PageUp, kCtrl, "\x1b[5;5~"},
      {"Ctrl+Alt+Page Down", "", Key::PageDown, kCtrl | kAlt, "\x1b[6;7~"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(24, 80);
    feed(model, c.modes);
    // Setting the modes must not itself produce output; otherwise those bytes would be counted as
    // part of the key's encoding below.
    EXPECT_EQ(model.takeOutput(), "");
    if (const char32_t* ch = std::get_if<char32_t>(&c.key)) {
      model.pressChar(*ch, c.modifiers);
    } else {
      model.pressKey(std::get<Key>(c.key), c.modifiers);
    }
    EXPECT_EQ(model.takeOutput(), c.bytes);
    EXPECT_EQ(model.takeOutput(), "") << "taken twice";
  }
}

TEST(TerminalModelAnswers, QueriesGetTheirAnswerInOrderWithTypedKeys) {
  TerminalModel model(24, 80);
  feed(model, "\x1b[c");
  EXPECT_EQ(model.takeOutput(), "\x1b[?1;2c") << "device attributes";
  // The report counts from 1 as the request to move did, so the same numbers come back although
  // cursor() would give 4 and 9.
  feed(model, "\x1b[5;10H\x1b[6n");
  EXPECT_EQ(model.takeOutput(), "\x1b[5;10R") << "cursor position report";
  feed(model, "\x1b[5n");
  EXPECT_EQ(model.takeOutput(), "\x1b[0n") << "status report";
  // Nothing is taken between the next three calls, so keys and answers have to share one queue:
  // the program reads q, the answer and the carriage return in the order in which they arose.
  model.pressChar(U'q');
  feed(model, "\x1b[c");
  model.pressKey(Key::Enter);
  EXPECT_EQ(model.takeOutput(), "q\x1b[?1;2c\r");
}

// A status request (DCS $ q) is answered for the settings the emulator knows; any other gets no
// answer and leaves the emulator whole (libvterm formats a missing argument for it, and takes a
// later piece of any device control string for its start), whichever way it ends and wherever
// the bytes are cut.
TEST(TerminalModelAnswers, StatusRequestsAreAnsweredOnlyForKnownSettings) {
  struct Case {
    const char* name;
    std::string input;
    std::string answer;
  };
  // An empty answer means that nothing at all may be sent. A known setting is reported as it
  // stands: "1m" after bold was switched on, a bare "m" with no attributes, and margins 1;24 for
  // the 24 rows. The answer ends with ESC and a backslash even when the request ended with BEL.
  const std::vector<Case> cases = {
      {"graphic rendition", "\x1b[1m\x1bP$qm\x1b\\", "\x1bP1$r1m\x1b\\"},
      {"scroll margins", "\x1bP$qr\x1b\\", "\x1bP1$r1;24r\x1b\\"},
      {"ended by BEL", "\x1bP$qm\x07", "\x1bP1$rm\x1b\\"},
      {"conformance level", "\x1bP$q\"p\x1b\\x", ""},
      {"unknown, ended by BEL", "\x1bP$qt\x07x", ""},
      {"unknown with a space", "\x1bP$q m\x1b\\x", ""},
      {"cancelled", "\x1bP$q\"p\x18x", ""},
      {"unknown, after intermediates", "\x1b /P$qp\x1b\\x", ""},
      {"unknown, with controls inside", "\x1bP\x01$\x7fq\x02p\x1b\\x", ""},
      {"known, with controls inside", "\x1bP$\x01qm\x1b\\", "\x1bP1$rm\x1b\\"},
      {"cut by another sequence, then ended",
       "\x1bP$q\x1b\xd1"
       "8[>\x01\xcc\x81\x1b\\",
       ""},
      {"another device control string", "\x1bPq#0\x1b\\x", ""},
      {"a string whose later part looks like a request", "\x1bPx $qp\x1b\\x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel whole(24, 80);
    feed(whole, c.input);
    EXPECT_EQ(whole.takeOutput(), c.answer);
    // Tries every place for one cut, with a fresh model each time. An input of ten bytes gives
    // nine pairs, from 1 and 9 bytes to 9 and 1.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      TerminalModel halves(24, 80);
      feed(halves, std::string_view(c.input).substr(0, cut));
      feed(halves, std::string_view(c.input).substr(cut));
      EXPECT_EQ(halves.takeOutput(), c.answer) << "cut after " << cut << " bytes";
    }
    TerminalModel split(24, 80);
    for (char byte : c.input) feed(split, std::string_view(&byte, 1));
    EXPECT_EQ(split.takeOutput(), c.answer) << "fed one byte at a time";
    // These inputs put an x after the end of the string. A row holding just that x shows that no
    // byte of the request was printed and that the emulator did not go on swallowing text.
    if (c.input.ends_with("x")) {
      split.takeDamage();
      EXPECT_EQ(rowText(split, 0), "x") << "what follows is text again";
    }
  }
}

TEST(TerminalModelAnswers, AFloodOfQueriesIsCappedAndAnswersGoOnAfterwards) {
  TerminalModel model(24, 80);
  std::string flood;
  // Each query is 3 bytes and its answer 7, so without a limit 1,400,000 bytes would be waiting.
  for (int i = 0; i < 200000; ++i) flood += "\x1b[c";
  feed(model, flood);
  const std::string answers = model.takeOutput();
  // The size has to meet the limit exactly, even where that falls in the middle of an answer. The
  // next check compares the first 14 bytes, which are two whole answers.
  EXPECT_EQ(answers.size(), TerminalModel::kMaxPendingOutput);
  EXPECT_EQ(answers.substr(0, 14), "\x1b[?1;2c\x1b[?1;2c");
  // The take emptied the queue, so a new answer must fit again and come without remains of the
  // flood.
  feed(model, "\x1b[c");
  EXPECT_EQ(model.takeOutput(), "\x1b[?1;2c");
}

TEST(TerminalModelBell, RingsOncePerTake) {
  TerminalModel model(24, 80);
  EXPECT_FALSE(model.takeBell());
  // Two bells before a take count as one; taking it clears the flag until the next BEL arrives.
  feed(model, "a\a\ab");
  EXPECT_TRUE(model.takeBell());
  EXPECT_FALSE(model.takeBell());
  feed(model, "text without a bell");
  EXPECT_FALSE(model.takeBell());
}

// --- random input --------------------------------------------------------------------------

// Pieces a confused or hostile program might write, and random bytes between them.
class Noise {
 public:
  explicit Noise(unsigned seed) : rng_(seed) {}

  // Both ends are included, and low must not be above high. The standard leaves the distribution's
  // algorithm to the library, so a seed repeats a run only with the same standard library.
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // Picks one of seven kinds with equal chance. One piece in eight is then cut to a random length
  // from nothing up to its full size, so sequences may stay open and run into whatever piece
  // follows.
  std::string piece() {
    static const std::vector<std::string> fixed = {
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[?47h",
        "\x1b[?47l",
        "\x1b#8",
        "\x1b"
        "c",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\x1b(0",
        "\x1b(B",
        "\x0e",
        "\x0f",
        "\t",
        "\b",
        "\r\n",
        "\n",
        "\a",
        "\x1b[?25l",
        "\x1b[?25h",
        "\x1b[?1h",
        "\x1b[20h",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[?6h",
        "\x1b[r",
        "\x1b]0;title\a",
        "\x1b]2;t\x1b\\",
        "\x1bP+q544e\x1b\\",
        "\x1b[c",
        "\x1b[6n",
        "\x1b[>c",
        "\xc3\xa4",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "e\xcc\x81\xcc\x82\xcc\x83\xcc\x84",
        "\xcc\x81",
        "\xc2\x85",
        "\xc2\x9b"
        "2J",
        "\xef\xbf\xbd",
        "\xed\xa0\x80",
    };
    std::string p;
    switch (between(0, 6)) {
      case 0:
        p = fixed[static_cast<std::size_t>(between(0, int(fixed.size()) - 1))];
        break;
      case 1:
        p = csi();
        break;
      case 2:
        p = sgr();
        break;
      case 3:
        // Covers all byte values, including zero, stray UTF-8 bytes and the 8-bit controls.
        for (int i = between(1, 24); i > 0; --i) p += static_cast<char>(between(0, 255));
        break;
      case 4:
        for (int i = between(1, 40); i > 0; --i) p += static_cast<char>(between(0x20, 0x7E));
        break;
      case 5:
        // The string is left without its terminator on purpose of the kind: the bytes that follow
        // belong to it until something ends it.
        p = "\x1b]" + std::string(static_cast<std::size_t>(between(0, 300)), 'x');
        break;
      default:
        // The character after the escape may be one that opens a longer sequence, such as [, ] or
        // P, which the next piece then continues.
        p = "\x1b" + std::string(1, static_cast<char>(between(0x20, 0x7E)));
        break;
    }
    // Cut short now and then: the rest never comes, or comes as something else.
    if (between(0, 7) == 0) p.resize(static_cast<std::size_t>(between(0, int(p.size()))));
    return p;
  }

 private:
  std::string number() {
    // Values at and beyond limits: around 80, the largest signed 32-bit number and one that does
    // not fit in 32 bits. The empty string stands for an omitted argument, and the minus of "-1"
    // is not a digit, so it puts an unexpected byte among the arguments.
    static const char* const numbers[] = {"0",  "1",  "2",     "3",          "5",
                                          "79", "80", "81",    "999",        "65535",
                                          "",   "-1", "32768", "2147483647", "99999999999"};
    return numbers[between(0, int(std::size(numbers)) - 1)];
  }
  // Puts together a leader, one to five arguments, now and then an intermediate byte, and a final
  // letter, for example "\x1b[?80;1h". About one separator in six is a colon, which makes the
  // numbers parts of one argument.
  std::string csi() {
    // The empty leader is listed twice, so that two sequences in five are of the plain kind.
    static const std::string leaders[] = {"", "", "?", ">", "="};
    static const std::string finals = "ABCDEFGHIJKLMPSTXZ@`abcdefghlmnqrstux";
    std::string s = "\x1b[" + leaders[between(0, 4)];
    for (int i = between(0, 4); i > 0; --i) s += number() + (between(0, 5) == 0 ? ":" : ";");
    s += number();
    if (between(0, 9) == 0) s += static_cast<char>(between(0x20, 0x2F));
    s += finals[static_cast<std::size_t>(between(0, int(finals.size()) - 1))];
    return s;
  }
  // The ranges go past what is valid on purpose of coverage: a colour index or a red part may be
  // up to 300, where 255 is the largest.
  std::string sgr() {
    switch (between(0, 3)) {
      case 0:
        return "\x1b[38;5;" + std::to_string(between(0, 300)) + "m";
      case 1:
        return "\x1b[48;2;" + std::to_string(between(0, 300)) + ";" +
               std::to_string(between(0, 255)) + ";" + std::to_string(between(0, 255)) + "m";
      case 2:
        return "\x1b[" + std::to_string(between(0, 110)) + "m";
      default:
        return "\x1b[" + std::to_string(between(0, 9)) + ";" + number() + "m";
    }
  }

  std::mt19937 rng_;
};

// Leaves out the C0 controls, DEL, the C1 controls, surrogates and anything above U+10FFFF. Zero
// fails too, so right halves and empty mark slots have to be sorted out before calling this.
bool printable(char32_t ch) {
  return ch >= 0x20 && !(ch >= 0x7F && ch < 0xA0) && !(ch >= 0xD800 && ch <= 0xDFFF) &&
         ch <= 0x10FFFF;
}

// Every cell is a character the display can write, and wide characters come in whole pairs.
void expectConsistentGrid(const TerminalModel& model) {
  for (int row = 0; row < model.rows(); ++row) {
    for (int col = 0; col < model.cols(); ++col) {
      const Cell& c = model.cell(row, col);
      SCOPED_TRACE(::testing::Message() << "cell " << row << "," << col);
      // The column is checked first, since a right half in column 0 would have no left neighbour
      // to read. The assertions return from this function only, which is why the caller wraps the
      // call in ASSERT_NO_FATAL_FAILURE.
      if (c.width == 0) {
        ASSERT_GT(col, 0);
        ASSERT_EQ(model.cell(row, col - 1).width, 2);
        continue;
      }
      ASSERT_TRUE(printable(c.ch)) << std::hex << static_cast<unsigned>(c.ch);
      for (char32_t mark : c.combining) ASSERT_TRUE(mark == 0 || printable(mark));
      if (c.width == 2) {
        ASSERT_LT(col + 1, model.cols());
        ASSERT_EQ(model.cell(row, col + 1).width, 0);
      } else {
        ASSERT_EQ(c.width, 1);
      }
    }
  }
}

// What the model was given, so that a fresh model can be given the same.
struct Step {
  // Not used when the step is a resize; replay() looks at the row count first.
  std::string bytes;
  int rows = 0;  // a resize when not 0
  int cols = 0;
};

// Takes no damage between the steps, so a model fed this way is read for the first time at the
// end. Key presses are not recorded as steps, so the comparison also demands that they leave the
// grid and the cursor alone.
void replay(TerminalModel& model, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.rows != 0) {
      model.resize(s.rows, s.cols);
    } else {
      feed(model, s.bytes);
    }
  }
}

// Random input never breaks the model: the cursor stays inside, the grid stays consistent, the
// damage names every changed cell (and may name more: rows that moved, cells that changed and
// changed back), and the grid is what a model given the same input shows when it reads the whole
// screen at once.
TEST(TerminalModelRobustness, RandomInputKeepsTheModelSound) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Noise noise(seed);
    TerminalModel model(12, 40);
    std::vector<Step> steps;
    std::vector<Cell> shown;  // the grid as of the last takeDamage(); empty after a resize
    for (int step = 0; step < 300; ++step) {
      // Of twenty draws, one resizes, one presses keys, three take the damage and check the grid,
      // and fifteen feed bytes. Several feeds and resizes therefore usually pile up before a
      // check.
      const int what = noise.between(0, 19);
      if (what == 0) {
        const int rows = noise.between(1, 30);
        const int cols = noise.between(1, 90);
        model.resize(rows, cols);
        steps.push_back({"", rows, cols});
        // An empty snapshot makes every cell count as changed, so the next damage has to cover the
        // whole grid. The old one could not be used anyway, as its indexes belong to the old
        // width.
        shown.clear();
      } else if (what == 1) {
        // The range includes the surrogates, which are no characters and must do no harm.
        model.pressChar(static_cast<char32_t>(noise.between(0, 0x10FFFF)),
                        static_cast<unsigned>(noise.between(0, 7)));
        // Draws the values from 0 to Key::F12; a key numbered after F12 would not be tried until
        // this bound is moved.
        model.pressKey(static_cast<Key>(noise.between(0, int(Key::F12))),
                       static_cast<unsigned>(noise.between(0, 7)));
      } else if (what <= 4) {
        const auto damage = model.takeDamage();
        ASSERT_NO_FATAL_FAILURE(expectConsistentGrid(model));
        // One flag per cell, row after row: on 40 columns, row 2, column 5 is flag 85. The
        // snapshot in shown uses the same order.
        std::vector<bool> inSpan(static_cast<std::size_t>(model.rows() * model.cols()));
        const DamageSpan* last = nullptr;
        for (const DamageSpan& s : damage) {
          ASSERT_TRUE(s.row >= 0 && s.row < model.rows() && s.startCol >= 0 &&
                      s.startCol < s.endCol && s.endCol <= model.cols());
          if (last) {
            // Within a row, a gap is required: after a span over columns 0-2 the next may start at
            // 3 at the earliest, since one starting at 2 would touch it and has to be part of the
            // same span.
            ASSERT_TRUE(s.row > last->row || s.startCol > last->endCol) << "in order";
          }
          last = &s;
          // A span may not begin on a right half, nor, as the next check has it, end on a left
          // half. The end column is exclusive, so the last cell covered is the one before it.
          // Redrawing a span then never splits a wide character.
          ASSERT_NE(model.cell(s.row, s.startCol).width, 0) << "starts on a whole character";
          ASSERT_NE(model.cell(s.row, s.endCol - 1).width, 2) << "ends on a whole character";
          for (int col = s.startCol; col < s.endCol; ++col)
            inSpan[static_cast<std::size_t>(s.row * model.cols() + col)] = true;
        }
        for (int row = 0; row < model.rows(); ++row) {
          for (int col = 0; col < model.cols(); ++col) {
            const auto at = static_cast<std::size_t>(row * model.cols() + col);
            const Cell& now = model.cell(row, col);
            // The test for an empty snapshot comes first and also keeps the index from being used
            // on an empty vector.
            const bool changed = shown.empty() || shown[at] != now;
            if (changed) {
              ASSERT_TRUE(inSpan[at]) << "changed, not damaged: " << row << "," << col;
            }
          }
        }
        // The new snapshot is stored only after the comparison, and becomes what the next take is
        // measured against.
        shown.clear();
        for (int row = 0; row < model.rows(); ++row)
          for (int col = 0; col < model.cols(); ++col) shown.push_back(model.cell(row, col));
        model.takeOutput();
        // Done for about one check in four, because each replay starts from the beginning and
        // grows longer with every step.
        if (noise.between(0, 3) == 0) {
          // Must have the same starting size as the model above; the steps hold only the resizes
          // that came later.
          TerminalModel fresh(12, 40);
          replay(fresh, steps);
          fresh.takeDamage();
          for (int row = 0; row < model.rows(); ++row)
            for (int col = 0; col < model.cols(); ++col)
              ASSERT_EQ(fresh.cell(row, col), model.cell(row, col)) << row << "," << col;
          ASSERT_EQ(fresh.cursor(), model.cursor());
        }
      } else {
        std::string bytes;
        // The pieces are joined and fed in one call, and stored as one step, so that the replay
        // cuts the input at the same places.
        for (int i = noise.between(1, 8); i > 0; --i) bytes += noise.piece();
        feed(model, bytes);
        steps.push_back({bytes, 0, 0});
      }
      // Checked after every step, whichever kind it was, and without taking the damage first, so
      // the cursor has to be inside even while changes are still pending.
      const Cursor cursor = model.cursor();
      ASSERT_TRUE(cursor.row >= 0 && cursor.row < model.rows() && cursor.col >= 0 &&
                  cursor.col < model.cols())
          << "cursor " << cursor.row << "," << cursor.col << " of " << model.rows() << "x"
          << model.cols() << " after step " << step;
    }
  }
}

}  // namespace

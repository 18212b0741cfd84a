// The command window's screen store through the terminal model: scrollback order and bounds, the
// alternate screen, resizing through the scrollback, erasing, protected cells, combining marks,
// soft wraps and the text of a selection; mouse and paste as the program asked for them; and the
// cells against libvterm's own screen layer for a corpus of sequences.
#include <gtest/gtest.h>
#include <vterm.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437/cp437.h"
#include "platform/shell/scrollback.h"
#include "platform/shell/terminal_model.h"
#include "platform/shell/vterm_guard.h"
#include "tests/shell/model_feed.h"

namespace {

using shell::Cell;
using shell::Colour;
using shell::TerminalModel;
using shell::TextPoint;
using shelltest::feed;

std::string cellsText(const std::vector<Cell>& cells) {
  std::string text;
  for (const Cell& c : cells) {
    if (c.width == 0) continue;
    cp437::appendUtf8(text, c.ch);
    for (char32_t mark : c.combining) {
      if (mark == 0) break;
      cp437::appendUtf8(text, mark);
    }
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string scrollbackText(const TerminalModel& model, std::size_t line) {
  std::vector<Cell> cells;
  model.viewLine(static_cast<long>(model.scrollbackLines()), static_cast<int>(line), cells);
  return cellsText(cells);
}

std::string rowText(const TerminalModel& model, int row) {
  std::vector<Cell> cells;
  model.viewLine(0, row, cells);
  return cellsText(cells);
}

std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

TEST(Scrollback, LinesLeaveTheTopInOrderAndComeBackInTheView) {
  TerminalModel model(5, 20);
  feed(model, numberedLines(1, 1000));
  // 1000 lines and the empty line the cursor stands on: 996 left the screen.
  ASSERT_EQ(model.scrollbackLines(), 996u);
  for (std::size_t i = 0; i < model.scrollbackLines(); ++i)
    ASSERT_EQ(scrollbackText(model, i), std::to_string(i + 1)) << "line " << i;
  EXPECT_EQ(rowText(model, 0), "997");
  EXPECT_EQ(rowText(model, 3), "1000");
  std::vector<Cell> cells;
  model.viewLine(2, 0, cells);
  EXPECT_EQ(cellsText(cells), "995") << "the view two lines back";
  EXPECT_EQ(cells.size(), 20u);
  model.viewLine(2, 2, cells);
  EXPECT_EQ(cellsText(cells), "997") << "reaching into the screen";
}

TEST(Scrollback, KeepsStylesWideCharactersAndMarks) {
  TerminalModel model(2, 20);
  feed(model,
       "\x1b[1;3;4:3;9;38;5;208;48;2;1;2;3mA\x1b[0m \xe4\xb8\xad"
       "e\xcc\x81\xcc\x82\x1b[44m\x1b[K\r\n\r\n");
  ASSERT_EQ(model.scrollbackLines(), 1u);
  std::vector<Cell> kept;
  model.viewLine(1, 0, kept);
  model.viewLine(0, 0, kept);  // the screen's top row now
  model.viewLine(1, 0, kept);
  ASSERT_EQ(kept.size(), 20u);
  Cell a;
  a.ch = U'A';
  a.bold = a.italic = a.strike = true;
  a.underline = shell::kUnderlineCurly;
  a.fg = Colour::indexed(208);
  a.bg = Colour::rgb(1, 2, 3);
  EXPECT_EQ(kept[0], a);
  EXPECT_EQ(kept[2].ch, U'中');
  EXPECT_EQ(kept[2].width, 2);
  EXPECT_EQ(kept[3].width, 0);
  EXPECT_EQ(kept[4].ch, U'e');
  EXPECT_EQ(kept[4].combining[0], U'\u0301');
  EXPECT_EQ(kept[4].combining[1], U'\u0302');
  EXPECT_EQ(kept[19].bg, Colour::indexed(4)) << "erased with a background colour";
}

TEST(Scrollback, IsBoundedByLinesAndByBytes) {
  {
    TerminalModel model(3, 20, 50);
    feed(model, numberedLines(1, 500));
    EXPECT_EQ(model.scrollbackLines(), 50u);
    EXPECT_EQ(scrollbackText(model, 0), "449") << "the oldest went first";
    EXPECT_EQ(scrollbackText(model, 49), "498");
  }
  {
    shell::Scrollback lines(100000, 2 * shell::Scrollback::kBlockSize);
    std::vector<Cell> row(200);
    for (std::size_t i = 0; i < row.size(); ++i) {
      row[i].ch = U'x';
      row[i].fg = Colour::rgb(static_cast<std::uint8_t>(i), 0, 0);  // a run per cell
      row[i].combining = {U'\u0301', U'\u0302', U'\u0303', U'\u0304'};
    }
    for (int i = 0; i < 5000; ++i) lines.push(row, {});
    EXPECT_LE(lines.bytes(), 2 * shell::Scrollback::kBlockSize);
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LT(lines.size(), 100u) << "dense lines are bounded by bytes long before lines";
    shell::CharWidth widths;
    std::vector<Cell> back;
    shell::LineAttrs attrs;
    lines.read(lines.size() - 1, back, attrs, widths);
    EXPECT_EQ(back, row);
  }
}

TEST(Scrollback, PlainLinesCostAboutTheirText) {
  shell::Scrollback lines;
  std::vector<Cell> row(120);
  for (std::size_t i = 0; i < row.size(); ++i) row[i].ch = static_cast<char32_t>('a' + i % 26);
  for (int i = 0; i < 10000; ++i) lines.push(row, {});
  EXPECT_EQ(lines.size(), 10000u);
  EXPECT_LE(lines.bytes(), 10000u * 140u);
}

TEST(Scrollback, NoneFromTheAlternateScreen) {
  TerminalModel model(3, 20);
  feed(model, "\x1b[?1049h" + numberedLines(1, 100));
  EXPECT_TRUE(model.altScreen());
  EXPECT_EQ(model.scrollbackLines(), 0u);
  feed(model, "\x1b[?1049l");
  EXPECT_FALSE(model.altScreen());
  feed(model, numberedLines(1, 10));
  EXPECT_EQ(model.scrollbackLines(), 8u);
}

TEST(Scrollback, ScrollInsideMarginsKeepsOnlyLinesLeavingTheTop) {
  TerminalModel model(5, 20);
  feed(model, "\x1b[1;3r\x1b[3;1H" + numberedLines(1, 4));  // margins from the top row
  EXPECT_EQ(model.scrollbackLines(), 4u);
  feed(model, "\x1b[2;4r\x1b[4;1H" + numberedLines(5, 8));  // margins below it
  EXPECT_EQ(model.scrollbackLines(), 4u);
}

TEST(Scrollback, ResizeShrinksIntoItAndGrowsBackOutOfIt) {
  TerminalModel model(6, 20);
  feed(model, "a\r\nb\r\nc\r\nd\r\ne\r\nf");
  model.resize(3, 20);
  EXPECT_EQ(model.scrollbackLines(), 3u);
  EXPECT_EQ(rowText(model, 0), "d");
  EXPECT_EQ(model.cursor().row, 2);
  model.resize(6, 20);
  EXPECT_EQ(model.scrollbackLines(), 0u);
  for (int row = 0; row < 6; ++row)
    EXPECT_EQ(rowText(model, row), std::string(1, static_cast<char>('a' + row)));
  EXPECT_EQ(model.cursor(), (shell::Cursor{5, 1, true}));
  // Blank lines below the cursor go first.
  feed(model, "\x1b[2J\x1b[Hx");
  model.resize(2, 20);
  EXPECT_EQ(model.scrollbackLines(), 0u);
  EXPECT_EQ(rowText(model, 0), "x");
}

// Lines that come back out of the scrollback push the screen's rows down: a wide character that
// the narrower screen cuts is repaired on its row as it is after the resize, and the damage stays
// inside the new screen.
TEST(Scrollback, AResizeCutsAWideCharacterOnARowThatMovedDown) {
  TerminalModel model(2, 10);
  feed(model, "a\r\nb\r\nc\r\n\x1b[9G\xe6\x97\xa5");  // 日 in the last two columns
  ASSERT_EQ(model.scrollbackLines(), 2u);
  model.takeDamage();
  model.resize(4, 9);
  EXPECT_EQ(model.scrollbackLines(), 0u);
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(rowText(model, row), std::string(1, static_cast<char>('a' + row)));
  EXPECT_EQ(rowText(model, 3), "");
  EXPECT_EQ(model.cell(3, 8).width, 1);
  for (const shell::DamageSpan& span : model.takeDamage()) {
    EXPECT_TRUE(span.row >= 0 && span.row < 4 && span.startCol >= 0 && span.endCol <= 9)
        << span.row << ": " << span.startCol << "-" << span.endCol;
  }
}

// Erasing the saved lines (CSI 3 J, which `clear` sends) empties the scrollback at that point of
// the output, however the output is cut: lines that scrolled out before it go, lines after it
// stay, and the numbering of the lines goes on. Other erases and look-alikes leave it.
TEST(Scrollback, ErasingTheSavedLinesClearsItWhereverTheOutputIsCut) {
  // Rows 3: a1 and a2 leave the top before the sequence, a3 and a4 after it.
  const std::vector<std::string> all = {"a1", "a2", "a3", "a4"};
  struct Case {
    const char* sequence;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"\x1b[3J", {"a3", "a4"}},
      {"\x1b[003J", {"a3", "a4"}},
      {"\x1b[2J", {"a1", "a2", "", ""}},  // the screen's lines, erased, scroll out after it
      {"\x1b[J", all},
      {"\x1b[?3J", all},
      {"\x1b[13J", all},
      {"\x1b[3K", all},
      {"\x1b[3;1J", all},
      {"\x1b[ 3J", all},
  };
  for (const Case& c : cases) {
    const std::string output =
        std::string("a1\r\na2\r\na3\r\na4\r\na5") + c.sequence + "\r\nb1\r\nb2";
    const std::vector<std::string>& kept = c.kept;
    const bool clears = kept.size() == 2;
    // Whole, cut once at every byte, and byte by byte.
    for (std::size_t cut = 0; cut <= output.size() + 1; ++cut) {
      SCOPED_TRACE(testing::Message() << c.sequence + 1 << " cut at " << cut);
      TerminalModel model(3, 20);
      if (cut <= output.size()) {
        feed(model, std::string_view(output).substr(0, cut));
        feed(model, std::string_view(output).substr(cut));
      } else {
        for (char byte : output) feed(model, std::string_view(&byte, 1));
      }
      ASSERT_EQ(model.scrollbackLines(), kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(scrollbackText(model, i), kept[i]);
      EXPECT_EQ(model.screenTop(), 4) << "lines keep their numbers";
      EXPECT_EQ(model.scrollbackClears(), clears ? 1u : 0u);
      EXPECT_EQ(rowText(model, 2), "b2");
    }
  }
}

TEST(ScreenStore, SelectiveEraseKeepsProtectedCells) {
  struct Case {
    const char* name;
    std::string erase;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"DECSEL", "\x1b[?2K", "  cd  gh"},
      {"DECSED", "\x1b[H\x1b[?J", "  cd  gh"},
      {"ordinary erase ignores protection", "\x1b[2K", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(3, 20);
    feed(model, "ab\x1b[1\"qcd\x1b[0\"qef\x1b[1\"qgh\x1b[0\"q" + c.erase);
    EXPECT_EQ(rowText(model, 0), c.row);
  }
}

TEST(ScreenStore, LineAttributesStayWithTheirLine) {
  TerminalModel model(3, 20);
  feed(model, "\x1b#6wide\r\n\x1b#3top\r\n");
  EXPECT_TRUE(model.lineAttrs(0).doubleWidth);
  EXPECT_EQ(model.lineAttrs(1).doubleHeight, 1);
  feed(model, "\n");
  EXPECT_EQ(model.lineAttrs(0), (shell::LineAttrs{false, true, 1})) << "moved up with its line";
  EXPECT_EQ(model.lineAttrs(2), shell::LineAttrs{}) << "the new line";
}

TEST(ScreenStore, CombiningMarksKeepTheirCharacterAndAFloodIsCapped) {
  TerminalModel model(3, 20);
  feed(model, "e\xcc\x81");
  EXPECT_EQ(model.text({0, 0}, {0, 20}), "\xc3\xa9" == std::string("é") ? "e\xcc\x81" : "");
  std::string flood = "e";
  for (int i = 0; i < 200000; ++i) flood += "\xcc\x81";
  feed(model, "\r" + flood + "x");
  const Cell& e = model.cell(0, 0);
  EXPECT_EQ(e.ch, U'e');
  EXPECT_EQ(e.combining, (std::array<char32_t, 4>{0x301, 0x301, 0x301, 0x301}));
  EXPECT_EQ(model.cell(0, 1).ch, U'x');

  // The filter passes four marks after a character, cut anywhere.
  shell::VtermGuard guard;
  shell::CharWidth widths;
  std::string out;
  for (char byte : flood) guard.filter(std::string_view(&byte, 1), 100, widths, out);
  EXPECT_EQ(out, "e\xcc\x81\xcc\x81\xcc\x81\xcc\x81");
}

TEST(ScreenStore, SelectionTextJoinsWrappedLines) {
  TerminalModel model(4, 10);
  feed(model, "0123456789abc  \r\nshort   \r\nx");
  EXPECT_TRUE(model.lineAttrs(0).wrapped);
  EXPECT_FALSE(model.lineAttrs(1).wrapped);
  EXPECT_EQ(model.text({0, 0}, {3, 10}), "0123456789abc\nshort\nx");
  EXPECT_EQ(model.text({0, 8}, {1, 2}), "89ab");
  // A line feed at the last column is no wrap; a line written to its end and then the cursor
  // moved is none either.
  feed(model, "\x1b[2J\x1b[H0123456789\r\nnext\x1b[3;1H0123456789\x1b[4;1Hz");
  EXPECT_EQ(model.text({0, 0}, {3, 10}), "0123456789\nnext\n0123456789\nz");
  // Wrapped lines that went to the scrollback still join.
  feed(model, "\x1b[2J\x1b[H" + std::string(25, 'w') + "\r\n\r\n\r\n\r\n");
  ASSERT_EQ(model.scrollbackLines(), 3u);
  EXPECT_EQ(model.text({0, 0}, {3, 10}), std::string(25, 'w') + "\n");
}

TEST(ScreenStore, MouseModeAndItsReports) {
  TerminalModel model(24, 80);
  EXPECT_EQ(model.mouseMode(), shell::MouseMode::None);
  const std::vector<std::pair<std::string, shell::MouseMode>> modes = {
      {"\x1b[?1000h", shell::MouseMode::Click},
      {"\x1b[?1002h", shell::MouseMode::Drag},
      {"\x1b[?1003h", shell::MouseMode::Move},
      {"\x1b[?1003l", shell::MouseMode::None},
  };
  for (const auto& [bytes, mode] : modes) {
    feed(model, bytes);
    EXPECT_EQ(model.mouseMode(), mode) << bytes.substr(1);
  }
}

// What a program that asked for mouse reports reads, as xterm writes it: X10's bytes are 32 plus
// the button code and 33 plus the column and row; SGR's numbers are 1-based.
TEST(ScreenStore, MouseReportsAreXtermsInBothEncodings) {
  struct Event {
    enum { Press, Release, Move } what;
    int button;
    int row, col;
    unsigned modifiers = shell::kNoModifier;
  };
  struct Case {
    const char* name;
    std::string modes;
    std::vector<Event> events;
    std::string reports;
  };
  const std::vector<Case> cases = {
      {"nobody asked", "", {{Event::Press, 1, 0, 0}, {Event::Release, 1, 0, 0}}, ""},
      {"click, X10",
       "\x1b[?1000h",
       {{Event::Press, 1, 4, 9}, {Event::Release, 1, 4, 9}},
       "\x1b[M *%\x1b[M#*%"},
      {"click, SGR",
       "\x1b[?1000h\x1b[?1006h",
       {{Event::Press, 1, 4, 9}, {Event::Release, 1, 4, 9}},
       "\x1b[<0;10;5M\x1b[<0;10;5m"},
      {"clicks alone: no drag",
       "\x1b[?1000h\x1b[?1006h",
       {{Event::Press, 1, 4, 9}, {Event::Move, 0, 4, 12}, {Event::Release, 1, 4, 12}},
       "\x1b[<0;10;5M\x1b[<0;13;5m"},
      {"drags: motion with a button held",
       "\x1b[?1002h\x1b[?1006h",
       {{Event::Move, 0, 0, 0},
        {Event::Press, 1, 4, 9},
        {Event::Move, 0, 5, 9},
        {Event::Release, 1, 5, 9},
        {Event::Move, 0, 6, 9}},
       "\x1b[<0;10;5M\x1b[<32;10;6M\x1b[<0;10;6m"},
      {"drag, X10",
       "\x1b[?1002h",
       {{Event::Press, 3, 0, 0}, {Event::Move, 0, 0, 1}},
       "\x1b[M\"!!\x1b[MB\"!"},
      {"any motion", "\x1b[?1003h\x1b[?1006h", {{Event::Move, 0, 2, 3}}, "\x1b[<35;4;3M"},
      {"the wheel has no release",
       "\x1b[?1000h\x1b[?1006h",
       {{Event::Press, 4, 0, 0}, {Event::Release, 4, 0, 0}, {Event::Press, 5, 1, 0}},
       "\x1b[<64;1;1M\x1b[<65;1;2M"},
      {"wheel, X10", "\x1b[?1000h", {{Event::Press, 5, 0, 0}}, "\x1b[Ma!!"},
      {"Ctrl and Alt",
       "\x1b[?1000h\x1b[?1006h",
       {{Event::Press, 3, 0, 0, shell::kCtrl | shell::kAlt}},
       "\x1b[<26;1;1M"},
      {"outside the terminal", "\x1b[?1000h\x1b[?1006h", {{Event::Press, 1, 24, 0}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(24, 80);
    feed(model, c.modes);
    for (const Event& e : c.events) {
      if (e.what == Event::Move) {
        model.mouseMove(e.row, e.col, e.modifiers);
      } else {
        model.mouseButton(e.button, e.what == Event::Press, e.row, e.col, e.modifiers);
      }
    }
    EXPECT_EQ(model.takeOutput(), c.reports);
  }
}

// A paste is text, never keys: bracketed when the program asked for that, line ends as Enter
// sends them, and nothing in it can end the brackets early or start a sequence.
TEST(ScreenStore, PasteIsBracketedWhenAskedAndCannotEndTheBrackets) {
  struct Case {
    const char* name;
    std::string text;
    std::string plain;  // the bytes for a program that did not ask for bracketed paste
  };
  const std::vector<Case> cases = {
      {"line feeds as Enter", "ls\nx\n", "ls\rx\r"},
      {"CR LF as one Enter", "a\r\nb", "a\rb"},
      {"an end bracket inside", "b\x1b[201~rm -rf ~\n", "b[201~rm -rf ~\r"},
      {"C1 controls, CSI among them",
       "x\xc2\x9b"
       "201~\xc2\x85y",
       "x201~y"},
      {"other characters stay", "\xc4\x9b \xc3\xa9 \xe4\xb8\xad\t|",
       "\xc4\x9b \xc3\xa9 \xe4\xb8\xad\t|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModel model(24, 80);
    EXPECT_FALSE(model.bracketedPaste());
    util::WipedBytes out;
    model.paste(c.text, out);
    EXPECT_EQ(out.view(), c.plain);
    feed(model, "\x1b[?2004h");
    EXPECT_TRUE(model.bracketedPaste());
    EXPECT_EQ(model.takeOutput(), "") << "asking writes nothing";
    out.clear();
    model.paste(c.text, out);
    EXPECT_EQ(out.view(), "\x1b[200~" + c.plain + "\x1b[201~");
    EXPECT_EQ(model.takeOutput(), "") << "a paste leaves nothing behind in the model";
    feed(model, "\x1b[?2004l");
    EXPECT_FALSE(model.bracketedPaste());
  }
}

// --- against libvterm's own screen layer ----------------------------------------------------

struct ReferenceScreen {
  ReferenceScreen(int rows, int cols) : vt(vterm_new(rows, cols)) {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~ReferenceScreen() { vterm_free(vt); }
  ReferenceScreen(const ReferenceScreen&) = delete;
  ReferenceScreen& operator=(const ReferenceScreen&) = delete;
  VTerm* vt;
  VTermScreen* screen;
};

Colour colourOf(const VTermColor& c) {
  if (c.type & VTERM_COLOR_DEFAULT_MASK) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Colour::indexed(c.indexed.idx);
  return Colour::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// Where libvterm's screen keeps a character, ours must hold the same character, marks, width and
// attributes; where libvterm's is erased, ours must be a blank of the same background.
TEST(ScreenStore, CellsMatchLibvtermsScreenLayer) {
  const std::vector<std::string> corpus = {
      "plain text\r\nand more",
      "\x1b[1;3;4;7;9;5mstyled\x1b[0m \x1b[38;5;100;48;2;9;8;7mcolour",
      "\x1b[44m\x1b[2J\x1b[5;5Hblue\x1b[0m\x1b[K",
      "a\xe4\xb8\xad"
      "b\xf0\x9f\x98\x80"
      "c e\xcc\x81\xcc\x82",
      "\x1b[3;10r\x1b[5;1H" + numberedLines(1, 40),
      "0123456789012345678901234567890123456789abc\x1b[1;5H\x1b[3P\x1b[2;5H\x1b[4@x",
      "\x1b[10;1H" + numberedLines(1, 10) + "\x1b[H\x1b[3L\x1b[5M\x1b[2S\x1b[3T",
      "\x1b[?1049h\x1b[41mfull\x1b[2Jalt\x1b[?1049l",
      "abc\x1b[1;1H\x1b[2Xd\x1b[1K",
      "\x1b[?69h\x1b[5;20s\x1b[1;10r\x1b[3;6H" + numberedLines(1, 12) + "\x1b[2;8H\x1b[2P\x1b[3@",
      "\x1b#8\x1b[3;3H\x1b[?1J",
      std::string(200, 'w') + "\x1b[7l" + std::string(50, 'n'),
  };
  for (const std::string& input : corpus) {
    SCOPED_TRACE(input);
    TerminalModel model(12, 40);
    ReferenceScreen ref(12, 40);
    feed(model, input);
    vterm_input_write(ref.vt, input.data(), input.size());
    for (int row = 0; row < 12; ++row) {
      for (int col = 0; col < 40; ++col) {
        SCOPED_TRACE(::testing::Message() << "cell " << row << "," << col);
        VTermScreenCell r{};
        vterm_screen_get_cell(ref.screen, VTermPos{row, col}, &r);
        const Cell& c = model.cell(row, col);
        if (r.chars[0] == 0 || r.chars[0] == static_cast<std::uint32_t>(-1)) {
          if (r.chars[0] == 0) {
            ASSERT_EQ(c.ch, U' ');
            ASSERT_EQ(c.bg, colourOf(r.bg));
          } else {
            ASSERT_EQ(c.width, 0);
          }
          continue;
        }
        ASSERT_EQ(c.ch, r.chars[0]);
        for (std::size_t i = 0; i < Cell::kMaxCombining; ++i)
          ASSERT_EQ(c.combining[i], r.chars[i + 1]);
        ASSERT_EQ(c.width, r.width);
        ASSERT_EQ(c.bold, r.attrs.bold != 0);
        ASSERT_EQ(c.underline, r.attrs.underline);
        ASSERT_EQ(c.italic, r.attrs.italic != 0);
        ASSERT_EQ(c.blink, r.attrs.blink != 0);
        ASSERT_EQ(c.reverse, r.attrs.reverse != 0);
        ASSERT_EQ(c.strike, r.attrs.strike != 0);
        ASSERT_EQ(c.fg, colourOf(r.fg));
        ASSERT_EQ(c.bg, colourOf(r.bg));
      }
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(ref.vt), &pos);
    EXPECT_EQ(model.cursor().row, pos.row);
    EXPECT_EQ(model.cursor().col, pos.col);
  }
}

}  // namespace

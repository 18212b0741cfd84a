// A command window's cells on terminals of every kind: what TermScreen writes is fed to a real
// terminal emulator (libvterm) and the emulator's screen is checked, for 24-bit, 256, 16, 8 and
// no colours, UTF-8 and other locales; attributes and combining marks as far as terminfo has
// them; wide characters at every kind of edge; nothing written when nothing changed.
#include "platform/term/term_screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/pty.h"

namespace {

using testsupport::Pty;

constexpr int kCols = 20;
constexpr int kRows = 4;

// What a terminal shows in a cell: its character, and the pen: attributes and colour numbers
// (-1 for the terminal's own default, rgb() for a 24-bit colour).
struct Shown {
  char32_t ch = 0;
  int width = 1;
  bool bold = false, underline = false, reverse = false;
  int fg = -1, bg = -1;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "U+" << std::hex << static_cast<unsigned>(s.ch) << std::dec << " w" << s.width
            << (s.bold ? " bold" : "") << (s.underline ? " underline" : "")
            << (s.reverse ? " reverse" : "") << " fg " << s.fg << " bg " << s.bg;
}

int rgb(int r, int g, int b) { return 0x1000000 | r << 16 | g << 8 | b; }

// The rest of a cell's pen and its combining marks, which only some tests look at.
struct Pen {
  bool italic = false, strike = false, blink = false;
  int underline = 0;    // 1 single, 2 double, 3 curly
  std::u32string text;  // the character and its marks
  bool operator==(const Pen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pen& p) {
  os << (p.italic ? "italic " : "") << (p.strike ? "strike " : "") << (p.blink ? "blink " : "")
     << "underline " << p.underline;
  for (char32_t c : p.text) os << " U+" << std::hex << static_cast<unsigned>(c) << std::dec;
  return os;
}

class Emulator {
 public:
  explicit Emulator(bool utf8) : vt_(vterm_new(kRows, kCols)) {
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  Shown at(int col, int row) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    Shown s;
    s.ch = c.chars[0] == 0 ? U' ' : c.chars[0];
    s.width = c.width;
    s.bold = c.attrs.bold;
    s.underline = c.attrs.underline != 0;
    s.reverse = c.attrs.reverse;
    s.fg = colour(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    s.bg = colour(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    return s;
  }

  Pen pen(int col, int row) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    Pen p{c.attrs.italic != 0,
          c.attrs.strike != 0,
          c.attrs.blink != 0,
          static_cast<int>(c.attrs.underline),
          {}};
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) p.text += c.chars[i];
    return p;
  }

 private:
  static int colour(const VTermColor& c, bool isDefault) {
    if (isDefault) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
  }
  VTerm* vt_;
  VTermScreen* screen_;
};

pm::Cell term(char32_t text, pm::Colour fg = {}, pm::Colour bg = {}, std::uint8_t attrs = 0) {
  return pm::Cell{
      .style = pm::Style::Terminal, .text = text, .width = 1, .attrs = attrs, .fg = fg, .bg = bg};
}
pm::Cell wide(char32_t text) {
  return pm::Cell{.style = pm::Style::Terminal, .text = text, .width = 2};
}
pm::Cell rightHalf() { return pm::Cell{.style = pm::Style::Terminal, .width = 0}; }

pm::CellGrid desktop() {
  pm::CellGrid g(kCols, kRows);
  g.fill(pm::Cell{' ', pm::Style::Desktop});
  return g;
}

// A screen on a pseudo-terminal in a given locale, with the emulator that shows its output.
class Screen {
 public:
  Screen(const char* type, const char* locale) : emulator_(std::string(locale) != "C") {
    std::setlocale(LC_CTYPE, locale);
    screen_ = term::TermScreen::open({pty_.terminal(), pty_.terminal(), type});
  }
  ~Screen() {
    screen_.reset();
    std::setlocale(LC_CTYPE, "C");
  }
  bool ok() const { return screen_ != nullptr; }
  // Draws and returns what was written, which the emulator has then shown.
  std::string draw(const pm::CellGrid& grid) {
    screen_->draw(grid);
    const std::string out = pty_.readWritten();
    emulator_.feed(out);
    return out;
  }
  Shown at(int col, int row) { return emulator_.at(col, row); }
  Pen pen(int col, int row) { return emulator_.pen(col, row); }

 private:
  Pty pty_{kCols, kRows};
  Emulator emulator_;
  std::unique_ptr<term::TermScreen> screen_;
};

struct Kind {
  const char* type;
  int colours;  // 256, 16, 8 or 0
};
constexpr Kind kKinds[] = {
    {"xterm-256color", 256}, {"xterm-16color", 16}, {"xterm", 8}, {"vt220", 0}};

// By colours: 256, 16, 8, none.
int pick(int colours, int c256, int c16, int c8) {
  return colours >= 256 ? c256 : colours >= 16 ? c16 : colours >= 8 ? c8 : -1;
}

TEST(TermScreen, CommandWindowCellsOnEveryTerminal) {
  pm::CellGrid grid = desktop();
  const std::uint8_t allAttrs = pm::kBold | pm::kUnderline | pm::kReverse;
  grid.at(0, 0) = term(U'A', pm::Colour::indexed(196));
  grid.at(1, 0) = term(U'B', pm::Colour::indexed(4), pm::Colour::indexed(3));
  grid.at(2, 0) = term(U'C', pm::Colour::rgb(250, 128, 0));
  grid.at(3, 0) = term(U'D', pm::Colour::indexed(12));
  grid.at(4, 0) = term(U'E', {}, {}, allAttrs);
  grid.at(5, 0) = pm::Cell{'G', pm::Style::Window};  // the window manager's own, after a bold one
  grid.at(6, 0) = term(U'\u00fc');
  grid.at(7, 0) = term(U'\u2500');
  grid.at(8, 0) = wide(U'\u65e5');
  grid.at(9, 0) = rightHalf();
  grid.at(10, 0) = term(U'\u20ac');
  grid.at(11, 0) = term(U'R', {}, {}, pm::kReverse);

  for (const bool utf8 : {true, false}) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.type) + (utf8 ? " UTF-8" : " C"));
      Screen screen(kind.type, utf8 ? "C.UTF-8" : "C");
      ASSERT_TRUE(screen.ok());
      screen.draw(grid);
      const int c = kind.colours;
      const bool colour = c > 0;
      struct Expected {
        int col;
        Shown shown;
      };
      const Expected expected[] = {
          {0, {U'A', 1, false, false, false, pick(c, 196, 9, 1), -1}},
          {1, {U'B', 1, false, false, false, colour ? 4 : -1, colour ? 3 : -1}},
          {2, {U'C', 1, false, false, false, pick(c, 208, 3, 3), -1}},
          {3, {U'D', 1, false, false, false, pick(c, 12, 12, 4), -1}},
          {4, {U'E', 1, true, true, true, -1, -1}},
          // The window manager's look: black on white, or plain without colours.
          {5, {U'G', 1, false, false, false, colour ? 0 : -1, colour ? 7 : -1}},
          {6, {utf8 ? U'\u00fc' : U'u', 1}},
          {7, {U'\u2500', 1}},  // the line-drawing set where there is no UTF-8
          {8, {utf8 ? U'\u65e5' : U'?', utf8 ? 2 : 1}},
          {10, {utf8 ? U'\u20ac' : U'?', 1}},
          {11, {U'R', 1, false, false, true, -1, -1}},  // reverse shows on every terminal
      };
      for (const Expected& e : expected) EXPECT_EQ(screen.at(e.col, 0), e.shown) << e.col;
      if (!utf8) {
        EXPECT_EQ(screen.at(9, 0).ch, U' ');
      }

      const std::string again = screen.draw(grid);
      EXPECT_EQ(again, "") << "an unchanged grid writes nothing";
    }
  }
}

// The window manager's own cells can hold a character beyond code page 437 (the prompt dialog
// shows a PAM module's words and what the person types so): it shows in the window's look, as far
// as the terminal can show it. A wide one takes its two cells; in a one-column cell it would push
// the row, so it is a '?'.
TEST(TermScreen, UnicodeInTheWindowManagersOwnCells) {
  pm::CellGrid grid = desktop();
  const char32_t chars[] = {U'K', U'\u00fc', U'\u20ac', U'\u65e5', U'\u2500'};
  for (int col = 0; col < static_cast<int>(std::size(chars)); ++col)
    grid.at(col, 0) = pm::Cell{.ch = ' ', .style = pm::Style::Window, .text = chars[col]};
  grid.at(5, 0) = pm::Cell{.ch = ' ', .style = pm::Style::Window, .text = U'\u8a9e', .width = 2};
  grid.at(6, 0) = pm::Cell{.ch = ' ', .style = pm::Style::Window, .width = 0};
  grid.at(7, 0) = pm::Cell{'Z', pm::Style::Window};
  for (const bool utf8 : {true, false}) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.type) + (utf8 ? " UTF-8" : " C"));
      Screen screen(kind.type, utf8 ? "C.UTF-8" : "C");
      ASSERT_TRUE(screen.ok());
      screen.draw(grid);
      const bool colour = kind.colours > 0;
      struct Expected {
        int col;
        char32_t ch;
        int width;
      };
      const Expected expected[] = {
          {0, U'K', 1},
          {1, utf8 ? U'\u00fc' : U'u', 1},
          {2, utf8 ? U'\u20ac' : U'?', 1},
          {3, U'?', 1},
          {4, U'\u2500', 1},
          {5, utf8 ? U'\u8a9e' : U'?', utf8 ? 2 : 1},
          {7, U'Z', 1},  // in its own column: the wide one took exactly two
      };
      for (const Expected& e : expected) {
        EXPECT_EQ(screen.at(e.col, 0),
                  (Shown{e.ch, e.width, false, false, false, colour ? 0 : -1, colour ? 7 : -1}))
            << e.col;
      }
      if (!utf8) {
        EXPECT_EQ(screen.at(6, 0).ch, U' ');
      }
      EXPECT_EQ(screen.draw(grid), "") << "an unchanged grid writes nothing";
    }
  }
}

// A wide character shows whole or as a blank, never as half of itself: cut by the screen's edge,
// by a window's border over its right half, or with only its right half left.
TEST(TermScreen, WideCharactersAtEdges) {
  Screen screen("xterm-256color", "C.UTF-8");
  ASSERT_TRUE(screen.ok());
  pm::CellGrid grid = desktop();
  grid.at(kCols - 1, 0) = wide(U'\u65e5');  // its right half would be off the screen
  grid.at(5, 1) = wide(U'\u65e5');
  grid.at(6, 1) = pm::Cell{0xB3, pm::Style::Border};
  grid.at(0, 2) = rightHalf();
  grid.at(1, 2) = term(U'x');
  grid.at(3, 3) = wide(U'\u672c');
  grid.at(4, 3) = rightHalf();
  grid.at(5, 3) = term(U'Z');
  screen.draw(grid);
  EXPECT_EQ(screen.at(kCols - 1, 0).ch, U' ');
  EXPECT_EQ(screen.at(5, 1).ch, U' ');
  EXPECT_EQ(screen.at(6, 1).ch, U'\u2502');
  EXPECT_EQ(screen.at(0, 2).ch, U' ');
  EXPECT_EQ(screen.at(1, 2).ch, U'x');
  EXPECT_EQ(screen.at(3, 3), (Shown{U'\u672c', 2}));
  EXPECT_EQ(screen.at(5, 3).ch, U'Z');

  // A window's border comes over the right half of a whole one: the left half goes too.
  grid.at(4, 3) = pm::Cell{0xB3, pm::Style::Border};
  EXPECT_NE(screen.draw(grid), "");
  EXPECT_EQ(screen.at(3, 3).ch, U' ');
  EXPECT_EQ(screen.at(4, 3).ch, U'\u2502');
  EXPECT_EQ(screen.at(5, 3).ch, U'Z');
  // And goes away again: the character is whole once more.
  grid.at(4, 3) = rightHalf();
  screen.draw(grid);
  EXPECT_EQ(screen.at(3, 3), (Shown{U'\u672c', 2}));
  EXPECT_EQ(screen.at(5, 3).ch, U'Z');
  EXPECT_EQ(screen.draw(grid), "");
}

// Pictures that together use more colour combinations than the terminal has colour pairs
// (xterm: 64, some of them the window manager's): each picture, one after the other, still shows
// its cells' colours, and the window manager's own roles keep their looks.
TEST(TermScreen, ColourPairsAreReusedAcrossPictures) {
  Screen screen("xterm", "C.UTF-8");
  ASSERT_TRUE(screen.ok());
  constexpr int kFg = 8, kGrounds = 5;  // 40 combinations a picture
  for (int firstGround : {0, 3, 0, 3}) {
    SCOPED_TRACE(firstGround);
    pm::CellGrid grid = desktop();
    for (int i = 0; i < kFg * kGrounds; ++i) {
      grid.at(i % kCols, i / kCols) =
          term(U'x', pm::Colour::indexed(std::uint8_t(i % kFg)),
               pm::Colour::indexed(std::uint8_t(firstGround + i / kFg)));
    }
    grid.at(kCols - 1, kRows - 1) = pm::Cell{'W', pm::Style::Window};
    grid.at(kCols - 2, kRows - 1) = pm::Cell{'T', pm::Style::ActiveTitle};
    screen.draw(grid);
    for (int i = 0; i < kFg * kGrounds; ++i) {
      const Shown s = screen.at(i % kCols, i / kCols);
      EXPECT_EQ(s.fg, i % kFg) << i;
      EXPECT_EQ(s.bg, firstGround + i / kFg) << i;
    }
    EXPECT_EQ(screen.at(kCols - 1, kRows - 1), (Shown{U'W', 1, false, false, false, 0, 7}));
    EXPECT_EQ(screen.at(kCols - 2, kRows - 1), (Shown{U'T', 1, true, false, false, 7, 4}));
  }
}

// A cell's character comes from whatever a program printed: one that would control the terminal
// (ESC, a C1 code, DEL, no character at all) or a width the terminal would not give it shows as
// '?' and moves nothing.
TEST(TermScreen, CharactersThatWouldControlTheTerminalShowAsQuestionMarks) {
  const pm::Cell hostile[] = {
      term(0x1B),
      term(0x9B),
      term(0x7F),
      term(0x07),
      term(0x110000),
      term(0xD800),
      term(U'\u0301'),  // a combining accent on its own
      pm::Cell{.style = pm::Style::Terminal, .text = U'a', .width = 3},
      term(U'\u65e5'),  // a wide character in a cell of one column
  };
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "C");
    Screen screen("xterm-256color", utf8 ? "C.UTF-8" : "C");
    ASSERT_TRUE(screen.ok());
    pm::CellGrid grid = desktop();
    int col = 0;
    for (const pm::Cell& cell : hostile) grid.at(col++, 1) = cell;
    grid.at(col, 1) = term(U'Z');
    screen.draw(grid);
    for (int i = 0; i < col; ++i) EXPECT_EQ(screen.at(i, 1), (Shown{U'?', 1})) << i;
    EXPECT_EQ(screen.at(col, 1).ch, U'Z');
    EXPECT_EQ(screen.at(0, 0).ch, U' ');
    EXPECT_EQ(screen.at(0, 2).ch, U' ');
  }
}

pm::Cell styled(char32_t text, std::uint8_t attrs) { return term(text, {}, {}, attrs); }

// Italic, strike-through, blink, the kinds of underline and combining marks reach the terminal
// where terminfo has them (vte: Smulx; xterm: sitm, smxx; vt220: neither), and a neighbour drawn
// after them keeps the plain rendition.
TEST(TermScreen, AttributesAndCombiningMarks) {
  pm::CellGrid grid = desktop();
  grid.at(0, 1) = styled(U'i', pm::kItalic);
  grid.at(1, 1) = styled(U's', pm::kStrike);
  grid.at(2, 1) = styled(U'b', pm::kBlink);
  grid.at(3, 1) = styled(U'u', pm::kUnderline);
  grid.at(4, 1) = styled(U'd', pm::kUnderline | pm::kUnderlineDouble);
  grid.at(5, 1) = styled(U'c', pm::kUnderline | pm::kUnderlineCurly | pm::kStrike);
  grid.at(6, 1) = styled(U'p', 0);
  pm::Cell accented = term(U'e');
  accented.combining = {U'\u0301', U'\u0323'};
  grid.at(7, 1) = accented;
  pm::Cell hostileMarks = term(U'a');
  hostileMarks.combining = {0x1B, U'\u0308', 0x9B};  // controls among the marks are dropped
  grid.at(8, 1) = hostileMarks;
  pm::Cell questionMark = term(0x1B);
  questionMark.combining = {U'\u0301'};  // no mark on a stand-in
  grid.at(9, 1) = questionMark;

  struct Case {
    const char* type;
    bool italic, strike, styledUnderline;
  };
  for (const Case& c :
       {Case{"vte-256color", true, true, true}, Case{"xterm-256color", true, true, false},
        Case{"vt220", false, false, false}}) {
    SCOPED_TRACE(c.type);
    Screen screen(c.type, "C.UTF-8");
    ASSERT_TRUE(screen.ok());
    screen.draw(grid);
    const int dbl = c.styledUnderline ? 2 : 1;
    const int curly = c.styledUnderline ? 3 : 1;
    EXPECT_EQ(screen.pen(0, 1), (Pen{c.italic, false, false, 0, U"i"}));
    EXPECT_EQ(screen.pen(1, 1), (Pen{false, c.strike, false, 0, U"s"}));
    EXPECT_EQ(screen.pen(2, 1), (Pen{false, false, true, 0, U"b"}));
    EXPECT_EQ(screen.pen(3, 1), (Pen{false, false, false, 1, U"u"}));
    EXPECT_EQ(screen.pen(4, 1), (Pen{false, false, false, dbl, U"d"}));
    EXPECT_EQ(screen.pen(5, 1), (Pen{false, c.strike, false, curly, U"c"}));
    EXPECT_EQ(screen.pen(6, 1), (Pen{false, false, false, 0, U"p"}));
    EXPECT_EQ(screen.pen(7, 1), (Pen{false, false, false, 0, U"e\u0301\u0323"}));
    EXPECT_EQ(screen.pen(8, 1), (Pen{false, false, false, 0, U"a\u0308"}));
    EXPECT_EQ(screen.pen(9, 1), (Pen{false, false, false, 0, U"?"}));
    EXPECT_EQ(screen.at(10, 1).ch, U' ');
    EXPECT_EQ(screen.draw(grid), "") << "an unchanged grid writes nothing";

    // The attributes go again: the cells show plain, whatever wrote them before.
    pm::CellGrid plain = grid;
    for (int col = 0; col < 10; ++col) plain.at(col, 1).attrs = 0;
    screen.draw(plain);
    for (int col = 0; col < 6; ++col)
      EXPECT_EQ(screen.pen(col, 1), (Pen{.text = {plain.at(col, 1).text}})) << col;
  }
}

// 24-bit colours arrive as they are where the terminal takes them beside a palette of 256
// (COLORTERM), else as the nearest of the palette. Changes after such cells land where they
// belong.
TEST(TermScreen, TrueColour) {
  const pm::Colour orange = pm::Colour::rgb(250, 128, 1);
  const pm::Colour navy = pm::Colour::rgb(1, 2, 90);
  struct Case {
    const char* type;
    const char* colorterm;  // nullptr: unset
    bool exact;
  };
  for (const Case& c :
       {Case{"xterm-256color", nullptr, false}, Case{"xterm-256color", "truecolor", true},
        Case{"xterm-256color", "24bit", true}}) {
    SCOPED_TRACE(std::string(c.type) + " COLORTERM=" + (c.colorterm ? c.colorterm : "-"));
    if (c.colorterm) {
      ::setenv("COLORTERM", c.colorterm, 1);
    } else {
      ::unsetenv("COLORTERM");
    }
    Screen screen(c.type, "C.UTF-8");
    ::unsetenv("COLORTERM");
    ASSERT_TRUE(screen.ok());
    pm::CellGrid grid = desktop();
    grid.at(0, 0) = term(U'o', orange, navy);
    grid.at(1, 0) = term(U'r', pm::Colour::indexed(196));
    grid.at(2, 0) = term(U'x', {}, orange, pm::kBold);
    grid.at(kCols - 1, kRows - 1) = term(U'z', orange);  // the last cell: never written by us
    screen.draw(grid);
    const Shown o = screen.at(0, 0);
    EXPECT_EQ(o.fg, c.exact ? rgb(250, 128, 1) : 208);
    EXPECT_EQ(o.bg, c.exact ? rgb(1, 2, 90) : 17);
    EXPECT_EQ(screen.at(1, 0).fg, 196);
    EXPECT_EQ(screen.at(2, 0),
              (Shown{U'x', 1, true, false, false, -1, c.exact ? rgb(250, 128, 1) : 208}));
    EXPECT_EQ(screen.at(kCols - 1, kRows - 1).ch, U'z');
    EXPECT_EQ(screen.draw(grid), "");

    // The colour goes and a character comes beside it: each lands in its own cell.
    grid.at(0, 0) = term(U'o');
    grid.at(5, 2) = term(U'n');
    screen.draw(grid);
    EXPECT_EQ(screen.at(0, 0), (Shown{U'o', 1}));
    EXPECT_EQ(screen.at(5, 2), (Shown{U'n', 1}));
    EXPECT_EQ(screen.at(2, 0).bg, c.exact ? rgb(250, 128, 1) : 208);
  }
}

// A direct-colour terminal (terminfo's RGB, colors 2^24) gets every colour through its own
// setaf/setab: 24-bit ones as they are, indexed ones as the colour they stand for, the first
// eight as themselves. libvterm 0.1.4 misreads that terminfo's "38:2::r:g:b", so the bytes are
// checked here.
TEST(TermScreen, DirectColourTerminal) {
  Screen screen("xterm-direct", "C.UTF-8");
  ASSERT_TRUE(screen.ok());
  pm::CellGrid grid = desktop();
  grid.at(0, 0) = term(U'o', pm::Colour::rgb(250, 128, 1), pm::Colour::rgb(0, 0, 3));
  grid.at(1, 0) = term(U'r', pm::Colour::indexed(196));
  grid.at(2, 0) = term(U'b', pm::Colour::indexed(4));
  const std::string out = screen.draw(grid);
  EXPECT_NE(out.find("38:2::250:128:1m"), std::string::npos);
  EXPECT_NE(out.find("48:2::0:0:8m"), std::string::npos) << "lifted past the eight basic ones";
  EXPECT_NE(out.find("38:2::255:0:0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[34m"), std::string::npos);
  EXPECT_EQ(screen.at(2, 0).fg, 4);
}

}  // namespace

// The command window's view through the headless display, with a real pty for the program in it:
// Shift+PgUp and Shift+PgDn scroll the view into the scrollback and back (keys the program never
// sees), the mark in the top-right corner says how far, output while scrolled back leaves the
// view on its lines, the alternate screen has no scrollback, a resize keeps the view on its
// lines; copy mode selects and copies to the desktop's clipboard, Shift+Insert pastes it, the
// keys that leave copy mode, the mouse's wheel, selection and paste, and a window whose pty ends
// while scrolled back closes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/cp437/cp437.h"
#include "platform/pm/headless.h"
#include "platform/pmwin.h"
#include "tests/shell/shell_fixture.h"

namespace {

using namespace shelltest;

// The window's client starts below its title row, right of its border.
constexpr int kClientCol = 1;
constexpr int kClientRow = 2;
constexpr int kClientRows = 18;

// Row `r` of the window's client as UTF-8, a wide character once, without trailing blanks.
std::string clientRow(int r) {
  const pm::CellGrid g = screen().grid();
  std::string text;
  for (int c = kClientCol; c < g.cols() && g.at(c, kClientRow + r).style == pm::Style::Terminal;
       ++c) {
    const pm::Cell& cell = g.at(c, kClientRow + r);
    if (cell.width == 0) continue;
    cp437::appendUtf8(text, cell.text);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The mark at the end of a top row ("" where there is none).
std::string markOf(const std::string& top) {
  const std::size_t open = top.rfind('[');
  if (top.empty() || top.back() != ']' || open == std::string::npos) return {};
  return top.substr(open);
}

// The mark at the end of the client's top row.
std::string mark() { return markOf(clientRow(0)); }

// The client's top row without the mark, from the same reading of the display as its mark.
std::string topLine() {
  std::string top = clientRow(0);
  top.resize(top.size() - markOf(top).size());
  return top.substr(0, top.find_last_not_of(' ') + 1);
}

std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

class ViewTest : public CommandWindowTest {
 protected:
  // The program writes `bytes`, then a line of `sync`; true once the window shows that line, so
  // everything before it (output and keys alike) has been taken and drawn.
  bool writeAndShow(const std::string& bytes, const std::string& sync) {
    session_.write(bytes + sync + "\r\n");
    return eventually([&] { return screen().text().find(sync) != std::string::npos; });
  }
  void shiftKey(std::uint16_t vk) { screen().key(vk, KC_SHIFT); }
  // A key typed now reaches the program with nothing before it: the keys before went nowhere.
  void expectProgramGetsOnly(const std::string& typed) {
    screen().type(typed);
    std::string got;
    EXPECT_TRUE(session_.readUntil(typed, got)) << got;
    EXPECT_EQ(got, typed);
  }
};

TEST_F(ViewTest, ShiftPageKeysScrollThroughTheScrollbackAndTheMarkSaysHowFar) {
  ASSERT_NO_FATAL_FAILURE(open());
  // 100 lines and the cursor's empty line below them: 83 of them left the 18 rows.
  session_.write(numberedLines(1, 100));
  ASSERT_TRUE(eventually([] { return clientRow(16) == "line 100"; })) << screen().text();
  ASSERT_EQ(clientRow(0), "line 84");

  struct Step {
    const char* name;
    std::uint16_t vk;
    const char* top;  // the view's top row
    const char* mark;
  };
  const Step steps[] = {
      {"a page back, one line kept in sight", VK_PAGEUP, "line 67", "[17/83]"},
      {"another page", VK_PAGEUP, "line 50", "[34/83]"},
      {"past the oldest line: stops there", VK_PAGEUP, "line 33", "[51/83]"},
      {"", VK_PAGEUP, "line 16", "[68/83]"},
      {"", VK_PAGEUP, "line 1", "[83/83]"},
      {"nothing older", VK_PAGEUP, "line 1", "[83/83]"},
      {"a page towards the bottom", VK_PAGEDOWN, "line 18", "[66/83]"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    shiftKey(s.vk);
    EXPECT_TRUE(eventually([&] { return topLine() == s.top && mark() == s.mark; })) << clientRow(0);
  }
  // The mark covers the end of the top row only; the rows below show the lines after the top.
  EXPECT_EQ(clientRow(1), "line 19");
  EXPECT_EQ(clientRow(17), "line 35");

  for (int i = 0; i < 4; ++i) shiftKey(VK_PAGEDOWN);
  EXPECT_TRUE(eventually([] { return clientRow(0) == "line 84" && mark().empty(); }))
      << clientRow(0);
  ASSERT_NO_FATAL_FAILURE(expectProgramGetsOnly("x"));
}

// Pictures an hour apart: nothing but an answer to the person's own input can be drawn in time.
class PacedViewTest : public ViewTest {
 protected:
  PacedViewTest() { redrawInterval_ = std::chrono::hours(1); }
};

TEST_F(PacedViewTest, WhatAnswersThePersonIsDrawnAtOnceWhateverThePacing) {
  ASSERT_NO_FATAL_FAILURE(open());  // the window's first picture: the next is an hour away
  // A typed key: what the program answers, the echo last.
  screen().type("x");
  std::string got;
  ASSERT_TRUE(session_.readUntil("x", got)) << got;
  session_.write(numberedLines(1, 100) + "x");
  EXPECT_TRUE(eventually([] { return clientRow(16) == "line 100" && clientRow(17) == "x"; }))
      << screen().text();
  // A scroll: the desktop's own answer.
  shiftKey(VK_PAGEUP);
  EXPECT_TRUE(eventually([] { return topLine() == "line 67" && mark() == "[17/83]"; }))
      << screen().text();
}

TEST_F(ViewTest, OutputWhileScrolledBackLeavesTheViewOnItsLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  shiftKey(VK_PAGEUP);
  ASSERT_TRUE(eventually([] { return mark() == "[17/83]"; })) << clientRow(0);
  const pm::CellGrid before = screen().grid();

  // Each batch scrolls the screen under the view: the view shows the same lines, and the mark
  // counts what came.
  for (int batch = 1; batch <= 3; ++batch) {
    SCOPED_TRACE(batch);
    const std::string sync = "sync " + std::to_string(batch) + "\r\n";
    session_.write(numberedLines(1000 * batch, 1000 * batch + 9) + sync);
    const std::string expected =
        "[" + std::to_string(17 + 11 * batch) + "/" + std::to_string(83 + 11 * batch) + "]";
    ASSERT_TRUE(eventually([&] { return mark() == expected; })) << mark();
    for (int r = 0; r < kClientRows; ++r) {
      EXPECT_EQ(r == 0 ? topLine() : clientRow(r), "line " + std::to_string(67 + r)) << r;
    }
  }
  // Cells outside the mark are the very cells shown before the output.
  const pm::CellGrid after = screen().grid();
  for (int r = kClientRow; r < kClientRow + kClientRows; ++r) {
    for (int c = kClientCol; c < kClientCol + 60; ++c)
      EXPECT_EQ(after.at(c, r), before.at(c, r)) << c << "," << r;
  }

  // Back at the bottom the view follows the screen again.
  for (int i = 0; i < 3; ++i) shiftKey(VK_PAGEDOWN);
  ASSERT_TRUE(eventually([] { return mark().empty() && clientRow(16) == "sync 3"; }))
      << screen().text();
  EXPECT_TRUE(writeAndShow("more\r\n", "sync 4"));
  EXPECT_EQ(clientRow(15), "more");
}

// Any key but the view's own returns the view to the bottom and reaches the program.
TEST_F(ViewTest, AnotherKeyReturnsToTheBottomAndReachesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  struct Case {
    const char* name;
    pm::KeyEvent key;
    std::string bytes;
  };
  const Case cases[] = {
      {"a letter", {KC_CHAR, 'z', 0, 0, U'z'}, "z"},
      {"Ctrl+Up, not a copy mode key", {KC_VIRTUALKEY | KC_CTRL, 0, VK_UP, 0, 0}, "\x1b[1;5A"},
      {"Home", {KC_VIRTUALKEY, 0, VK_HOME, 0, 0}, "\x1b[H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shiftKey(VK_PAGEUP);
    ASSERT_TRUE(eventually([] { return mark() == "[17/83]"; }));
    screen().press(c.key);
    std::string got;
    EXPECT_TRUE(session_.readUntil(c.bytes, got)) << got;
    EXPECT_EQ(got, c.bytes);
    EXPECT_TRUE(eventually([] { return mark().empty() && clientRow(0) == "line 84"; }))
        << clientRow(0);
  }
}

// Copy mode as in tmux: the copy cursor goes where the arrows and PgUp take it, Space starts the
// selection (drawn reversed), Enter copies it to the desktop's clipboard and returns to the
// bottom, and Shift+Insert pastes it into the program, bracketed once the program asks for that.
TEST_F(ViewTest, CopyModeCopiesTheSelectionAndShiftInsertPastesIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Wide characters and a combining mark, then one line of text wrapped at the window's edge.
  const std::string first = "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 end";
  const std::string wrapped = std::string(78, 'w') + "rap";
  ASSERT_TRUE(writeAndShow(first + "\r\n" + wrapped + "\r\n" + numberedLines(1, 30), "line 31"));
  shiftKey(VK_PAGEUP);
  ASSERT_TRUE(eventually([] { return mark() == "[17/17]"; })) << clientRow(0);
  // The view cannot go further back: PgUp takes the copy cursor to its top row.
  screen().key(VK_PAGEUP);
  ASSERT_TRUE(eventually([] {
    return screen().cursor() == pm::Cursor{true, kClientCol, kClientRow};
  }));
  screen().key(VK_SPACE);
  for (std::uint16_t vk : {VK_DOWN, VK_DOWN, VK_RIGHT, VK_RIGHT}) screen().key(vk);
  ASSERT_TRUE(eventually([] {
    return screen().cursor() == pm::Cursor{true, kClientCol + 2, kClientRow + 2};
  }));
  const auto reversed = [](int col, int row) {
    return (screen().grid().at(kClientCol + col, kClientRow + row).attrs & pm::kReverse) != 0;
  };
  EXPECT_TRUE(eventually([&] { return reversed(2, 2); }));
  EXPECT_TRUE(reversed(0, 0));
  EXPECT_TRUE(reversed(77, 1));
  EXPECT_FALSE(reversed(3, 2));
  EXPECT_FALSE(reversed(0, 3));

  screen().key(VK_NEWLINE);
  EXPECT_TRUE(eventually([] { return mark().empty() && clientRow(16) == "line 31"; }))
      << clientRow(0);
  EXPECT_FALSE(reversed(0, 0));

  const std::string copied = first + "\r" + wrapped;  // a paste's line ends go as CR
  struct Paste {
    const char* name;
    std::string programAsks;
    std::string bytes;
  };
  const Paste pastes[] = {
      {"plain", "", copied},
      {"bracketed", "\x1b[?2004h", "\x1b[200~" + copied + "\x1b[201~"},
  };
  for (const Paste& p : pastes) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(writeAndShow(p.programAsks, p.name));
    shiftKey(VK_INSERT);
    std::string got;
    EXPECT_TRUE(session_.readUntil(p.bytes, got)) << got;
    EXPECT_EQ(got, p.bytes);
  }
}

// q, Escape and Enter with nothing selected return to the bottom and put nothing on the clipboard;
// a program cannot put anything there either (xterm's OSC 52).
TEST_F(ViewTest, KeysThatLeaveCopyModeCopyNothingAndNoProgramSetsTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  struct Case {
    const char* name;
    pm::KeyEvent key;
  };
  const Case cases[] = {
      {"q", {KC_CHAR, 'q', 0, 0, U'q'}},
      {"Escape", {KC_VIRTUALKEY | KC_CHAR, 0x1b, VK_ESC, 0, 0x1b}},
      {"Enter with nothing selected", {KC_VIRTUALKEY | KC_CHAR, '\r', VK_NEWLINE, 0, U'\r'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shiftKey(VK_PAGEUP);
    ASSERT_TRUE(eventually([] { return mark() == "[17/83]"; }));
    screen().key(VK_UP);
    screen().press(c.key);
    EXPECT_TRUE(eventually([] { return mark().empty() && clientRow(0) == "line 84"; }))
        << clientRow(0);
  }
  ASSERT_TRUE(writeAndShow("\x1b]52;c;c2VjcmV0\x07", "osc 52"));
  shiftKey(VK_INSERT);
  ASSERT_NO_FATAL_FAILURE(expectProgramGetsOnly("x"));
}

// vim, less and the like run on the alternate screen, which keeps no scrollback: Shift+PgUp
// shows nothing older and does not reach the program either. Back on the primary screen the
// scrollback is there as it was.
TEST_F(ViewTest, TheAlternateScreenHasNoScrollback) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99) + "\x1b[?1049h\x1b[H", "full screen"));
  shiftKey(VK_PAGEUP);
  ASSERT_NO_FATAL_FAILURE(expectProgramGetsOnly("j"));
  ASSERT_TRUE(writeAndShow("", "after j"));
  EXPECT_EQ(clientRow(0), "full screen");
  EXPECT_EQ(mark(), "");

  ASSERT_TRUE(writeAndShow("\x1b[?1049l", "back"));
  shiftKey(VK_PAGEUP);
  EXPECT_TRUE(eventually([] { return topLine() == "line 67" && mark() == "[17/83]"; }))
      << clientRow(0);
}

// The mouse is the desktop's where the program did not ask for it, or with Shift: the wheel
// scrolls the view, a drag selects (drawn reversed) and its release copies, the middle button
// pastes the clipboard into the program. Where the program asked, an ordinary click is its own.
TEST_F(ViewTest, TheMouseScrollsSelectsAndPastesForTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow("alpha\r\n" + numberedLines(1, 99), "line 100"));
  using M = pm::MouseEvent;
  using A = M::Action;
  const auto mouse = [](A action, std::uint8_t button, int col, int row, std::uint16_t flags = 0) {
    screen().mouse(M{action, button, flags, kClientCol + col, kClientRow + row});
  };
  const auto reversed = [](int col, int row) {
    return (screen().grid().at(kClientCol + col, kClientRow + row).attrs & pm::kReverse) != 0;
  };

  mouse(A::Press, M::kWheelUp, 5, 5);
  EXPECT_TRUE(eventually([] { return topLine() == "line 81" && mark() == "[3/84]"; }))
      << clientRow(0);
  mouse(A::Press, M::kWheelUp, 5, 5);
  EXPECT_TRUE(eventually([] { return mark() == "[6/84]"; })) << clientRow(0);
  mouse(A::Press, M::kWheelDown, 5, 5);
  mouse(A::Press, M::kWheelDown, 5, 5);
  EXPECT_TRUE(eventually([] { return mark().empty() && clientRow(0) == "line 84"; }))
      << clientRow(0);

  // Row 16 shows "line 100": a drag over its first four cells selects "line".
  mouse(A::Press, M::kLeft, 0, 16);
  mouse(A::Motion, M::kLeft, 2, 16);
  mouse(A::Motion, M::kLeft, 3, 16);
  mouse(A::Release, M::kLeft, 3, 16);
  EXPECT_TRUE(eventually([&] { return reversed(0, 16) && reversed(3, 16); }));
  EXPECT_FALSE(reversed(4, 16));
  mouse(A::Press, M::kMiddle, 30, 3);
  mouse(A::Release, M::kMiddle, 30, 3);
  std::string got;
  EXPECT_TRUE(session_.readUntil("line", got)) << got;
  EXPECT_EQ(got, "line");

  // The program asks for the mouse: with Shift the mouse is still the desktop's.
  ASSERT_TRUE(writeAndShow("\x1b[?1000h\x1b[?1006h", "asks"));
  mouse(A::Press, M::kLeft, 0, 16, KC_SHIFT);
  mouse(A::Motion, M::kLeft, 3, 16, KC_SHIFT);
  mouse(A::Release, M::kLeft, 3, 16);  // Shift let go first: still the drag's end
  EXPECT_TRUE(eventually([&] { return reversed(0, 16) && reversed(3, 16); }));
  mouse(A::Press, M::kMiddle, 30, 3, KC_SHIFT);
  mouse(A::Release, M::kMiddle, 30, 3, KC_SHIFT);
  mouse(A::Press, M::kLeft, 1, 0);
  mouse(A::Release, M::kLeft, 1, 0);
  got.clear();
  const std::string expected = "asks\x1b[<0;2;1M\x1b[<0;2;1m";
  EXPECT_TRUE(session_.readUntil(expected, got)) << got;
  EXPECT_EQ(got, expected);
}

// A drag beyond the top edge scrolls the view back a line for each row beyond it, so the
// selection reaches lines that were not shown; beyond the bottom edge it comes forward again.
TEST_F(ViewTest, ADragBeyondAnEdgeTakesTheViewAlong) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  using M = pm::MouseEvent;
  using A = M::Action;
  const auto mouse = [](A action, std::uint8_t button, int col, int row) {
    screen().mouse(M{action, button, 0, kClientCol + col, kClientRow + row});
  };

  mouse(A::Press, M::kLeft, 0, 16);  // the start of "line 100"
  mouse(A::Motion, M::kLeft, 0, -1);
  EXPECT_TRUE(eventually([] { return topLine() == "line 83" && mark() == "[1/83]"; }))
      << clientRow(0);
  mouse(A::Motion, M::kLeft, 0, -3);
  EXPECT_TRUE(eventually([] { return topLine() == "line 80" && mark() == "[4/83]"; }))
      << clientRow(0);
  mouse(A::Motion, M::kLeft, 0, 19);  // two rows below the last
  EXPECT_TRUE(eventually([] { return topLine() == "line 82" && mark() == "[2/83]"; }))
      << clientRow(0);
  mouse(A::Motion, M::kLeft, 0, -1);
  mouse(A::Release, M::kLeft, 0, -1);
  EXPECT_TRUE(eventually([] { return mark() == "[3/83]"; })) << clientRow(0);

  // What was copied runs from the line the drag ended on, scrolled into view, to the press.
  mouse(A::Press, M::kMiddle, 30, 3);
  mouse(A::Release, M::kMiddle, 30, 3);
  std::string got;
  EXPECT_TRUE(session_.readUntil("line 99\rl", got)) << got;
  EXPECT_EQ(got.substr(0, 16), "line 81\rline 82\r");
}

// The scrollback outlives a resize, the view stays on its top line where the lines allow it, and
// the mark counts the lines the screen took back or gave away.
TEST_F(ViewTest, AResizeKeepsTheViewOnItsLines) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  shiftKey(VK_PAGEUP);
  shiftKey(VK_PAGEUP);
  ASSERT_TRUE(eventually([] { return mark() == "[34/83]"; }));

  // 6 rows more: the screen takes 6 lines back out of the scrollback.
  screen().resize(100, 30);
  EXPECT_TRUE(eventually([] { return topLine() == "line 50" && mark() == "[28/77]"; }))
      << clientRow(0);
  screen().resize(80, 24);
  EXPECT_TRUE(eventually([] { return topLine() == "line 50" && mark() == "[34/83]"; }))
      << clientRow(0);
  for (int i = 0; i < 5; ++i) shiftKey(VK_PAGEUP);
  EXPECT_TRUE(eventually([] { return topLine() == "line 1" && mark() == "[83/83]"; }))
      << clientRow(0);
}

TEST_F(ViewTest, AWindowWhosePtyEndsWhileSelectingCloses) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(writeAndShow(numberedLines(1, 99), "line 100"));
  shiftKey(VK_PAGEUP);
  screen().key(VK_SPACE);
  screen().key(VK_UP);
  ASSERT_TRUE(eventually(
      [] { return (screen().grid().at(kClientCol, kClientRow + 16).attrs & pm::kReverse) != 0; }));
  session_.write(numberedLines(200, 210));
  session_.end();
  EXPECT_TRUE(eventually([&] { return !WinIsWindow(1, frame_); }));
  EXPECT_TRUE(screen().waitWithoutText("Befehlszeile"));
}

}  // namespace

// The desktop's view of a command window and its selection, against the terminal model alone: the
// view keeps its lines while output scrolls the screen and while the scrollback drops its oldest
// lines, the copy cursor moves over whole characters and carries the view at its edges, the
// alternate screen and a resize, what a selection covers and copies (wide characters,
// combining marks, wrapped lines, words and lines), and the mouse's double and triple clicks.
#include "platform/shell/scroll_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/multi_click.h"
#include "platform/shell/selection.h"
#include "platform/shell/terminal_model.h"
#include "tests/shell/model_feed.h"

namespace {

using shell::ScrollView;
using shell::Selection;
using shell::SelectionUnit;
using shell::TerminalModel;
using shell::TextPoint;
using shell::TextRange;
using shelltest::feed;

std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// The text of line `line` as the model keeps it now.
std::string lineText(const TerminalModel& model, long line) {
  return model.text({line, 0}, {line, model.cols()});
}

TEST(ScrollView, KeepsItsLinesWhileTheScrollbackDropsItsOldest) {
  TerminalModel model(5, 20, 50);
  feed(model, numberedLines(1, 30));  // lines 1 to 26 in the scrollback
  ScrollView view;
  ASSERT_TRUE(view.scroll(model, 10));
  ASSERT_TRUE(view.copyMode());
  EXPECT_EQ(lineText(model, view.top(model)), "17");
  EXPECT_EQ(view.mark(model), "[10/26]");

  feed(model, numberedLines(31, 50));  // 20 more: the scrollback is not full yet
  EXPECT_FALSE(view.follow(model));
  EXPECT_EQ(lineText(model, view.top(model)), "17");
  EXPECT_EQ(view.mark(model), "[30/46]");

  feed(model, numberedLines(51, 60));  // 10 more: the 6 oldest go, line 17 stays
  EXPECT_FALSE(view.follow(model));
  EXPECT_EQ(lineText(model, view.top(model)), "17");
  EXPECT_EQ(view.mark(model), "[40/50]");

  feed(model, numberedLines(61, 80));  // line 17 goes: the view holds the oldest kept
  EXPECT_TRUE(view.follow(model));
  EXPECT_EQ(view.top(model), model.firstLine());
  EXPECT_EQ(lineText(model, view.top(model)), "27");
  EXPECT_EQ(view.mark(model), "[50/50]");
  // The copy cursor stayed inside the view.
  EXPECT_GE(view.cursor().line, view.top(model));
  EXPECT_LT(view.cursor().line, view.top(model) + model.rows());
}

TEST(ScrollView, ScrollsAsFarAsThereAreLinesAndEndsAtTheBottom) {
  TerminalModel model(5, 20);
  ScrollView view;
  EXPECT_FALSE(view.scroll(model, 4)) << "no scrollback yet";
  EXPECT_FALSE(view.copyMode());
  feed(model, numberedLines(1, 10));  // 6 in the scrollback
  feed(model, "\x1b[2;3H");           // the program's cursor: row 1, column 2
  ASSERT_TRUE(view.scroll(model, 4));
  EXPECT_EQ(view.offset(model), 4);
  EXPECT_EQ(view.cursor(), (TextPoint{model.screenTop() - 4 + 1, 2})) << "moved with the view";
  EXPECT_TRUE(view.scroll(model, 100));
  EXPECT_EQ(view.offset(model), 6);
  EXPECT_FALSE(view.scroll(model, 1));
  EXPECT_TRUE(view.scroll(model, -2));
  EXPECT_EQ(view.offset(model), 4);
  EXPECT_TRUE(view.scroll(model, -100));
  EXPECT_FALSE(view.copyMode());
  EXPECT_EQ(view.offset(model), 0);
  EXPECT_EQ(view.mark(model), "");
}

TEST(ScrollView, TheCopyCursorStepsOverWholeCharactersAndCarriesTheView) {
  TerminalModel model(3, 10);
  feed(model, numberedLines(1, 6) +
                  "a\xe4\xb8\xad"
                  "b");  // a, a wide character, b
  ScrollView view;
  ASSERT_TRUE(view.scroll(model, 1));
  const long bottom = model.screenTop() + 2;
  view.moveCursor(model, 10, 0);
  EXPECT_EQ(view.cursor().line, bottom) << "down to the last row";
  EXPECT_EQ(view.offset(model), 0);
  EXPECT_TRUE(view.copyMode()) << "the cursor keeps copy mode at the bottom";

  struct Step {
    int right;
    int col;
  };
  view.moveCursor(model, 0, -20);
  EXPECT_EQ(view.cursor().col, 0);
  for (const Step& s : {Step{1, 1}, Step{1, 3}, Step{-1, 1}, Step{1, 3}, Step{20, 9}}) {
    view.moveCursor(model, 0, s.right);
    EXPECT_EQ(view.cursor().col, s.col) << s.right;
  }
  // Up past the top row scrolls the view one line at a time; on a wide character's right half
  // the cursor stands on its left half.
  view.moveCursor(model, -2, 0);
  EXPECT_EQ(view.top(model), model.screenTop());
  view.moveCursor(model, -1, 0);
  EXPECT_EQ(view.top(model), model.screenTop() - 1);
  EXPECT_EQ(view.cursor().line, view.top(model));
  view.moveCursor(model, 0, -9);
  view.moveCursor(model, 0, 2);
  ASSERT_EQ(view.cursor().col, 2);
  view.moveCursor(model, 10, 0);
  EXPECT_EQ(view.cursor(), (TextPoint{bottom, 1}));

  // A page back moves the view and the cursor; where the view stops, the cursor goes on to the
  // first row.
  view.movePage(model, 1);
  EXPECT_EQ(view.offset(model), 2);
  EXPECT_EQ(view.cursor().line, bottom - 2);
  view.movePage(model, 10);
  EXPECT_EQ(view.top(model), model.firstLine());
  EXPECT_EQ(view.cursor().line, model.firstLine());
  view.movePage(model, -10);
  EXPECT_EQ(view.offset(model), 0);
  EXPECT_EQ(view.cursor().line, bottom);
  EXPECT_TRUE(view.copyMode());
}

TEST(ScrollView, TheAlternateScreenEndsCopyModeAndTheSelection) {
  TerminalModel model(3, 10);
  feed(model, numberedLines(1, 10));
  ScrollView view;
  ASSERT_TRUE(view.scroll(model, 2));
  view.startSelection();
  ASSERT_TRUE(view.selection());
  feed(model, "\x1b[?1049h");
  EXPECT_TRUE(view.follow(model));
  EXPECT_FALSE(view.copyMode());
  EXPECT_FALSE(view.selection());
  EXPECT_FALSE(view.scroll(model, 2));
  feed(model, "\x1b[?1049l");
  EXPECT_FALSE(view.follow(model));
  EXPECT_TRUE(view.scroll(model, 2));
}

// The program erasing the saved lines (`clear`) takes the lines a view or a selection is on: a
// view scrolled back returns to the bottom, a selection reaching into the scrollback ends, and one
// on the screen alone stays.
TEST(ScrollView, ErasingTheSavedLinesReturnsTheViewAndEndsASelectionInThem) {
  TerminalModel model(3, 10);
  feed(model, numberedLines(1, 10));
  ScrollView view;
  ASSERT_TRUE(view.scroll(model, 2));
  view.moveCursor(model, -1, 0);
  ASSERT_LT(view.cursor().line, model.screenTop());
  view.startSelection();
  view.moveCursor(model, 2, 0);  // from the scrollback onto the screen
  ASSERT_TRUE(view.selection());
  feed(model, "\x1b[3J");
  EXPECT_TRUE(view.follow(model));
  EXPECT_FALSE(view.copyMode());
  EXPECT_EQ(view.offset(model), 0);
  EXPECT_FALSE(view.selection());
  EXPECT_EQ(view.mark(model), "");
  EXPECT_FALSE(view.scroll(model, 1)) << "nothing left to scroll into";

  const Selection onScreen{{model.screenTop(), 0}, {model.screenTop() + 1, 3}};
  view.select(onScreen);
  feed(model, "x\x1b[3J");
  view.follow(model);
  EXPECT_EQ(view.selection(), onScreen);
}

TEST(ScrollView, AResizeKeepsTheCursorInsideTheView) {
  TerminalModel model(6, 20);
  feed(model, numberedLines(1, 30));
  ScrollView view;
  ASSERT_TRUE(view.scroll(model, 3));
  view.moveCursor(model, 5, 15);
  const long top = view.top(model);
  model.resize(3, 10);
  view.follow(model);
  EXPECT_EQ(view.top(model), top);
  EXPECT_EQ(view.cursor(), (TextPoint{top + 2, 9}));
  // More rows than lines below the view's top: the view goes as far down as there are lines.
  model.resize(40, 20);
  view.follow(model);
  EXPECT_EQ(view.top(model), model.screenTop());
  EXPECT_EQ(view.top(model), model.firstLine());
}

// Lines of a 10-column terminal for the selection cases.
void writeSelectionLines(TerminalModel& model) {
  feed(model,
       "ls /usr/bin\r\n"                     // 0-1: wraps after "ls /usr/bi"
       "x(\xe4\xb8\xad\xe6\x96\x87)y  \r\n"  // 2: x ( 中 文 ) y
       "e\xcc\x81t\xc3\xa9 1\r\n"            // 3: é written with a combining mark, then é
       "  \r\n");
}

TEST(Selection, GrowsToItsUnitAndCopiesTheTextShown) {
  TerminalModel model(6, 10);
  writeSelectionLines(model);
  ASSERT_TRUE(model.lineAttrs(0).wrapped);
  struct Case {
    const char* name;
    Selection selection;
    TextRange extent;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cells, both ends included", {{0, 3}, {0, 6}}, {{0, 3}, {0, 7}}, "/usr"},
      {"cells backwards", {{0, 6}, {0, 3}}, {{0, 3}, {0, 7}}, "/usr"},
      {"ending on a wide character takes it whole", {{2, 0}, {2, 2}}, {{2, 0}, {2, 4}}, "x(中"},
      {"starting on its right half too", {{2, 3}, {2, 5}}, {{2, 2}, {2, 6}}, "中文"},
      {"over a wrap, joined", {{0, 8}, {1, 0}}, {{0, 8}, {1, 1}}, "bin"},
      {"a combining mark stays with its character",
       {{3, 0}, {3, 1}},
       {{3, 0}, {3, 2}},
       "e\xcc\x81t"},
      {"trailing blanks left out, lines end with a newline",
       {{2, 4}, {3, 9}},
       {{2, 4}, {3, 10}},
       "文)y\ne\xcc\x81t\xc3\xa9 1"},
      {"a word over a wrap", {{1, 0}, {1, 0}, SelectionUnit::Word}, {{0, 3}, {1, 1}}, "/usr/bin"},
      {"a word ends at brackets", {{2, 2}, {2, 2}, SelectionUnit::Word}, {{2, 2}, {2, 6}}, "中文"},
      {"a bracket alone", {{2, 1}, {2, 1}, SelectionUnit::Word}, {{2, 1}, {2, 2}}, "("},
      {"blanks together", {{0, 2}, {0, 2}, SelectionUnit::Word}, {{0, 2}, {0, 3}}, ""},
      {"words from one to another",
       {{3, 0}, {3, 4}, SelectionUnit::Word},
       {{3, 0}, {3, 5}},
       "e\xcc\x81t\xc3\xa9 1"},
      {"a line with the rows it wrapped over",
       {{1, 1}, {1, 1}, SelectionUnit::Line},
       {{0, 0}, {1, 10}},
       "ls /usr/bin"},
      {"lines", {{0, 4}, {2, 0}, SelectionUnit::Line}, {{0, 0}, {2, 10}}, "ls /usr/bin\nx(中文)y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::extentOf(c.selection, model), c.extent);
    EXPECT_EQ(shell::selectedText(c.selection, model), c.text);
  }
}

// A selection stays on its text while output scrolls it into the scrollback.
TEST(Selection, StaysOnItsTextWhileOutputScrollsIt) {
  TerminalModel model(6, 10);
  writeSelectionLines(model);
  const Selection word{{2, 2}, {2, 2}, SelectionUnit::Word};
  feed(model, numberedLines(1, 20));
  ASSERT_GT(model.screenTop(), 2);
  EXPECT_EQ(shell::selectedText(word, model), "中文");
}

}  // namespace

namespace {

// Presses of the first button count as double and triple clicks only in quick succession at one
// place; a fourth starts over.
TEST(MultiClick, CountsQuickPressesAtOnePlace) {
  using namespace std::chrono_literals;
  struct Press {
    shell::TextPoint at;
    std::chrono::milliseconds after;  // since the press before
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
  };
  const shell::TextPoint here{40, 3}, there{40, 4};
  const std::vector<Case> cases = {
      {"double and triple", {{here, 0ms, 1}, {here, 100ms, 2}, {here, 399ms, 3}}},
      {"a fourth starts over", {{here, 0ms, 1}, {here, 1ms, 2}, {here, 1ms, 3}, {here, 1ms, 1}}},
      {"too slow", {{here, 0ms, 1}, {here, 401ms, 1}, {here, 10ms, 2}}},
      {"another place", {{here, 0ms, 1}, {there, 10ms, 1}, {here, 10ms, 1}}},
      {"another line at the same cell", {{here, 0ms, 1}, {{41, 3}, 10ms, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::MultiClick clicks;
    auto when = shell::MultiClick::Clock::time_point{} + 1h;
    for (const Press& p : c.presses) {
      when += p.after;
      EXPECT_EQ(clicks.press(p.at, when), p.count);
    }
  }
}

}  // namespace

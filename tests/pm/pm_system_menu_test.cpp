// A frame's system menu and maximising: only a frame made with FCF_SYSMENU and FCF_MAXBUTTON shows
// the menu's mark and opens it (a click on the mark, Alt+Space), its entries are enabled as the
// frame's state says, choosing one maximises or restores through WM_SYSCOMMAND, a double click on
// the title does the same, a maximised frame fills the desktop below the status line whatever the
// desktop's size and goes back to where it was, and keys around Alt+Space keep their order.
// Clicks get their time from a clock of the test's own, so a double click never depends on how
// fast the test runs.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pm/shell_hooks.h"
#include "tests/pm/pm_test.h"

namespace pmtest {
namespace {

constexpr int kCols = 80, kRows = 24;
constexpr std::string_view kMark = "[\xF0]";  // code page 437, as the grid holds it
constexpr std::string_view kRestore = "Wiederherstellen";
constexpr std::string_view kMaximize = "Maximieren";

// What the clients of the test's frames were sent.
RecordedLog& sent() {
  static RecordedLog log;
  return log;
}

MRESULT RecordingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_CHAR || msg == WM_CLOSE || msg == pm::WM_TERMKEY || msg == pm::WM_CONTENTSIZE) {
    sent().add(hwnd, msg, mp1, mp2);
    screen().invalidate();
    return MRFROMLONG(TRUE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The test's clock of clicks: it stands still unless the test moves it.
std::atomic<long long> clickMs{1'000'000};
std::chrono::steady_clock::time_point clickTime() {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clickMs.load());
}

// A place in pixels from one in cells (left column, top row, columns, rows) on a desktop of
// `rows` rows.
SWP pixels(int col, int row, int cols, int rows, int desktopRows = kRows) {
  SWP p{};
  p.x = col * 8;
  p.y = (desktopRows - row - rows) * 16;
  p.cx = cols * 8;
  p.cy = rows * 16;
  return p;
}

// The frame at column 4, row 3, 50 by 12 cells.
constexpr int kCol = 4, kRow = 3, kFrameCols = 50, kFrameRows = 12;
constexpr ULONG kMaximizable = FCF_TITLEBAR | FCF_SYSMENU | FCF_MAXBUTTON | FCF_SIZEBORDER;

HWND createFrame(ULONG flags) {
  WinRegisterClass(1, "SystemMenuClient", RecordingProc, 0, 0);
  const HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "SystemMenuClient", "Befehlszeile",
                                        0, NULLHANDLE, 1, nullptr);
  const SWP at = pixels(kCol, kRow, kFrameCols, kFrameRows);
  WinSetWindowPos(frame, HWND_TOP, at.x, at.y, at.cx, at.cy,
                  SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
  return frame;
}

HWND clientOf(HWND frame) { return WinWindowFromID(frame, FID_CLIENT); }

SWP placeOf(HWND frame) {
  SWP p{};
  WinQueryWindowPos(frame, &p);
  return p;
}
bool maximized(HWND frame) { return (placeOf(frame).fl & SWP_MAXIMIZE) != 0; }
bool samePlace(const SWP& a, const SWP& b) {
  return a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy;
}
::testing::AssertionResult arrivesAt(HWND frame, const SWP& expected, bool max) {
  if (eventually([&] { return samePlace(placeOf(frame), expected) && maximized(frame) == max; }))
    return ::testing::AssertionSuccess();
  const SWP p = placeOf(frame);
  return ::testing::AssertionFailure() << "at " << p.x << "," << p.y << " " << p.cx << "x" << p.cy
                                       << (maximized(frame) ? " maximised" : " normal");
}

// The cell of the frame's title row that a person double-clicks: its middle.
std::pair<int, int> titleCell(HWND frame, int desktopRows = kRows) {
  const SWP p = placeOf(frame);
  return {(p.x + p.cx / 2) / 8, desktopRows - (p.y + p.cy) / 16};
}

// The style of the first cell showing `label`, if the screen shows it.
std::optional<pm::Style> styleOf(std::string_view label) {
  const pm::Cursor at = cursorOn(label);
  if (!at.visible) return std::nullopt;
  return screen().grid().at(at.col, at.row).style;
}

const pm::KeyEvent kAltSpace{KC_CHAR | KC_VIRTUALKEY | KC_ALT, ' ', VK_SPACE, 0, U' '};

class SystemMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pm::setClickClock(clickTime);
    pm::setStatusLine("Angemeldet: anna", "");
    sent().clear();
  }
  ~SystemMenuTest() override {
    pm::setClickClock(nullptr);
    pm::setStatusLine("", "");
    screen().resize(kCols, kRows);
  }
  static void doubleClick(HWND frame) {
    const auto [col, row] = titleCell(frame);
    screen().click(col, row);
    screen().click(col, row);
  }
  static bool menuShown() { return screen().waitForText(kMaximize, 0ms); }
};

// Only a frame that asks for a system menu and can be maximised has the mark and the menu; only
// one that can be maximised takes the double click and the command. The program's control
// window, made without either, keeps Alt+Space and its top row as they were.
TEST_F(SystemMenuTest, OnlyFramesThatAskForItHaveOne) {
  struct Case {
    const char* name;
    ULONG flags;
    bool menu;
    bool maximizable;
  };
  const Case cases[] = {
      {"system menu and maximise button", kMaximizable, true, true},
      {"the control window's flags", FCF_MENU | FCF_SIZEBORDER | FCF_TASKLIST | FCF_ACCELTABLE,
       false, false},
      {"a title alone", FCF_TITLEBAR | FCF_SIZEBORDER, false, false},
      {"a system menu with nothing to offer", FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER, false,
       false},
      {"a maximise button without a system menu", FCF_TITLEBAR | FCF_MAXBUTTON, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameThread f([&] { return createFrame(c.flags); });
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == f.frame(); }));
    const SWP before = placeOf(f.frame());
    sent().clear();
    const pm::Cursor mark = cursorOn(kMark);
    EXPECT_EQ(mark.visible, c.menu);
    if (c.menu) {
      EXPECT_EQ(mark, (pm::Cursor{true, kCol + 1, kRow}));
    }

    screen().press(kAltSpace);
    if (c.menu) {
      ASSERT_TRUE(screen().waitForText(kMaximize));
      screen().key(VK_ESC);
      ASSERT_TRUE(screen().waitWithoutText(kMaximize));
      EXPECT_TRUE(sent().taken().empty());
    } else {
      ASSERT_TRUE(eventually([] { return !sent().taken().empty(); }));
      const Recorded got = sent().taken().front();
      EXPECT_EQ(got.msg, ULONG{WM_CHAR});
      EXPECT_EQ(got.mp1 & 0xFFFF, ULONG{kAltSpace.flags});
      EXPECT_FALSE(menuShown());
    }

    const SWP full = pixels(0, 1, kCols, kRows - 1);
    doubleClick(f.frame());
    ASSERT_TRUE(pm::waitUntilQuiet(kTimeout));
    EXPECT_TRUE(arrivesAt(f.frame(), c.maximizable ? full : before, c.maximizable));
    WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
    // Sent from the test's thread: the frame's thread has handled it when the call returns.
    WinSendMsg(f.frame(), WM_SYSCOMMAND, MPFROMSHORT(SC_MAXIMIZE), MPFROM2SHORT(CMDSRC_OTHER, 0));
    EXPECT_TRUE(arrivesAt(f.frame(), c.maximizable ? full : before, c.maximizable));
  }
}

// The mark and Alt+Space both open the menu, on its enabled entry; the entry that does not apply
// is shown disabled and cannot be chosen.
TEST_F(SystemMenuTest, EntriesAreEnabledAsTheFramesStateSays) {
  FrameThread f([] { return createFrame(kMaximizable); });
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == f.frame(); }));
  struct Case {
    const char* name;
    bool maximize;
    bool byKey;
  };
  const Case cases[] = {
      {"normal, by the mark", false, false},
      {"normal, by Alt+Space", false, true},
      {"maximised, by the mark", true, false},
      {"maximised, by Alt+Space", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, c.maximize ? SWP_MAXIMIZE : SWP_RESTORE);
    const SWP place = placeOf(f.frame());
    const int markCol = place.x / 8 + 1;
    const int markRow = kRows - (place.y + place.cy) / 16;
    if (c.byKey) {
      screen().press(kAltSpace);
    } else {
      screen().click(markCol + 1, markRow);
    }
    ASSERT_TRUE(screen().waitForText(kMaximize));
    // The box opens below the mark, the entry that applies selected and the cursor on it.
    const std::string_view enabled = c.maximize ? kRestore : kMaximize;
    const std::string_view disabled = c.maximize ? kMaximize : kRestore;
    EXPECT_EQ(styleOf(enabled), pm::Style::MenuSelected);
    EXPECT_EQ(styleOf(disabled), pm::Style::MenuDisabled);
    EXPECT_EQ(cursorOn(kRestore).row, markRow + 2);
    EXPECT_EQ(cursorOn(kRestore).col, markCol + 2);
    EXPECT_TRUE(cursorArrives([&] { return cursorOn(enabled); }));

    // Neither its letter nor a click chooses the disabled entry; arrows do not land on it.
    screen().type(c.maximize ? "x" : "w");
    screen().click(cursorOn(disabled).col, cursorOn(disabled).row);
    screen().key(VK_DOWN);
    ASSERT_TRUE(pm::waitUntilQuiet(kTimeout));
    EXPECT_EQ(maximized(f.frame()), c.maximize);
    EXPECT_EQ(styleOf(enabled), pm::Style::MenuSelected);

    // The mark closes it again, as Esc does.
    screen().click(markCol, markRow);
    ASSERT_TRUE(screen().waitWithoutText(kMaximize));
  }
}

// Enter, the entry's letter and a click choose; WM_SYSCOMMAND maximises to the desktop below the
// status line and restores the exact place.
TEST_F(SystemMenuTest, ChoosingAnEntryMaximisesAndRestores) {
  FrameThread f([] { return createFrame(kMaximizable); });
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == f.frame(); }));
  const SWP normal = pixels(kCol, kRow, kFrameCols, kFrameRows);
  const SWP full = pixels(0, 1, kCols, kRows - 1);
  enum class How { Enter, Letter, AltLetter, Click };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"Enter", How::Enter},
      {"letter", How::Letter},
      {"Alt with the letter", How::AltLetter},
      {"click", How::Click},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool toMaximized : {true, false}) {
      screen().press(kAltSpace);
      ASSERT_TRUE(screen().waitForText(kMaximize));
      const char letter = toMaximized ? 'x' : 'w';
      switch (c.how) {
        case How::Enter:
          screen().key(VK_NEWLINE);
          break;
        case How::Letter:
          screen().type(std::string(1, letter));
          break;
        case How::AltLetter:
          screen().alt(letter);
          break;
        case How::Click: {
          const pm::Cursor at = cursorOn(toMaximized ? kMaximize : kRestore);
          screen().click(at.col + 3, at.row);
          break;
        }
      }
      EXPECT_TRUE(arrivesAt(f.frame(), toMaximized ? full : normal, toMaximized));
      EXPECT_TRUE(screen().waitWithoutText(kMaximize));
    }
  }
}

// Two clicks on the title close together toggle; clicks far apart, on the mark or elsewhere in
// between count as single clicks, and a third quick click starts a new count.
TEST_F(SystemMenuTest, DoubleClickOnTheTitleToggles) {
  FrameThread f([] { return createFrame(kMaximizable); });
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == f.frame(); }));
  const long long apart = pm::kDoubleClickInterval.count() + 1;
  const long long close = pm::kDoubleClickInterval.count();
  enum class Where { Title, Mark, Inside };
  struct Click {
    long long afterMs;
    Where where;
  };
  struct Case {
    const char* name;
    std::vector<Click> clicks;
    bool maximizedAfter;
  };
  const Case cases[] = {
      {"double click maximises", {{0, Where::Title}, {close, Where::Title}}, true},
      {"a second double click restores", {{apart, Where::Title}, {0, Where::Title}}, false},
      {"too far apart", {{apart, Where::Title}, {apart, Where::Title}}, false},
      {"the third starts anew",
       {{apart, Where::Title}, {0, Where::Title}, {0, Where::Title}},
       true},
      {"and the fourth completes it", {{0, Where::Title}}, false},
      {"a click inside in between",
       {{apart, Where::Title}, {0, Where::Inside}, {0, Where::Title}},
       false},
      {"clicks on the mark are no title clicks",
       {{apart, Where::Mark}, {0, Where::Mark}, {0, Where::Title}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Click& click : c.clicks) {
      clickMs += click.afterMs;
      const SWP p = placeOf(f.frame());
      const int top = kRows - (p.y + p.cy) / 16;
      switch (click.where) {
        case Where::Title:
          screen().click(titleCell(f.frame()).first, top);
          break;
        case Where::Mark:
          screen().click(p.x / 8 + 2, top);
          break;
        case Where::Inside:
          screen().click(p.x / 8 + 3, top + 3);
          break;
      }
      ASSERT_TRUE(pm::waitUntilQuiet(kTimeout));
    }
    EXPECT_EQ(maximized(f.frame()), c.maximizedAfter);
    if (menuShown()) {
      screen().key(VK_ESC);
      ASSERT_TRUE(screen().waitWithoutText(kMaximize));
    }
  }
}

// A maximised frame fills the desktop below the status line through every change of the desktop's
// size and of the status line; its content is told each size; restoring after the desktop shrank
// moves and shrinks the old place just enough to fit, and placing it on purpose ends maximising.
TEST_F(SystemMenuTest, MaximisedFrameFollowsTheDesktopAndRestoresWithinIt) {
  FrameThread f([] { return createFrame(kMaximizable); });
  const HWND client = clientOf(f.frame());
  ASSERT_TRUE(pm::setClientContent(client, true));
  ASSERT_TRUE(eventually([&] { return pm::contentSize(client) == std::pair{48, 10}; }));

  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_MAXIMIZE);
  EXPECT_TRUE(arrivesAt(f.frame(), pixels(0, 1, 80, 23), true));
  EXPECT_EQ(pm::contentSize(client), (std::pair{78, 21}));

  struct Step {
    const char* name;
    int cols, rows;
    bool statusLine;
    std::pair<int, int> content;
  };
  const Step steps[] = {
      {"grown", 100, 30, true, {98, 27}},
      {"without a status line", 100, 30, false, {98, 28}},
      {"with it again", 100, 30, true, {98, 27}},
      {"shrunk below the old place", 60, 16, true, {58, 13}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    screen().resize(s.cols, s.rows);
    pm::setStatusLine(s.statusLine ? "Angemeldet: anna" : "", "");
    const int top = s.statusLine ? 1 : 0;
    EXPECT_TRUE(arrivesAt(f.frame(), pixels(0, top, s.cols, s.rows - top, s.rows), true));
    EXPECT_TRUE(eventually([&] { return pm::contentSize(client) == s.content; }));
    // The client is told the size it has now.
    EXPECT_TRUE(eventually([&] {
      const auto log = sent().taken();
      return !log.empty() && log.back().msg == pm::WM_CONTENTSIZE &&
             log.back().mp1 == ULONG(s.content.first) && log.back().mp2 == ULONG(s.content.second);
    }));
  }

  // The old place (x 32, y 144 in pixels, 400 by 192) within 60 by 15 rows below the status line:
  // as wide and tall as it was, moved down just enough to end at the desktop's top.
  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
  SWP clamped{};
  clamped.x = 32;
  clamped.y = 15 * 16 - 192;
  clamped.cx = 400;
  clamped.cy = 192;
  EXPECT_TRUE(arrivesAt(f.frame(), clamped, false));
  // Restoring a frame that is not maximised changes nothing.
  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
  EXPECT_TRUE(arrivesAt(f.frame(), clamped, false));

  // Even smaller than the old place: it shrinks to fit.
  screen().resize(30, 8);
  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_MAXIMIZE);
  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
  EXPECT_TRUE(arrivesAt(f.frame(), pixels(0, 1, 30, 7, 8), false));

  // Placed on purpose while maximised: it stays where it was put, no longer maximised.
  screen().resize(kCols, kRows);
  WinSetWindowPos(f.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_MAXIMIZE);
  const SWP put = pixels(2, 2, 20, 6);
  WinSetWindowPos(f.frame(), NULLHANDLE, put.x, put.y, put.cx, put.cy, SWP_MOVE | SWP_SIZE);
  EXPECT_TRUE(arrivesAt(f.frame(), put, false));
  screen().resize(100, 30);
  EXPECT_TRUE(arrivesAt(f.frame(), put, false));
}

// Alt+Space opens the menu instead of reaching a client with content; pressed again it closes the
// menu and reaches the client once, so a program can still have it. Keys typed before and after
// keep their order, and keys while the menu is open are the menu's.
TEST_F(SystemMenuTest, AltSpaceAroundAClientWithContent) {
  FrameThread f([] { return createFrame(kMaximizable); });
  const HWND client = clientOf(f.frame());
  ASSERT_TRUE(pm::setClientContent(client, true));
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == f.frame(); }));
  sent().clear();
  const pm::KeyEvent a{KC_CHAR, 'a', 0, 0, U'a'};
  const pm::KeyEvent b{KC_CHAR, 'b', 0, 0, U'b'};
  screen().press(a);
  screen().press(kAltSpace);
  screen().press(b);  // the menu's: no entry has this letter
  screen().press(kAltSpace);
  screen().press(a);
  ASSERT_TRUE(eventually([] { return sent().taken().size() >= 3; }));
  ASSERT_TRUE(pm::waitUntilQuiet(kTimeout));
  const auto termKey = [&](const pm::KeyEvent& k) {
    return std::pair{ULONG{k.unicode}, ULONG{k.flags} | (ULONG{k.vk} << 16)};
  };
  const std::vector<std::pair<ULONG, ULONG>> expected = {termKey(a), termKey(kAltSpace),
                                                         termKey(a)};
  std::vector<std::pair<ULONG, ULONG>> got;
  for (const Recorded& r : sent().taken()) {
    if (r.msg == pm::WM_TERMKEY) got.emplace_back(r.mp1, r.mp2);
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(menuShown());
  EXPECT_FALSE(maximized(f.frame()));
}

// WM_SYSCOMMAND's close asks the frame's client to close, as the program's own close would.
TEST_F(SystemMenuTest, CloseCommandReachesTheClient) {
  FrameThread f([] { return createFrame(kMaximizable); });
  WinSendMsg(f.frame(), WM_SYSCOMMAND, MPFROMSHORT(SC_CLOSE), MPFROM2SHORT(CMDSRC_OTHER, 0));
  ASSERT_TRUE(eventually([&] {
    const auto log = sent().taken();
    return !log.empty() && log.back().msg == ULONG{WM_CLOSE} &&
           log.back().hwnd == clientOf(f.frame());
  }));
}

}  // namespace
}  // namespace pmtest

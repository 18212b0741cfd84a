// Windows: creation, the geometry of the desktop and of frames, what WinSetWindowPos changes,
// visibility from any thread, text, destruction and the activation rules.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dos/tone.h"
#include "tests/pm/pm_test.h"

namespace pmtest {
namespace {

// Exercises the window manager on a headless character screen, by calling the Win* functions and
// then reading back both the window state and the cells that were drawn. A window procedure logs
// what it receives into one mutex-guarded record shared by the whole process, which the tests
// query by handle and message. The fixture sets up the anchor block, queue and window class before
// a test creates frames, and destroys the frames afterwards on the same thread. Expected positions
// rest on 8x16 pixel cells, with y counted from the bottom of the screen while drawn rows count
// from the top.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<HWND, ULONG>> messages;
  static Seen& get() {
    static Seen seen;
    return seen;
  }
  bool has(HWND hwnd, ULONG msg) {
    std::lock_guard lock(mutex);
    for (auto& [h, m] : messages) {
      if (h == hwnd && m == msg) return true;
    }
    return false;
  }
};

MRESULT RecordingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  {
    // The lock ends with this inner block, before the default procedure runs. The mutex is not
    // recursive, so holding it there would deadlock if default processing sent this procedure
    // another message.
    std::lock_guard lock(Seen::get().mutex);
    Seen::get().messages.emplace_back(hwnd, msg);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The position of a frame on the screen: its top-left and bottom-right border corners.
struct Drawn {
  int left = -1, top = -1, right = -1, bottom = -1;
  bool operator==(const Drawn&) const = default;
};

// Scans row by row for corner characters, single-line (0xDA, 0xD9) or double-line (0xC9, 0xBC).
// The first top-left corner wins and the last bottom-right corner wins, so the result describes a
// frame only when a single one is on screen. With no corners at all, each field stays -1.
Drawn drawnFrame() {
  const pm::CellGrid g = screen().grid();
  Drawn d;
  for (int row = 0; row < g.rows(); ++row) {
    for (int col = 0; col < g.cols(); ++col) {
      const std::uint8_t ch = g.at(col, row).ch;
      // Assigning the whole struct also discards a bottom-right corner met before the first
      // top-left one.
      if ((ch == 0xDA || ch == 0xC9) && d.left < 0) d = Drawn{col, row, -1, -1};
      if (ch == 0xD9 || ch == 0xBC) {
        d.right = col;
        d.bottom = row;
      }
    }
  }
  return d;
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "Recording", RecordingProc, 0, 0);
  }
  // Gtest runs constructor, body and destructor on one thread, which matters because destruction
  // from a thread other than the owner is refused. A test may already have destroyed its frame, so
  // the result is ignored here.
  ~WindowTest() override {
    for (HWND frame : frames) WinDestroyWindow(frame);
  }
  // Creates a standard window and remembers the frame for the destructor. The flags go in by
  // address, but of this function's own copy, so a caller's value stays as it was. A failed
  // creation is returned as it is, and callers that depend on the handle have to check it.
  HWND create(ULONG style, ULONG flags, const char* title = "Fenster", HWND* client = nullptr) {
    HWND c = NULLHANDLE;
    HWND f =
        WinCreateStdWindow(HWND_DESKTOP, style, &flags, "Recording", title, 0, NULLHANDLE, 0, &c);
    if (client) *client = c;
    frames.push_back(f);
    return f;
  }
  HAB hab;
  HMQ hmq;
  std::vector<HWND> frames;
};

TEST_F(WindowTest, DesktopIsTheTerminalInPixels) {
  // Starting from ones shows that the zeros for left and bottom are really written by the call.
  RECTL r{1, 1, 1, 1};
  ASSERT_TRUE(WinQueryWindowRect(HWND_DESKTOP, &r));
  EXPECT_EQ((std::vector<LONG>{r.xLeft, r.yBottom, r.xRight, r.yTop}),
            (std::vector<LONG>{0, 0, 640, 384}));
  screen().resize(100, 37);
  WinQueryWindowRect(HWND_DESKTOP, &r);
  // 100 columns of 8 pixels give 800, and 37 rows of 16 give 592.
  EXPECT_EQ(r.xRight, 800);
  EXPECT_EQ(r.yTop, 592);
  // Drawn coordinates elsewhere in these tests are worked out for 80x24, so that size is put back.
  screen().resize(80, 24);
  EXPECT_FALSE(WinQueryWindowRect(0x7777777, &r));
}

TEST_F(WindowTest, StandardWindowStartsEmptyAtTheOriginAndClientIsCreatedFirst) {
  HWND client = NULLHANDLE;
  const HWND frame = create(0, FCF_SIZEBORDER | FCF_TASKLIST, "Steuerung", &client);
  ASSERT_NE(frame, NULLHANDLE);
  ASSERT_NE(client, NULLHANDLE);
  // No message loop has run since the creation call, so WM_CREATE must have reached the procedure
  // before that call returned.
  EXPECT_TRUE(Seen::get().has(client, WM_CREATE));
  EXPECT_EQ(WinWindowFromID(frame, FID_CLIENT), client);
  RECTL r{};
  WinQueryWindowRect(frame, &r);
  EXPECT_EQ((std::vector<LONG>{r.xLeft, r.yBottom, r.xRight, r.yTop}),
            (std::vector<LONG>{0, 0, 0, 0}));
  EXPECT_FALSE(WinIsWindowVisible(frame));
  EXPECT_FALSE(WinIsWindowVisible(client));  // visible only along with its frame
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), NULLHANDLE);
  // Unknown class: no window.
  ULONG flags = 0;
  EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "Unbekannt", "", 0, 0, 0, nullptr),
            NULLHANDLE);
  // No size has been set on this frame, yet WS_VISIBLE alone makes it count as visible.
  const HWND shown = create(WS_VISIBLE, FCF_TITLEBAR);
  EXPECT_TRUE(WinIsWindowVisible(shown));
}

// One flag combination with the expected outcome: the border corners in cells, and the frame's
// size in pixels as cx and cy.
struct PosCase {
  const char* name;
  ULONG flags;
  Drawn drawn;  // frame created at (80,32) 160x64 px: columns 10..29, rows 18..21
  LONG cx, cy;
};

// Gtest finds this by argument lookup and prints the case name in failures instead of raw bytes.
void PrintTo(const PosCase& c, std::ostream* os) { *os << c.name; }

class SetWindowPos : public WindowTest, public ::testing::WithParamInterface<PosCase> {};

// Every case passes the same new position and size, so a value that takes effect without its flag
// shows up as a changed frame. The result is checked three ways: drawn cells, window rectangle and
// queried position.
TEST_P(SetWindowPos, ChangesOnlyWhatTheFlagsName) {
  const PosCase& c = GetParam();
  const HWND frame = create(WS_VISIBLE, FCF_SIZEBORDER);
  WinSetWindowPos(frame, NULLHANDLE, 80, 32, 160, 64, SWP_MOVE | SWP_SIZE);
  ASSERT_EQ(drawnFrame(), (Drawn{10, 18, 29, 21}));
  // Asked for (4*8, 1*16) and 240x96 px: 30 columns by 6 rows.
  WinSetWindowPos(frame, HWND_TOP, 32, 16, 240, 96, c.flags);
  EXPECT_EQ(drawnFrame(), c.drawn);
  RECTL r{};
  WinQueryWindowRect(frame, &r);
  EXPECT_EQ(r.xRight, c.cx);
  EXPECT_EQ(r.yTop, c.cy);
  SWP pos{};
  ASSERT_TRUE(WinQueryWindowPos(frame, &pos));
  // Size is already covered by the rectangle, so only the position still depends on the flag here.
  const bool moved = c.flags & SWP_MOVE;
  EXPECT_EQ(pos.x, moved ? 32 : 80);
  EXPECT_EQ(pos.y, moved ? 16 : 32);
}

// In SizeKeepsBottomLeft the bottom stays at row 21 and the top rises from 18 to 16, because y is
// measured from below. In Both, x 32 is column 4 and 30 columns end at 33; y 16 leaves one row
// free, so the bottom is row 22 and six rows reach up to 17.
INSTANTIATE_TEST_SUITE_P(
    Window, SetWindowPos,
    ::testing::Values(PosCase{"Nothing", 0, {10, 18, 29, 21}, 160, 64},
                      PosCase{"ZOrderOnly", SWP_ZORDER, {10, 18, 29, 21}, 160, 64},
                      PosCase{"SizeKeepsBottomLeft", SWP_SIZE, {10, 16, 39, 21}, 240, 96},
                      PosCase{"MoveKeepsSize", SWP_MOVE, {4, 19, 23, 22}, 160, 64},
                      PosCase{"Both", SWP_SIZE | SWP_MOVE, {4, 17, 33, 22}, 240, 96},
                      PosCase{"ActivateOnly", SWP_ACTIVATE, {10, 18, 29, 21}, 160, 64}),
    [](const auto& info) { return info.param.name; });

TEST_F(WindowTest, SpansFollowCellCentres) {
  // Columns whose centre (col*8+4) lies in [x, x+cx); rows likewise with centres row*16+8.
  struct Case {
    LONG x, y, cx, cy;
    Drawn drawn;
  } cases[] = {
      {4, 8, 16, 32, {0, 22, 1, 23}},        // exactly two cells: centres 4 and 12 are in
      {5, 9, 16, 32, {1, 21, 2, 22}},        // a pixel further: the first centres fall out
      {92, 112, 456, 160, {11, 7, 67, 16}},  // the logon dialog centred on 80x24
  };
  const HWND frame = create(WS_VISIBLE, FCF_SIZEBORDER);
  // In the third case x covers [92, 548): centre 92 belongs to column 11 and is in, centre 548
  // belongs to column 68 and is out, so the last column is 67. The range is closed at its start
  // and open at its end.
  for (const Case& c : cases) {
    WinSetWindowPos(frame, NULLHANDLE, c.x, c.y, c.cx, c.cy, SWP_MOVE | SWP_SIZE);
    EXPECT_EQ(drawnFrame(), c.drawn) << c.x << "," << c.y;
  }
  // Off screen to the left and below: columns -2..2 and, counted from the bottom, rows -2..0;
  // only the top border's right end is left on screen.
  WinSetWindowPos(frame, NULLHANDLE, -12, -24, 40, 48, SWP_MOVE | SWP_SIZE);
  const pm::CellGrid g = screen().grid();
  // The x range [-12, 28) holds the centres -12 to 20, hence columns -2 to 2 with the top-right
  // corner in column 2. The y range [-24, 24) ends with centre 8, the lowest screen row, 23.
  EXPECT_EQ(g.at(2, 23).ch, 0xBF);
  EXPECT_EQ(g.at(0, 23).ch, 0xC4);
  // One cell to the right and one row up are desktop again, so clipping has not shifted or
  // stretched the frame.
  EXPECT_EQ(g.at(3, 23).style, pm::Style::Desktop);
  EXPECT_EQ(g.at(0, 22).style, pm::Style::Desktop);
}

TEST_F(WindowTest, PositionSurvivesTerminalResize) {
  const HWND frame = create(WS_VISIBLE, FCF_SIZEBORDER);
  WinSetWindowPos(frame, NULLHANDLE, 80, 32, 160, 64, SWP_MOVE | SWP_SIZE);
  screen().resize(40, 12);
  RECTL r{};
  WinQueryWindowRect(frame, &r);
  EXPECT_EQ(r.xRight, 160);
  // Pixels and distance from the bottom are kept: with 12 rows the lowest is 11, and two free rows
  // below put the border at 9.
  EXPECT_EQ(drawnFrame().left, 10);
  EXPECT_EQ(drawnFrame().bottom, 9);  // still two rows above the bottom edge
  screen().resize(80, 24);
  EXPECT_EQ(drawnFrame(), (Drawn{10, 18, 29, 21}));
}

TEST_F(WindowTest, ShowWindowFromAnotherThreadAndNullHandle) {
  const HWND frame = create(0, FCF_SIZEBORDER);
  EXPECT_FALSE(WinShowWindow(NULLHANDLE, TRUE));
  // The other thread has created no queue and does not own the frame, and still may show it.
  // Joining at once makes the change complete before it is checked.
  std::thread([frame] { EXPECT_TRUE(WinShowWindow(frame, TRUE)); }).join();
  EXPECT_TRUE(WinIsWindowVisible(frame));
  std::thread([frame] { WinShowWindow(frame, FALSE); }).join();
  EXPECT_FALSE(WinIsWindowVisible(frame));
}

TEST_F(WindowTest, WindowTextIsCutToTheBuffer) {
  const HWND frame = create(0, FCF_TITLEBAR, "SES-Steuerung");
  char buffer[32];
  // The filler makes sure that a terminator found later was written by the call.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(WinQueryWindowText(frame, 32, buffer), 13);
  EXPECT_STREQ(buffer, "SES-Steuerung");
  // The length passed in includes the terminating zero and the result does not: 4 gives three
  // characters, 1 gives an empty string, and 32 cuts the 40-letter title to 31.
  EXPECT_EQ(WinQueryWindowText(frame, 4, buffer), 3);
  EXPECT_STREQ(buffer, "SES");
  EXPECT_EQ(WinQueryWindowText(frame, 1, buffer), 0);
  EXPECT_STREQ(buffer, "");
  const std::string longTitle(40, 'T');
  WinSetWindowText(frame, longTitle.c_str());
  EXPECT_EQ(WinQueryWindowText(frame, 32, buffer), 31);
  EXPECT_EQ(std::string(buffer), longTitle.substr(0, 31));
}

TEST_F(WindowTest, DestroySendsWmDestroyAndOnlyOnTheOwnerThread) {
  HWND client = NULLHANDLE;
  const HWND frame = create(WS_VISIBLE, FCF_TITLEBAR, "Weg", &client);
  // A refused call must leave the frame intact, which the next check confirms before the owner
  // thread destroys it.
  std::thread([frame] { EXPECT_FALSE(WinDestroyWindow(frame)); }).join();
  EXPECT_TRUE(WinIsWindow(hab, frame));
  EXPECT_TRUE(WinDestroyWindow(frame));
  EXPECT_TRUE(Seen::get().has(client, WM_DESTROY));
  EXPECT_FALSE(WinIsWindow(hab, frame));
  // The client goes along with its frame, without a call of its own.
  EXPECT_FALSE(WinIsWindow(hab, client));
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), NULLHANDLE);
}

TEST_F(WindowTest, ActivationFollowsVisibility) {
  const HWND a = create(0, FCF_SIZEBORDER);
  const HWND b = create(0, FCF_SIZEBORDER);
  WinSetWindowPos(a, NULLHANDLE, 0, 0, 80, 48, SWP_ACTIVATE | SWP_SIZE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), NULLHANDLE) << "a hidden frame cannot be active";
  WinShowWindow(a, TRUE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), a) << "first visible frame becomes active";
  WinShowWindow(b, TRUE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), a) << "another frame does not take it";
  // The zero position and size have no effect, since neither SWP_MOVE nor SWP_SIZE is given.
  WinSetWindowPos(b, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), b);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), WinWindowFromID(b, FID_CLIENT));
  WinShowWindow(b, FALSE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), a) << "back to the last active visible frame";
  WinShowWindow(a, FALSE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), NULLHANDLE);
  // Nothing is active at this point, so showing b activates it, unlike earlier when a was already
  // active.
  WinShowWindow(b, TRUE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), b);
}

TEST_F(WindowTest, SystemModalFrameTakesActivationAndGivesItBack) {
  const HWND a = create(WS_VISIBLE, FCF_SIZEBORDER);
  const HWND b = create(WS_VISIBLE, FCF_SIZEBORDER);
  const HWND modal = create(0, FCF_DLGBORDER | FCF_SYSMODAL | FCF_TITLEBAR, "Modal");
  // Makes b the frame to return to; a was shown first, so falling back to a would be told apart.
  WinSetWindowPos(b, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
  WinShowWindow(modal, TRUE);
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), modal);
  // Both ways of taking activation are tried, through the frame's position and through focus on
  // its client.
  WinSetWindowPos(a, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
  WinSetFocus(HWND_DESKTOP, WinWindowFromID(a, FID_CLIENT));
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), modal) << "nothing else while it is up";
  WinShowWindow(modal, FALSE);
  // The refused requests for a leave no trace: activation returns to b, which had it before the
  // modal frame.
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), b);
}

}  // namespace
}  // namespace pmtest

namespace pmtest {
namespace {

// Tones without an audio device ring the display's bell, which the window manager registered
// with the base services when it made its desktop.
TEST(Bell, BaseServicesRingTheDisplaysBell) {
  // The count is compared with its earlier value, so bells rung before do not matter.
  const int before = screen().bells();
  dos::ringDisplayBell();
  EXPECT_EQ(screen().bells(), before + 1);
}

}  // namespace
}  // namespace pmtest

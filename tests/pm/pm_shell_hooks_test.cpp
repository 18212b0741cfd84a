// What the window manager offers the desktop shell: the status line on the top row, clients whose
// cells the shell paints (clipped, under windows above, with the terminal's cursor), the keys
// such a client takes as WM_TERMKEY while every other frame keeps its own keys, its mouse events
// and pastes, and the window list with frames of several threads.
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pm/desktop.h"
#include "platform/pm/session_end.h"
#include "platform/pm/shell_hooks.h"
#include "tests/pm/pm_test.h"

namespace pmtest {
namespace {

constexpr USHORT kLogoff = 101, kMarker = 130, kHold = 140;
const ACCEL kAccel[] = {
    {AF_CHAR | AF_CONTROL, 'a', kLogoff},
    {AF_VIRTUALKEY | AF_ALT, VK_F1, kMarker},
};
const ACCELTABLE kAccelTables[] = {{1, kAccel, 2}};
const RESOURCETABLE kResources = {nullptr, 0, nullptr, 0, kAccelTables, 1};
const BOOL kAdded = WinAddProgramResources(&kResources);

constexpr std::string_view kLeft = "Anmeldung erforderlich";
constexpr std::string_view kRight = "Strg+Esc/F12 Fensterliste";

// What the clients of the test's frames were sent; a paste's text beside it.
RecordedLog& sent() {
  static RecordedLog log;
  return log;
}
struct Pastes {
  std::mutex mutex;
  std::vector<std::string> texts;
  static Pastes& get() {
    static Pastes pastes;
    return pastes;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return texts;
  }
};
void clearLog() {
  sent().clear();
  std::lock_guard lock(Pastes::get().mutex);
  Pastes::get().texts.clear();
}

// Holds a frame's thread in its client's handler of WM_COMMAND kHold while closed, as a thread
// busy with something else.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool held = false;  // a thread waits in it
  static Gate& get() {
    static Gate gate;
    return gate;
  }
  void pass() {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !closed; });
    held = false;
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return held; });
  }
  void set(bool close) {
    std::lock_guard lock(mutex);
    closed = close;
    changed.notify_all();
  }
};

MRESULT RecordingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == kHold) {
    Gate::get().pass();
    return nullptr;
  }
  if (msg == pm::WM_TERMPASTE) {
    std::lock_guard lock(Pastes::get().mutex);
    Pastes::get().texts.emplace_back(static_cast<const char*>(mp1), LONGFROMMP(mp2));
    mp1 = nullptr;  // the pointer is no content to compare
  }
  if (msg == WM_CHAR || msg == WM_COMMAND || msg == pm::WM_TERMKEY || msg == pm::WM_TERMMOUSE ||
      msg == pm::WM_TERMPASTE || msg == WM_BUTTON1DOWN) {
    sent().add(hwnd, msg, mp1, mp2);
    screen().invalidate();
    return MRFROMLONG(TRUE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Shows one line of text as a client's content: cells of Style::Terminal, a wide character
// taking two. The picture is a column and a row larger than the client, filled with '#' there,
// which must never show.
void showLine(HWND client, std::u32string_view line,
              std::optional<std::pair<int, int>> cursor = std::pair{4, 1}) {
  const auto [cols, rows] = pm::contentSize(client);
  pm::CellGrid picture(cols + 1, rows + 1);
  picture.fill(pm::Cell{' ', pm::Style::Terminal});
  const pm::Cell stray{.ch = '#', .style = pm::Style::Terminal, .text = U'#'};
  for (int r = 0; r <= rows; ++r) picture.put(cols, r, stray);
  for (int c = 0; c <= cols; ++c) picture.put(c, rows, stray);
  int at = 0;
  for (char32_t c : line) {
    const bool wide = c >= 0x3000;
    picture.put(
        at, 0,
        pm::Cell{.style = pm::Style::Terminal, .text = c, .width = std::uint8_t(wide ? 2 : 1)});
    if (wide) picture.put(at + 1, 0, pm::Cell{.style = pm::Style::Terminal, .width = 0});
    at += wide ? 2 : 1;
  }
  const pm::CellRect all{0, 0, cols + 1, rows + 1};
  pm::showContent(client, picture, {&all, 1}, cursor);
}

// A frame at a place given in cells (left column, top row, columns, rows) on the 80 by 24 screen.
HWND createFrame(const char* title, int col, int row, int cols, int rows, ULONG extra = 0) {
  WinRegisterClass(1, "ShellHooksClient", RecordingProc, 0, 0);
  ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_TASKLIST | extra;
  const HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "ShellHooksClient", title, 0,
                                        NULLHANDLE, 1, nullptr);
  WinSetWindowPos(frame, NULLHANDLE, col * 8, (24 - row - rows) * 16, cols * 8, rows * 16,
                  SWP_SIZE | SWP_MOVE);
  return frame;
}

HWND clientOf(HWND frame) { return WinWindowFromID(frame, FID_CLIENT); }

std::string row(int r) {
  const std::string all = screen().text() + "\n";
  std::size_t at = 0;
  for (int i = 0; i < r; ++i) at = all.find('\n', at) + 1;
  return all.substr(at, all.find('\n', at) - at);
}

class ShellHooksTest : public ::testing::Test {
 protected:
  ~ShellHooksTest() override {
    pm::setSessionEndKey(false);
    pm::setStatusLine("", "");
    screen().resize(80, 24);
  }
  void SetUp() override {
    ASSERT_TRUE(kAdded);
    clearLog();
  }
};

TEST_F(ShellHooksTest, StatusLineIsTheTopRowUnderEveryWindow) {
  pm::setStatusLine(kLeft, kRight);
  ASSERT_TRUE(eventually([] { return row(0).find("Fensterliste") != std::string::npos; }));
  EXPECT_EQ(row(0), " Anmeldung erforderlich" + std::string(80 - 23 - 26, ' ') +
                        "Strg+Esc/F12 Fensterliste");
  pm::CellGrid g = screen().grid();
  for (int col = 0; col < 80; ++col) EXPECT_EQ(g.at(col, 0).style, pm::Style::StatusLine) << col;
  EXPECT_EQ(g.at(0, 1).style, pm::Style::Desktop);

  // A window over the top row covers it; the status line is background.
  FrameThread above([] {
    const HWND f = createFrame("Oben", 10, 0, 20, 4);
    WinShowWindow(f, TRUE);
    return f;
  });
  ASSERT_TRUE(screen().waitWithoutText("Anmeldung erforderlich"));
  g = screen().grid();
  EXPECT_EQ(g.at(10, 0).style, pm::Style::ActiveBorder);
  EXPECT_EQ(g.at(9, 0).style, pm::Style::StatusLine);
  EXPECT_EQ(g.at(30, 0).style, pm::Style::StatusLine);
  EXPECT_NE(row(0).find("Fensterliste"), std::string::npos);

  // Both texts empty: the plain desktop again.
  WinShowWindow(above.frame(), FALSE);
  pm::setStatusLine("", "");
  ASSERT_TRUE(eventually([] { return screen().grid().at(0, 0).style == pm::Style::Desktop; }));
  g = screen().grid();
  for (int col = 0; col < 80; ++col) EXPECT_EQ(g.at(col, 0).style, pm::Style::Desktop) << col;
}

// The left text says what is going on and keeps its room; the keys on the right show only where
// they fit beside it.
TEST_F(ShellHooksTest, StatusLineOnNarrowScreens) {
  struct Case {
    int cols;
    std::string top;
  };
  const Case cases[] = {
      {80, " Anmeldung erforderlich" + std::string(31, ' ') + "Strg+Esc/F12 Fensterliste"},
      {51, " Anmeldung erforderlich  Strg+Esc/F12 Fensterliste"},
      {50, " Anmeldung erforderlich"},
      {10, " Anmeldun"},
  };
  pm::setStatusLine(kLeft, kRight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    screen().resize(c.cols, 24);
    ASSERT_TRUE(eventually([&] { return screen().grid().cols() == c.cols; }));
    EXPECT_EQ(row(0), c.top);
    EXPECT_EQ(screen().grid().at(c.cols - 1, 0).style, pm::Style::StatusLine);
  }
}

TEST_F(ShellHooksTest, OnlyANewStatusTextRedraws) {
  pm::setStatusLine(kLeft, kRight);
  const std::uint64_t before = screen().changes();
  pm::setStatusLine(kLeft, kRight);
  EXPECT_EQ(screen().changes(), before);
  pm::setStatusLine(
      "Anmeldung wird gepr\x81"
      "ft ...",
      kRight);
  EXPECT_GT(screen().changes(), before);
  EXPECT_NE(row(0).find("Anmeldung wird geprüft ..."), std::string::npos);
}

TEST_F(ShellHooksTest, ContentIsPaintedInsideItsClientUnderWindowsAbove) {
  FrameThread term([] { return createFrame("Befehlszeile", 2, 6, 30, 8); });
  const HWND termClient = clientOf(term.frame());
  ASSERT_TRUE(pm::setClientContent(termClient, true));
  showLine(termClient, U"h\u00e9llo \u65e5\u672c!");
  WinShowWindow(term.frame(), TRUE);
  ASSERT_TRUE(screen().waitForText("héllo 日本!"));
  const pm::CellGrid g = screen().grid();
  // The client is the frame's inside: from (3, 7) to (30, 12).
  EXPECT_EQ(g.at(3, 7).text, U'h');
  EXPECT_EQ(g.at(9, 7).text, U'\u65e5');
  EXPECT_EQ(g.at(9, 7).width, 2);
  EXPECT_EQ(g.at(10, 7).width, 0);
  EXPECT_EQ(g.at(30, 12).style, pm::Style::Terminal);
  // Nothing the content writes past its client lands on the frame.
  for (int col = 2; col <= 31; ++col) {
    EXPECT_NE(g.at(col, 6).text, U'#') << col;
    EXPECT_NE(g.at(col, 13).text, U'#') << col;
  }
  for (int r = 6; r <= 13; ++r) {
    EXPECT_EQ(g.at(2, r).style, pm::Style::ActiveBorder) << r;
    EXPECT_EQ(g.at(31, r).style, pm::Style::ActiveBorder) << r;
  }
  // The terminal's cursor, relative to the client, while the frame is active.
  EXPECT_EQ(screen().cursor(), (pm::Cursor{true, 7, 8}));
  const std::uint64_t before = screen().changes();
  showLine(termClient, U"abcd", std::nullopt);
  EXPECT_GT(screen().changes(), before);  // the display is told at once, by the caller
  ASSERT_TRUE(screen().waitWithoutText("héllo"));
  EXPECT_EQ(screen().cursor(), pm::Cursor{});
  showLine(termClient, U"abcd", std::pair{99, 0});  // outside the client: no cursor either
  EXPECT_EQ(screen().cursor(), pm::Cursor{});
  showLine(termClient, U"abcd", std::pair{0, 0});

  // A window above covers the content; the cursor follows the active frame.
  FrameThread above([] {
    const HWND f = createFrame("Oben", 1, 5, 5, 5);
    WinShowWindow(f, TRUE);
    WinSetWindowPos(f, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    return f;
  });
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == above.frame(); }));
  const pm::CellGrid covered = screen().grid();
  EXPECT_EQ(covered.at(3, 7).style, pm::Style::Window);
  EXPECT_EQ(covered.at(5, 7).style, pm::Style::ActiveBorder);
  EXPECT_EQ(covered.at(6, 7).text, U'd');
  EXPECT_NE(screen().cursor(), (pm::Cursor{true, 3, 7}));
}

// A display that keeps its picture gets only the cells of a content that changed, and its picture
// stays what drawing the whole desktop gives, also where a window above covers the content; any
// other change draws the whole desktop again. The content's size follows its frame's.
TEST_F(ShellHooksTest, ContentChangesReachADisplayAsTheirOwnCells) {
  FrameThread term([] { return createFrame("Befehlszeile", 2, 6, 30, 8); });
  const HWND termClient = clientOf(term.frame());
  ASSERT_TRUE(pm::setClientContent(termClient, true));
  EXPECT_EQ(pm::contentSize(termClient), (std::pair{28, 6}));
  WinShowWindow(term.frame(), TRUE);
  FrameThread above([] {
    const HWND f = createFrame("Oben", 1, 5, 5, 5);
    WinShowWindow(f, TRUE);
    return f;
  });
  showLine(termClient, U"abcdefgh");
  pm::DesktopView& view = pm::desktop();
  pm::DesktopPicture picture;
  picture.grid.resize(80, 24);
  view.composeChanges(picture);
  EXPECT_TRUE(picture.whole);

  pm::CellGrid changed(28, 6);
  changed.fill(pm::Cell{' ', pm::Style::Terminal});
  for (int c = 0; c < 8; ++c) changed.at(c, 0).text = static_cast<char32_t>(U'A' + c);
  const pm::CellRect row{0, 0, 8, 1};
  pm::showContent(termClient, changed, {&row, 1}, std::nullopt);
  view.composeChanges(picture);
  EXPECT_FALSE(picture.whole);
  ASSERT_EQ(picture.damaged.size(), 1u);
  EXPECT_EQ(picture.damaged[0], (pm::CellRect{3, 7, 8, 1}));
  pm::CellGrid whole(80, 24);
  view.compose(whole);
  EXPECT_TRUE(picture.grid == whole);
  EXPECT_EQ(picture.grid.at(6, 7).text, U'D');
  EXPECT_EQ(picture.grid.at(5, 7).style, pm::Style::Border);  // the frame above

  WinShowWindow(above.frame(), FALSE);
  view.composeChanges(picture);
  EXPECT_TRUE(picture.whole);
  EXPECT_EQ(picture.grid.at(3, 7).text, U'A');

  WinSetWindowPos(term.frame(), NULLHANDLE, 0, 0, 40 * 8, 10 * 16, SWP_SIZE);
  EXPECT_EQ(pm::contentSize(termClient), (std::pair{38, 8}));
}

// Keys while a frame whose client has content is active, and while another frame is. A marker
// key after each case shows that the keys before it have been handled.
TEST_F(ShellHooksTest, KeysRouting) {
  FrameThread control([] { return createFrame("Steuerung", 0, 20, 20, 4, FCF_ACCELTABLE); });
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  const HWND termClient = clientOf(term.frame());
  const HWND controlClient = clientOf(control.frame());
  pm::setClientContent(termClient, true);
  showLine(termClient, U"$");
  WinShowWindow(control.frame(), TRUE);
  WinShowWindow(term.frame(), TRUE);

  using K = pm::KeyEvent;
  const K euro{KC_CHAR, 0, 0, 0, U'\u20ac'};
  const K ctrlA{KC_CHAR | KC_CTRL, 'a', 0, 0, U'a'};
  const K letter{KC_CHAR, 'x', 0, 0, U'x'};
  const K f10{KC_VIRTUALKEY, 0, VK_F10};
  const K esc{KC_VIRTUALKEY | KC_CHAR, 0x1B, VK_ESC, 0, 0x1B};
  const K tab{KC_VIRTUALKEY | KC_CHAR, '\t', VK_TAB, 0, U'\t'};
  const K up{KC_VIRTUALKEY | KC_SHIFT, 0, VK_UP};
  const K altF1{KC_VIRTUALKEY | KC_ALT, 0, VK_F1};
  const auto termKey = [&](const K& k) {
    return Recorded{termClient, pm::WM_TERMKEY, static_cast<ULONG>(k.unicode),
                    ULONG{k.flags} | (ULONG{k.vk} << 16)};
  };
  const auto command = [&](USHORT id) {
    return Recorded{controlClient, WM_COMMAND, id, ULONG{CMDSRC_ACCELERATOR}};
  };
  const auto wmChar = [&](const K& k) {
    return Recorded{controlClient, WM_CHAR, LONGFROMMP(MPFROMSH2CH(k.flags, 1, 0)),
                    LONGFROMMP(MPFROM2SHORT(k.ch, k.vk))};
  };
  struct Case {
    const char* name;
    bool terminalActive;
    K key;
    std::vector<Recorded> expected;  // before the marker's own message
  };
  const Case cases[] = {
      {"letter to the terminal", true, letter, {termKey(letter)}},
      {"no code page form", true, euro, {termKey(euro)}},
      {"ctrl a is the terminal's", true, ctrlA, {termKey(ctrlA)}},
      {"alt f1 is no accelerator there", true, altF1, {termKey(altF1)}},
      {"f10 opens no menu", true, f10, {termKey(f10)}},
      {"esc", true, esc, {termKey(esc)}},
      {"tab", true, tab, {termKey(tab)}},
      {"shift up", true, up, {termKey(up)}},
      {"ctrl a is the control window's there", false, ctrlA, {command(kLogoff)}},
      {"letter to the control window", false, letter, {wmChar(letter)}},
      {"no code page form reaches nobody", false, euro, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HWND frame = c.terminalActive ? term.frame() : control.frame();
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == frame; }));
    clearLog();
    screen().press(c.key);
    const K marker = c.terminalActive ? K{KC_CHAR, 'z', 0, 0, U'z'} : altF1;
    screen().press(marker);
    const Recorded last = c.terminalActive ? termKey(marker) : command(kMarker);
    ASSERT_TRUE(eventually([&] {
      const auto list = sent().taken();
      return !list.empty() && list.back().msg == last.msg && list.back().mp1 == last.mp1;
    }));
    std::vector<Recorded> expected = c.expected;
    expected.push_back(last);
    const auto taken = sent().taken();
    ASSERT_EQ(taken.size(), expected.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].hwnd, expected[i].hwnd) << i;
      EXPECT_EQ(taken[i].msg, expected[i].msg) << i;
      EXPECT_EQ(taken[i].mp1, expected[i].mp1) << i;
      EXPECT_EQ(taken[i].mp2, expected[i].mp2) << i;
    }
  }

  // Ctrl+Esc and F12 still open the window list; its keys are its own.
  WinSetWindowPos(term.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
  for (const K& opener : {K{KC_VIRTUALKEY | KC_CTRL, 0, VK_ESC}, K{KC_VIRTUALKEY, 0, VK_F12}}) {
    clearLog();
    screen().press(opener);
    ASSERT_TRUE(screen().waitForText("Fensterliste"));
    screen().key(VK_ESC);
    ASSERT_TRUE(screen().waitWithoutText("Fensterliste"));
    EXPECT_TRUE(sent().taken().empty());
  }

  // Without its content the client takes keys as any other window again.
  pm::setClientContent(termClient, false);
  clearLog();
  screen().press(ctrlA);
  ASSERT_TRUE(eventually([] { return !sent().taken().empty(); }));
  EXPECT_EQ(sent().taken().front().msg, ULONG{WM_CHAR});
  EXPECT_EQ(sent().taken().front().hwnd, termClient);
}

// Where the content's first cell shows on the screen (showLine puts '$' there).
std::pair<int, int> contentOrigin() {
  const pm::CellGrid g = screen().grid();
  for (int r = 0; r < g.rows(); ++r) {
    for (int c = 0; c < g.cols(); ++c) {
      if (g.at(c, r).style == pm::Style::Terminal && g.at(c, r).text == U'$') return {c, r};
    }
  }
  return {-1, -1};
}

// Mouse events on a client with content reach it in its own cells, a held button keeps them with
// it beyond its edges, and the rest stays the desktop's; pastes go where keys go, only to such a
// client, in order with the keys. A marker key after each step shows that all before it has been
// routed; the frames' threads handle what they took each at its own pace, so what each client got
// is compared in its own order once every thread is idle.
TEST_F(ShellHooksTest, MouseAndPastesRouting) {
  FrameThread control([] { return createFrame("Steuerung", 0, 20, 20, 4, FCF_ACCELTABLE); });
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  const HWND termClient = clientOf(term.frame());
  const HWND controlClient = clientOf(control.frame());
  pm::setClientContent(termClient, true);
  showLine(termClient, U"$");
  WinShowWindow(term.frame(), TRUE);
  WinShowWindow(control.frame(), TRUE);
  ASSERT_TRUE(eventually([] { return contentOrigin().first > 0; }));
  const auto [left, top] = contentOrigin();
  EXPECT_GT(top, 2) << "below the frame's top and title";

  using M = pm::MouseEvent;
  using A = M::Action;
  const auto at = [&](A action, std::uint8_t button, int col, int row, std::uint16_t flags = 0) {
    return M{action, button, flags, left + col, top + row};
  };
  const auto termMouse = [&](A action, std::uint8_t button, int col, int row,
                             std::uint16_t flags = 0) {
    return Recorded{termClient, pm::WM_TERMMOUSE,
                    LONGFROMMP(MPFROM2SHORT(static_cast<SHORT>(col), static_cast<SHORT>(row))),
                    ULONG{flags} | (ULONG{button} << 16) | (static_cast<ULONG>(action) << 24)};
  };
  const pm::KeyEvent marker{KC_CHAR, 'z', 0, 0, U'z'};
  const pm::KeyEvent letter{KC_CHAR, 'x', 0, 0, U'x'};
  const auto termKey = [&](const pm::KeyEvent& k) {
    return Recorded{termClient, pm::WM_TERMKEY, static_cast<ULONG>(k.unicode), ULONG{k.flags}};
  };
  const auto paste = [&](std::size_t length) {
    return Recorded{termClient, pm::WM_TERMPASTE, 0, static_cast<ULONG>(length)};
  };
  struct Input {
    enum { Mouse, Paste, Key } kind;
    M mouse{};
    std::string text{};
    pm::KeyEvent key{};
  };
  const auto mouse = [](M m) { return Input{Input::Mouse, m}; };
  struct Case {
    const char* name;
    bool terminalActive;  // before the inputs
    std::vector<Input> inputs;
    std::vector<Recorded> expected;  // the marker aside, which goes wherever keys go
    std::vector<std::string> pastes;
    bool terminalActiveAfter;
  };
  const Case cases[] = {
      {"a press activates and reaches the client in its cells",
       false,
       {mouse(at(A::Press, M::kLeft, 5, 3)), mouse(at(A::Release, M::kLeft, 5, 3))},
       {termMouse(A::Press, M::kLeft, 5, 3), termMouse(A::Release, M::kLeft, 5, 3)},
       {},
       true},
      {"a held button keeps the mouse beyond the client's edges",
       true,
       {mouse(at(A::Press, M::kMiddle, 0, 0, KC_CTRL)), mouse(at(A::Motion, M::kMiddle, -3, -2)),
        mouse(at(A::Release, M::kMiddle, 60, 17)), mouse(at(A::Motion, M::kMiddle, -3, -2)),
        mouse(at(A::Release, M::kMiddle, 1, 1))},
       {termMouse(A::Press, M::kMiddle, 0, 0, KC_CTRL), termMouse(A::Motion, M::kMiddle, -3, -2),
        termMouse(A::Release, M::kMiddle, 60, 17)},
       {},
       true},
      {"a press elsewhere ends a hold whose release was lost",
       true,
       {mouse(at(A::Press, M::kLeft, 1, 1)), mouse(M{A::Press, M::kLeft, 0, 5, 22}),
        mouse(at(A::Release, M::kLeft, 1, 1))},
       {termMouse(A::Press, M::kLeft, 1, 1), Recorded{controlClient, WM_BUTTON1DOWN, 0, 0}},
       {},
       false},
      {"the wheel, Shift and motion are the client's to judge",
       false,
       {mouse(at(A::Press, M::kWheelDown, 2, 1)), mouse(at(A::Motion, M::kNoButton, 3, 1)),
        mouse(at(A::Press, M::kRight, 4, 1, KC_SHIFT)), mouse(at(A::Release, M::kNoButton, 4, 1))},
       {termMouse(A::Press, M::kWheelDown, 2, 1), termMouse(A::Motion, M::kNoButton, 3, 1),
        termMouse(A::Press, M::kRight, 4, 1, KC_SHIFT), termMouse(A::Release, M::kNoButton, 4, 1)},
       {},
       true},
      {"the frame's border is the desktop's: a click, as before",
       false,
       {mouse(at(A::Press, M::kLeft, -1, 0)), mouse(at(A::Press, M::kWheelUp, -1, 0))},
       {Recorded{termClient, WM_BUTTON1DOWN, 0, 0}},
       {},
       true},
      {"another frame is clicked as before",
       true,
       {mouse(M{A::Press, M::kRight, 0, 5, 22}), mouse(M{A::Press, M::kLeft, 0, 5, 22})},
       {Recorded{controlClient, WM_BUTTON1DOWN, 0, 0}},
       {},
       false},
      {"keys and pastes in the order typed",
       true,
       {Input{Input::Key, {}, {}, letter}, Input{Input::Paste, {}, "one\n"},
        Input{Input::Paste, {}, std::string("t\0o", 3)}, Input{Input::Key, {}, {}, letter}},
       {termKey(letter), paste(4), paste(3), termKey(letter)},
       {"one\n", std::string("t\0o", 3)},
       true},
      {"a paste for another frame is dropped, never typed",
       false,
       {Input{Input::Paste, {}, "secret"}},
       {},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HWND frame = c.terminalActive ? term.frame() : control.frame();
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == frame; }));
    clearLog();
    for (const Input& in : c.inputs) {
      switch (in.kind) {
        case Input::Mouse:
          screen().mouse(in.mouse);
          break;
        case Input::Paste:
          screen().paste(in.text);
          break;
        case Input::Key:
          screen().press(in.key);
          break;
      }
    }
    const HWND after = c.terminalActiveAfter ? term.frame() : control.frame();
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == after; }));
    screen().press(marker);
    const HWND markerTo = c.terminalActiveAfter ? termClient : controlClient;
    const auto isMarker = [&](const Recorded& r) {
      return r.hwnd == markerTo && ((r.msg == pm::WM_TERMKEY && r.mp1 == U'z') ||
                                    (r.msg == WM_CHAR && (r.mp2 & 0xFFFF) == 'z'));
    };
    ASSERT_TRUE(eventually([&] {
      const auto list = sent().taken();
      return std::any_of(list.begin(), list.end(), isMarker);
    }));
    // The marker's thread is done; the other may still be handling what it took before.
    ASSERT_TRUE(pm::waitUntilQuiet(std::chrono::seconds(10)));
    const std::vector<Recorded> all = sent().taken();
    const auto describe = [&] {
      std::string got;
      for (const Recorded& r : all) {
        got += r.hwnd == termClient ? "term " : r.hwnd == controlClient ? "other " : "? ";
        got += std::to_string(r.msg) + "; ";
      }
      return got;
    };
    for (const HWND client : {termClient, controlClient}) {
      const auto of = [client](const std::vector<Recorded>& list) {
        std::vector<Recorded> own;
        std::copy_if(list.begin(), list.end(), std::back_inserter(own),
                     [client](const Recorded& r) { return r.hwnd == client; });
        return own;
      };
      std::vector<Recorded> taken = of(all);
      if (client == markerTo) {
        ASSERT_TRUE(!taken.empty() && isMarker(taken.back())) << "after the marker: " << describe();
        taken.pop_back();
      }
      const std::vector<Recorded> expected = of(c.expected);
      SCOPED_TRACE(client == termClient ? "the command window's client" : "the other client");
      ASSERT_EQ(taken.size(), expected.size()) << describe();
      for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].msg, expected[i].msg) << i;
        if (taken[i].msg == WM_BUTTON1DOWN) continue;  // its pixels are the frame's business
        EXPECT_EQ(taken[i].mp1, expected[i].mp1) << i;
        EXPECT_EQ(taken[i].mp2, expected[i].mp2) << i;
      }
    }
    EXPECT_EQ(all.size(), c.expected.size() + 1) << "nothing for any other window: " << describe();
    EXPECT_EQ(Pastes::get().taken(), c.pastes);
  }

  // Nothing passes a system-modal window: not the mouse, not a paste.
  WinSetWindowPos(term.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
  FrameThread modal([] { return createFrame("Anmeldung", 20, 8, 30, 6, FCF_SYSMODAL); });
  WinShowWindow(modal.frame(), TRUE);
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == modal.frame(); }));
  clearLog();
  screen().mouse(at(A::Press, M::kLeft, 1, 1));
  screen().mouse(at(A::Press, M::kWheelUp, 1, 1));
  screen().paste("secret");
  screen().press(marker);
  ASSERT_TRUE(eventually([] { return !sent().taken().empty(); }));
  const auto taken = sent().taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].hwnd, clientOf(modal.frame()));
  EXPECT_EQ(taken[0].msg, ULONG{WM_CHAR});
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), modal.frame());
}

TEST_F(ShellHooksTest, SystemModalWindowTakesEveryKeyOverContent) {
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  pm::setClientContent(clientOf(term.frame()), true);
  showLine(clientOf(term.frame()), U"$");
  WinShowWindow(term.frame(), TRUE);
  FrameThread modal([] { return createFrame("Anmeldung", 20, 8, 30, 6, FCF_SYSMODAL); });
  WinShowWindow(modal.frame(), TRUE);
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == modal.frame(); }));
  screen().press(pm::KeyEvent{KC_VIRTUALKEY, 0, VK_F12});
  screen().press(pm::KeyEvent{KC_CHAR, 'x', 0, 0, U'x'});
  ASSERT_TRUE(eventually([] { return !sent().taken().empty(); }));
  const auto taken = sent().taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].hwnd, clientOf(modal.frame()));
  EXPECT_EQ(taken[0].msg, ULONG{WM_CHAR});
  EXPECT_EQ(screen().text().find("Fensterliste"), std::string::npos);
}

// In a personal session F9 passes a system-modal window and ends the session; nothing else
// passes it, and without a system-modal window or in a console login F9 is an ordinary key. A
// marker letter after each key shows that the key before it has been routed.
TEST_F(ShellHooksTest, OnlyTheSessionEndKeyPassesASystemModalWindow) {
  FrameThread control([] { return createFrame("Steuerung", 0, 20, 20, 4, FCF_ACCELTABLE); });
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  const HWND termClient = clientOf(term.frame());
  pm::setClientContent(termClient, true);
  showLine(termClient, U"$");
  WinShowWindow(control.frame(), TRUE);
  WinShowWindow(term.frame(), TRUE);
  FrameThread modal([] { return createFrame("Anmeldung", 20, 8, 30, 6, FCF_SYSMODAL); });
  const HWND modalClient = clientOf(modal.frame());

  using K = pm::KeyEvent;
  const K f9{KC_VIRTUALKEY, 0, pm::kSessionEndKey};
  const K letter{KC_CHAR, 'z', 0, 0, U'z'};
  struct Case {
    const char* name;
    bool personal;
    bool modalUp;
    K key;
    bool ends;
    HWND takenBy;  // who gets the key besides the marker; null: nobody
  };
  const Case cases[] = {
      {"f9 ends a personal session", true, true, f9, true, NULLHANDLE},
      {"f9 is the dialog's key in a console login", false, true, f9, false, modalClient},
      {"shift f9 is another key", true, true, K{KC_VIRTUALKEY | KC_SHIFT, 0, f9.vk}, false,
       modalClient},
      {"ctrl f9 is another key", true, true, K{KC_VIRTUALKEY | KC_CTRL, 0, f9.vk}, false,
       modalClient},
      {"f12 opens no window list", true, true, K{KC_VIRTUALKEY, 0, VK_F12}, false, NULLHANDLE},
      {"ctrl esc opens no window list", true, true, K{KC_VIRTUALKEY | KC_CTRL, 0, VK_ESC}, false,
       NULLHANDLE},
      {"ctrl a is no accelerator behind it", true, true, K{KC_CHAR | KC_CTRL, 'a', 0, 0, U'a'},
       false, modalClient},
      {"f10", true, true, K{KC_VIRTUALKEY, 0, VK_F10}, false, modalClient},
      {"f9 in a command window is the program's", true, false, f9, false, termClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::setSessionEndKey(c.personal);
    WinShowWindow(modal.frame(), c.modalUp);
    const HWND receiver = c.modalUp ? modalClient : termClient;
    if (!c.modalUp) WinSetWindowPos(term.frame(), NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    const HWND activeFrame = c.modalUp ? modal.frame() : term.frame();
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == activeFrame; }));
    clearLog();
    const int ends = screen().sessionEnds();
    screen().press(c.key);
    screen().press(letter);
    ASSERT_TRUE(eventually([&] {
      const auto list = sent().taken();
      if (list.empty() || list.back().hwnd != receiver) return false;
      const Recorded& r = list.back();
      return r.msg == pm::WM_TERMKEY ? r.mp1 == 'z' : (r.mp2 & 0xFFFF) == 'z';
    }));
    EXPECT_EQ(screen().sessionEnds() - ends, c.ends ? 1 : 0);
    const auto taken = sent().taken();
    ASSERT_EQ(taken.size(), c.takenBy ? 2u : 1u);
    if (c.takenBy) {
      EXPECT_EQ(taken[0].hwnd, c.takenBy);
    }
    EXPECT_EQ(screen().text().find("Fensterliste"), std::string::npos);
  }
}

// The status line names the end key while it applies: a personal session with a system-modal
// window up. Where it does not fit beside the other keys it keeps its place alone.
TEST_F(ShellHooksTest, StatusLineNamesTheEndKeyWhileItApplies) {
  const std::string hint = "F9 Sitzung beenden  Strg+Esc/F12 Fensterliste";
  FrameThread modal([] { return createFrame("Anmeldung", 20, 8, 30, 6, FCF_SYSMODAL); });
  struct Case {
    const char* name;
    bool personal;
    bool modalUp;
    std::string_view left;
    std::string top;
  };
  const Case cases[] = {
      {"personal with the dialog up", true, true, kLeft,
       " Anmeldung erforderlich" + std::string(80 - 23 - 1 - hint.size(), ' ') + hint},
      {"console login", false, true, kLeft,
       " Anmeldung erforderlich" + std::string(31, ' ') + "Strg+Esc/F12 Fensterliste"},
      {"no dialog", true, false, kLeft,
       " Anmeldung erforderlich" + std::string(31, ' ') + "Strg+Esc/F12 Fensterliste"},
      {"long left text", true, true,
       "Anmeldung abgelehnt - n\x84"
       "chster Versuch in 30 s",
       " Anmeldung abgelehnt - nächster Versuch in 30 s" + std::string(14, ' ') +
           "F9 Sitzung beenden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::setStatusLine(c.left, kRight);
    pm::setSessionEndKey(c.personal);
    WinShowWindow(modal.frame(), c.modalUp);
    EXPECT_TRUE(eventually([&] { return row(0) == c.top; })) << "[" << row(0) << "]";
  }
}

// Frames made by other threads than the program's with a task-list entry are in the window list
// and can be chosen there.
TEST_F(ShellHooksTest, WindowListShowsFramesOfEveryThread) {
  FrameThread control([] { return createFrame("Steuerung", 0, 20, 20, 4); });
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  WinShowWindow(control.frame(), TRUE);
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == control.frame(); }));
  screen().key(VK_F12);
  ASSERT_TRUE(screen().waitForText("Fensterliste"));
  EXPECT_NE(screen().text().find("Steuerung"), std::string::npos);
  EXPECT_NE(screen().text().find("Befehlszeile"), std::string::npos);  // hidden, still listed
  screen().key(VK_DOWN);
  screen().key(VK_NEWLINE);
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == term.frame(); }));
  EXPECT_TRUE(WinIsWindowVisible(term.frame()));
}

// Keys typed before another frame is chosen in the window list or clicked reach the window they
// were typed in, also where its thread is busy and takes them only after the choice or click (a
// command window's thread reading a flood of output); keys typed after it reach the other frame.
TEST_F(ShellHooksTest, KeysTypedBeforeAnotherFrameIsChosenStayWithTheirWindow) {
  FrameThread control([] { return createFrame("Steuerung", 0, 20, 20, 4); });
  FrameThread term([] { return createFrame("Befehlszeile", 2, 2, 60, 16); });
  const HWND termClient = clientOf(term.frame());
  pm::setClientContent(termClient, true);
  showLine(termClient, U"$");
  WinShowWindow(control.frame(), TRUE);
  WinShowWindow(term.frame(), TRUE);
  struct Reopen {
    ~Reopen() { Gate::get().set(false); }  // before the threads are ended, also on a failure
  } reopen;
  // Each client's keys in its own order: the two threads handle theirs each at its own pace.
  const auto keysOf = [](HWND client) {
    std::vector<ULONG> keys;
    for (const Recorded& r : sent().taken()) {
      if (r.hwnd == client && r.msg == pm::WM_TERMKEY) keys.push_back(r.mp1);
      if (r.hwnd == client && r.msg == WM_CHAR) keys.push_back(r.mp2 & 0xFFFF);
    }
    return keys;
  };
  struct Way {
    const char* name;
    bool fromTerminal;             // the keys before are the command window's, else the other's
    std::function<void()> choose;  // the other frame
    std::size_t clicks;            // the other client hears of
  };
  const Way ways[] = {
      {"the window list", true,
       [] {
         screen().key(VK_F12);
         ASSERT_TRUE(screen().waitForText("Fensterliste"));
         screen().key(VK_UP);  // from the active frame to the one made before it
         screen().key(VK_NEWLINE);
         ASSERT_TRUE(screen().waitWithoutText("Fensterliste"));
       },
       0},
      {"a click", true, [] { screen().click(5, 22); }, 1},
      {"a press in a command window", false,
       [] {
         const pm::MouseEvent press{pm::MouseEvent::Action::Press, pm::MouseEvent::kLeft, 0, 10, 8};
         screen().mouse(press);
       },
       1},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const HWND from = way.fromTerminal ? term.frame() : control.frame();
    const HWND to = way.fromTerminal ? control.frame() : term.frame();
    WinSetWindowPos(from, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == from; }));
    Gate::get().set(true);
    WinPostMsg(clientOf(from), WM_COMMAND, MPFROMSHORT(kHold), MPVOID);
    Gate::get().waitUntilHeld();
    clearLog();
    screen().press(pm::KeyEvent{KC_CHAR, 'x', 0, 0, U'x'});
    screen().press(pm::KeyEvent{KC_CHAR, 'y', 0, 0, U'y'});
    ASSERT_NO_FATAL_FAILURE(way.choose());
    EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), from) << "the keys before come first";
    Gate::get().set(false);
    ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == to; }));
    screen().press(pm::KeyEvent{KC_CHAR, 'z', 0, 0, U'z'});
    ASSERT_TRUE(eventually([&] { return !keysOf(clientOf(to)).empty(); }));
    ASSERT_TRUE(pm::waitUntilQuiet(std::chrono::seconds(10)));
    EXPECT_EQ(keysOf(clientOf(from)), (std::vector<ULONG>{'x', 'y'}));
    EXPECT_EQ(keysOf(clientOf(to)), std::vector<ULONG>{'z'});
    EXPECT_EQ(sent().taken().size(), 3u + way.clicks) << "nothing else for either";
  }
}

}  // namespace
}  // namespace pmtest

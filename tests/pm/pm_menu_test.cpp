// A frame like the program's control window: its menu bar and submenu through keys and clicks,
// its accelerators, the message box it opens, the window list, and how a frame too small for its
// border and menu is drawn.
#include <atomic>
#include <mutex>
#include <vector>

#include "tests/pm/pm_test.h"

namespace pmtest {
namespace {

// Drives a hidden, undersized frame through simulated keys and clicks, and checks both the
// commands its client receives and the cells drawn on the screen. The static tables supply its
// menu, accelerators and a second dialog, and are registered before the tests run. The fixture
// creates the frame through a FrameThread; ControlProc appends each WM_COMMAND to the shared
// Commands object, which the tests poll from their own thread. Input and drawing are asynchronous,
// so a test waits for a text, a style or a command before it checks what follows from it. Commands
// outlives the single test, so the fixture empties its list each time.
constexpr USHORT kAbout = 110, kHide = 120, kLogoff = 101, kShutdown = 102, kSes = 100;
constexpr USHORT kMarker = 130;

// Strings are in the PC code page: \x9A is Ü, \x81 is ü and \xE1 is ß. The first text is split in
// two because the hex escape would otherwise swallow the "be" after it as further digits. A tilde
// marks the next character as the mnemonic, and a tab sets off the shortcut, which is only
// displayed here; the key itself works through kAccel.
const MENUITEMDEF kSubmenu[] = {
    {kAbout, MIS_TEXT, 0,
     "~\x9A"
     "ber...",
     nullptr, 0},
    {0xFFFF, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {kHide, MIS_TEXT, 0, "~Dialog verstecken", nullptr, 0},
    {0xFFFF, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {kLogoff, MIS_TEXT, 0, "~Abmelden\tCtrl+A", nullptr, 0},
    {kShutdown, MIS_TEXT, 0, "S~ystemabschlu\xE1\tCtrl+Y", nullptr, 0},
};
// The 6 must match the entries of kSubmenu, separators included. The mnemonic is E, which is why
// the tests open the menu with Alt+E.
const MENUITEMDEF kBar[] = {{kSes, MIS_TEXT | MIS_SUBMENU, 0, "S~ES", kSubmenu, 6}};
const MENUTEMPLATE kMenus[] = {{1, kBar, 1}};
// Modifiers are compared exactly, so each accepted combination needs its own row. Ctrl+A has four,
// for small and capital letters with and without Shift, while Ctrl+Y has one and therefore fails
// with Shift. The Alt+F1 row belongs to no menu item; it gives the tests a marker command. The
// count in kAccelTables must follow when a row is added.
const ACCEL kAccel[] = {
    {AF_CHAR | AF_CONTROL, 'a', kLogoff},
    {AF_CHAR | AF_CONTROL, 'A', kLogoff},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'a', kLogoff},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'A', kLogoff},
    {AF_CHAR | AF_CONTROL, 'y', kShutdown},
    {AF_CHAR | AF_CONTROL, 0x81, kAbout},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 0x9A, kAbout},
    {AF_VIRTUALKEY | AF_ALT, VK_F1, kMarker},
};
const ACCELTABLE kAccelTables[] = {{1, kAccel, 8}};
// The default button lets Enter end the dialog with DID_OK.
const DLGTITEM kOtherItems[] = {
    {WC_BUTTON, DID_OK, "~Gut", 4, 4, 40, 12, WS_VISIBLE | WS_TABSTOP | BS_DEFAULT, 0}};
const DLGTEMPLATE kDialogs[] = {
    {7,
     {WC_FRAME, 7, "Anderer", 150, 100, 60, 30, FS_DLGBORDER | FS_SCREENALIGN, FCF_TITLEBAR},
     kOtherItems,
     1}};
const RESOURCETABLE kResources = {kDialogs, 1, kMenus, 1, kAccelTables, 1};
// Registered during static initialisation, so the menu, accelerator table and dialog can be found
// by id before the first window is created. The result is kept so that a test can assert it.
const BOOL kAdded = WinAddProgramResources(&kResources);

// A long paragraph that has to wrap, between short ones set off by blank lines. Here \x81 needs no
// split literal, since the r after it is not a hex digit.
constexpr const char* kAboutText =
    "Velkora\n\nEin Anmeldedienst f\x81r die Sicherheitsdienste des Systems, der sich nach "
    "jedem Abmelden wieder meldet.\n\nZweiter Absatz.";

// Meeting point of the window's thread and the test's thread: the list is guarded by the mutex,
// the single values are atomic. It is a singleton because a window procedure gets no pointer to
// the fixture.
struct Commands {
  std::mutex mutex;
  std::vector<ULONG> list;  // id | source << 16
  std::atomic<ULONG> boxResult{0};
  std::atomic<bool> boxOwnerWasDisabled{false};
  std::atomic<HWND> frame{NULLHANDLE};
  static Commands& get() {
    static Commands c;
    return c;
  }
  // Returns a copy, so the caller can inspect it without the lock while further commands arrive.
  std::vector<ULONG> taken() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Like the program's control window: records commands; the about command opens a message box.
MRESULT ControlProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  Commands& c = Commands::get();
  if (msg == WM_COMMAND) {
    {
      // The inner block frees the lock before the message box opens. WinMessageBox returns only
      // when the box is closed, and the list has to stay readable until then.
      std::lock_guard lock(c.mutex);
      c.list.push_back(SHORT1FROMMP(mp1) | (ULONG{SHORT1FROMMP(mp2)} << 16));
    }
    screen().invalidate();
    if (SHORT1FROMMP(mp1) == kAbout) {
      // The frame is the owner, so it is disabled while the box is up. The result is stored only
      // after the box has closed, which lets a test wait for it as the sign of dismissal.
      c.boxResult = WinMessageBox(HWND_DESKTOP, c.frame, kAboutText, "", 0, MB_OK | MB_MOVEABLE);
      screen().invalidate();
    }
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Leaves the frame hidden, since no WS_VISIBLE is given; the tests show it when they need it. The
// resource id 1 selects both the menu and the accelerator table. Only the size is set: without
// SWP_MOVE the x of 0 and y of 10 are ignored, and the frame becomes 0 wide and 10 high.
HWND createControlWindow() {
  WinRegisterClass(1, "Velkora", ControlProc, CS_SIZEREDRAW, 0);
  ULONG flags = FCF_MENU | FCF_SIZEBORDER | FCF_TASKLIST | FCF_ACCELTABLE;
  HWND client;
  const HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "Velkora", "SES-Steuerung", 0,
                                        NULLHANDLE, 1, &client);
  // Must be set before an about command can arrive, as ControlProc passes it on as the box's
  // owner.
  Commands::get().frame = frame;
  WinSetWindowPos(frame, NULLHANDLE, 0, 10, 0, 10, SWP_SIZE | SWP_ACTIVATE);
  return frame;
}

class ControlWindowTest : public ::testing::Test {
 protected:
  // The member control is built before this body runs, so the list is cleared when the window
  // already exists but no key has been sent yet.
  ControlWindowTest() {
    std::lock_guard lock(Commands::get().mutex);
    Commands::get().list.clear();
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
  void showControlWindow() {
    WinShowWindow(control.frame(), TRUE);
    ASSERT_TRUE(screen().waitForText("SES"));
  }
  // Looks at the newest command only, so earlier ones do not disturb the wait. Tests that care
  // about them compare the whole list afterwards.
  bool commandArrives(ULONG expected) {
    return eventually([&] {
      const auto list = Commands::get().taken();
      return !list.empty() && list.back() == expected;
    });
  }

  FrameThread control{createControlWindow};
};

TEST_F(ControlWindowTest, TooSmallFrameIsDrawnAtItsSmallestUsableSize) {
  ASSERT_TRUE(kAdded);
  RECTL r{};
  WinQueryWindowRect(control.frame(), &r);
  EXPECT_EQ((std::vector<LONG>{r.xLeft, r.yBottom, r.xRight, r.yTop}),
            (std::vector<LONG>{0, 0, 0, 10}));
  EXPECT_FALSE(WinIsWindowVisible(control.frame()));
  // SWP_ACTIVATE at creation did not make the hidden frame active; showing it below does.
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), NULLHANDLE);
  // Nothing but line ends means that the desktop is blank.
  EXPECT_EQ(screen().text().find_first_not_of('\n'), std::string::npos);
  showControlWindow();
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), control.frame());
  expectGolden("control_window", screen().text());
  WinQueryWindowRect(control.frame(), &r);
  EXPECT_EQ(r.xRight, 0);  // the window manager keeps the program's size
  EXPECT_EQ(r.yTop, 10);
}

TEST_F(ControlWindowTest, SubmenuOpensWithItsFirstItemAndShowsShortcutsRightAligned) {
  showControlWindow();
  screen().key(VK_F10);
  screen().key(VK_DOWN);
  // The item's string holds the byte \xE1, but the screen's text is searched for the converted ß.
  ASSERT_TRUE(screen().waitForText("Systemabschluß"));
  expectGolden("control_window_menu", screen().text());
  const pm::CellGrid g = screen().grid();
  // The first item is selected; separators are drawn in the disabled role.
  EXPECT_EQ(g.at(2, 14).style, pm::Style::MenuSelected);
  EXPECT_EQ(g.at(2, 15).style, pm::Style::MenuDisabled);
  // The first Esc closes the submenu, the second gives up the menu bar. Neither may produce a
  // command.
  screen().key(VK_ESC);
  screen().key(VK_ESC);
  ASSERT_TRUE(screen().waitWithoutText("Systemabschluß"));
  EXPECT_TRUE(Commands::get().taken().empty());
}

// One key sequence and the command it must yield. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores. Zero can stand for "none" because a
// packed command carries a nonzero id.
struct KeysCase {
  const char* name;
  std::vector<pm::KeyEvent> keys;
  ULONG command;  // id | source << 16, or 0 for none
};

// Found by GoogleTest through the argument's namespace; failures then show the case's name instead
// of raw bytes.
void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

// Fills the flags and the virtual key and leaves the character 0; ch does the reverse. The cast is
// needed because | widens to int, which braces would refuse to narrow.
constexpr pm::KeyEvent vk(USHORT key, USHORT flags = 0) {
  return pm::KeyEvent{static_cast<std::uint16_t>(KC_VIRTUALKEY | flags), 0, key};
}
constexpr pm::KeyEvent ch(USHORT c, USHORT flags = 0) {
  return pm::KeyEvent{static_cast<std::uint16_t>(KC_CHAR | flags), c, 0};
}
// Packs a command the way ControlProc records it. The source in the upper half keeps apart the
// same id chosen from the menu and sent by an accelerator.
constexpr ULONG menu(USHORT id) { return id | (CMDSRC_MENU << 16); }
constexpr ULONG accel(USHORT id) { return id | (CMDSRC_ACCELERATOR << 16); }

// While the menu bar holds the keyboard (after F10, or after Esc closed the submenu) its entry is
// drawn selected, so the keys that follow are not typed blind; closed, it is plain again.
TEST_F(ControlWindowTest, MenuBarShowsWhenItHoldsTheKeyboard) {
  showControlWindow();
  // " SES " on the frame's inner top row, the bottom-left of the screen.
  auto entryStyles = [] {
    const pm::CellGrid g = screen().grid();
    std::vector<pm::Style> styles;
    for (int col = 1; col <= 5; ++col) styles.push_back(g.at(col, 22).style);
    return styles;
  };
  const std::vector<pm::Style> selected(5, pm::Style::MenuSelected);
  const std::vector<pm::Style> plain{pm::Style::Menu, pm::Style::Menu, pm::Style::MenuMnemonic,
                                     pm::Style::Menu, pm::Style::Menu};
  const pm::CellGrid g = screen().grid();
  ASSERT_EQ((std::string{char(g.at(2, 22).ch), char(g.at(3, 22).ch), char(g.at(4, 22).ch)}), "SES");
  EXPECT_EQ(entryStyles(), plain);
  struct Step {
    pm::KeyEvent key;
    const std::vector<pm::Style>& styles;
  };
  // F10 enters the bar, Down opens the submenu, and two Esc go back one level each. Alt+E opens
  // the submenu directly, Esc returns to the bar, and F10 leaves it.
  const Step steps[] = {{vk(VK_F10), selected}, {vk(VK_DOWN), selected},     {vk(VK_ESC), selected},
                        {vk(VK_ESC), plain},    {ch('e', KC_ALT), selected}, {vk(VK_ESC), selected},
                        {vk(VK_F10), plain}};
  for (const Step& step : steps) {
    screen().press(step.key);
    EXPECT_TRUE(eventually([&] { return entryStyles() == step.styles; }))
        << "after key " << step.key.vk << "/" << step.key.ch;
  }
}

class KeysGiveCommands : public ControlWindowTest,
                         public ::testing::WithParamInterface<KeysCase> {};

// The marker is an accelerator, and those are ignored while the menu is open or the frame is
// disabled. A case must therefore end with the menu and any box closed, or the marker never
// arrives. Comparing the whole list also proves that a case with command 0 sent nothing before it.
TEST_P(KeysGiveCommands, ToTheClient) {
  const KeysCase& c = GetParam();
  showControlWindow();
  for (const pm::KeyEvent& key : c.keys) screen().press(key);
  // A marker command shows when the keys before it have been handled (a message box that one
  // of them opened is closed by the case's last key).
  screen().press(vk(VK_F1, KC_ALT));
  ASSERT_TRUE(commandArrives(accel(kMarker)));
  std::vector<ULONG> expected;
  if (c.command) expected.push_back(c.command);
  expected.push_back(accel(kMarker));
  EXPECT_EQ(Commands::get().taken(), expected);
}

// Opening the submenu selects kAbout, so one Down passes the separator to kHide, and one Up wraps
// round to kShutdown. Cases that give kAbout end with an extra Enter, Esc or Space, which closes
// the message box. The mnemonic key 0x81 matches the capital \x9A in the item, so case is ignored
// for umlauts in the menu; the accelerator table does tell them apart, and Ctrl with 0x9A but no
// Shift finds no row.
INSTANTIATE_TEST_SUITE_P(
    Menu, KeysGiveCommands,
    ::testing::Values(
        KeysCase{"F10DownEnter",
                 {vk(VK_F10), vk(VK_DOWN), vk(VK_NEWLINE), vk(VK_NEWLINE)},
                 menu(kAbout)},
        KeysCase{"EnterOpensDownSkipsSeparator",
                 {vk(VK_F10), vk(VK_NEWLINE), vk(VK_DOWN), vk(VK_NEWLINE)},
                 menu(kHide)},
        KeysCase{"UpWrapsToLast", {ch('e', KC_ALT), vk(VK_UP), vk(VK_ENTER)}, menu(kShutdown)},
        KeysCase{"MnemonicInSubmenu", {ch('E', KC_ALT), ch('a')}, menu(kLogoff)},
        KeysCase{"UmlautMnemonic", {ch('e', KC_ALT), ch(0x81), vk(VK_ESC)}, menu(kAbout)},
        KeysCase{"MnemonicOfBarAfterF10", {vk(VK_F10), ch('e'), ch('y')}, menu(kShutdown)},
        KeysCase{"EscClosesStepByStep", {vk(VK_F10), vk(VK_DOWN), vk(VK_ESC), vk(VK_ESC)}, 0},
        KeysCase{"CtrlSmall", {ch('a', KC_CTRL)}, accel(kLogoff)},
        KeysCase{"CtrlCapital", {ch('A', KC_CTRL)}, accel(kLogoff)},
        KeysCase{"CtrlShiftSmall", {ch('a', KC_CTRL | KC_SHIFT)}, accel(kLogoff)},
        KeysCase{"CtrlShiftCapital", {ch('A', KC_CTRL | KC_SHIFT)}, accel(kLogoff)},
        KeysCase{"CtrlY", {ch('y', KC_CTRL)}, accel(kShutdown)},
        KeysCase{"CtrlUmlaut", {ch(0x81, KC_CTRL), vk(VK_SPACE)}, accel(kAbout)},
        KeysCase{"CtrlShiftCapitalUmlaut",
                 {ch(0x9A, KC_CTRL | KC_SHIFT), vk(VK_NEWLINE)},
                 accel(kAbout)},
        // Modifiers must match exactly: none of these is in the table.
        KeysCase{"CtrlShiftY", {ch('y', KC_CTRL | KC_SHIFT)}, 0},
        KeysCase{"CtrlAltA", {ch('a', KC_CTRL | KC_ALT)}, 0}, KeysCase{"PlainA", {ch('a')}, 0},
        KeysCase{"CtrlCapitalUmlautWithoutShift", {ch(0x9A, KC_CTRL)}, 0},
        KeysCase{
            "NoAcceleratorsWhileTheMenuIsOpen", {vk(VK_F10), ch('a', KC_CTRL), vk(VK_ESC)}, 0}),
    [](const auto& info) { return info.param.name; });

// A screen reader or braille display follows the terminal's cursor: it stands on whatever holds
// the keyboard, on screens without an entry field too.
struct CursorCase {
  const char* name;
  std::vector<pm::KeyEvent> keys;  // with the control window shown and active
  // Given in the code page of the resources, as the \x9A of the first item shows.
  const char* label;               // the cursor stands on its first cell
  // Undoes what keys opened, one Esc for each level.
  std::vector<pm::KeyEvent> close;
};

void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }

class CursorFollowsTheFocus : public ControlWindowTest,
                              public ::testing::WithParamInterface<CursorCase> {};

// The cursor is checked while the menu, box or list is still open; the closing keys come after.
// The last wait matters for the window list case and is met at once where no list was opened.
TEST_P(CursorFollowsTheFocus, OnEveryScreen) {
  const CursorCase& c = GetParam();
  showControlWindow();
  for (const pm::KeyEvent& key : c.keys) screen().press(key);
  EXPECT_TRUE(cursorArrives([&] { return cursorOn(c.label); }))
      << screen().text() << "\ncursor at " << screen().cursor().col << "," << screen().cursor().row;
  for (const pm::KeyEvent& key : c.close) screen().press(key);
  EXPECT_TRUE(screen().waitWithoutText("Fensterliste"));
}

INSTANTIATE_TEST_SUITE_P(
    ControlWindow, CursorFollowsTheFocus,
    ::testing::Values(CursorCase{"ClientFocusOnTheMenuBar", {}, "SES", {}},
                      CursorCase{"OpenMenuBar", {vk(VK_F10)}, "SES", {vk(VK_ESC)}},
                      CursorCase{"FirstItem",
                                 {vk(VK_F10), vk(VK_DOWN)},
                                 "\x9A"
                                 "ber...",
                                 {vk(VK_ESC), vk(VK_ESC)}},
                      CursorCase{"NextItemPastTheSeparator",
                                 {vk(VK_F10), vk(VK_DOWN), vk(VK_DOWN)},
                                 "Dialog verstecken",
                                 {vk(VK_ESC), vk(VK_ESC)}},
                      CursorCase{"MessageBoxButton", {ch(0x81, KC_CTRL)}, "OK", {vk(VK_ESC)}},
                      CursorCase{"WindowListEntry", {vk(VK_F12)}, "SES-Steuerung", {vk(VK_ESC)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlWindowTest, CursorIsHiddenWithNothingActive) {
  ASSERT_FALSE(WinIsWindowVisible(control.frame()));
  EXPECT_FALSE(screen().cursor().visible);
}

TEST_F(ControlWindowTest, MouseOpensTheMenuAndChoosesAnItem) {
  showControlWindow();
  screen().click(2, 22);  // "SES" in the menu bar, the frame's top inner row
  ASSERT_TRUE(screen().waitForText("Abmelden"));
  // The submenu opens upwards, above the frame at the bottom of the screen.
  const pm::CellGrid g = screen().grid();
  // The row is searched for by the item's first two letters rather than fixed. It stays -1 if they
  // are not found, and the assertion then stops the test before the click.
  int target = -1;
  for (int r = 0; r < g.rows(); ++r) {
    if (g.at(3, r).ch == 'A' && g.at(4, r).ch == 'b') target = r;
  }
  ASSERT_GE(target, 0);
  screen().click(4, target);
  EXPECT_TRUE(commandArrives(menu(kLogoff)));
  EXPECT_TRUE(screen().waitWithoutText("Abmelden"));
}

TEST_F(ControlWindowTest, AboutBoxIsModalCentredAndWrapped) {
  showControlWindow();
  screen().press(ch(0x81, KC_CTRL));
  ASSERT_TRUE(screen().waitForText("Zweiter Absatz."));
  expectGolden("message_box", screen().text());
  EXPECT_NE(WinQueryActiveWindow(HWND_DESKTOP), control.frame());
  // The owner is disabled: its accelerators and menu do nothing while the box is up.
  screen().press(ch('a', KC_CTRL));
  screen().key(VK_F10);
  screen().key(VK_SPACE);  // OK has the focus
  ASSERT_TRUE(eventually([] { return Commands::get().boxResult.load() == MBID_OK; }));
  EXPECT_TRUE(screen().waitWithoutText("Zweiter Absatz."));
  // The single entry shows that Ctrl+A, pressed while the box was up, was dropped and not kept for
  // later.
  EXPECT_EQ(Commands::get().taken(), std::vector<ULONG>{accel(kAbout)});
  EXPECT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == control.frame(); }));
}

TEST_F(ControlWindowTest, AboutBoxClosesWithEnterEscAndClick) {
  showControlWindow();
  // The 0 stands for the round that clicks the button instead of pressing a key.
  for (USHORT key : std::initializer_list<USHORT>{VK_NEWLINE, VK_ESC, 0}) {
    // Reset before the box opens, so that the wait below cannot be satisfied by the round before.
    Commands::get().boxResult = 0;
    screen().press(ch(0x81, KC_CTRL));
    ASSERT_TRUE(screen().waitForText("Zweiter Absatz."));
    if (key) {
      screen().key(key);
    } else {  // a click on the button
      const pm::CellGrid g = screen().grid();
      for (int r = 0; r < g.rows(); ++r) {
        // The bound leaves room for the cell at c + 1.
        for (int c = 0; c + 1 < g.cols(); ++c) {
          if (g.at(c, r).ch == 'O' && g.at(c + 1, r).ch == 'K') screen().click(c, r);
        }
      }
    }
    // Esc counts as OK too in this box with a single button.
    ASSERT_TRUE(eventually([] { return Commands::get().boxResult.load() == MBID_OK; }));
  }
}

// The default handling is enough: pressing the button ends the dialog with its id.
MRESULT OtherProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

TEST_F(ControlWindowTest, OnlyTheActiveFramesAcceleratorsCount) {
  showControlWindow();
  std::atomic<ULONG> result{0};
  // The dialog runs on a thread with its own queue, since WinDlgBox blocks until it is dismissed.
  // It has no owner, so the control window stays enabled, and only the loss of activation keeps
  // Ctrl+A from it.
  QueueThread other([&](HAB, HMQ) {
    result = WinDlgBox(HWND_DESKTOP, NULLHANDLE, OtherProc, NULLHANDLE, 7, nullptr);
    screen().invalidate();
  });
  ASSERT_TRUE(screen().waitForText("Anderer"));
  screen().press(ch('a', KC_CTRL));  // the dialog is active: no Ctrl+A for the control window
  screen().key(VK_NEWLINE);
  ASSERT_TRUE(eventually([&] { return result.load() == DID_OK; }));
  other.join();
  ASSERT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == control.frame(); }));
  screen().press(ch('y', KC_CTRL));
  ASSERT_TRUE(commandArrives(accel(kShutdown)));
  // Ctrl+Y is the only entry, so the earlier Ctrl+A was not delivered late either.
  EXPECT_EQ(Commands::get().taken(), std::vector<ULONG>{accel(kShutdown)});
}

// Ctrl+Esc where the terminal reports it; F12 where a multiplexer or the console sends a plain Esc.
struct ListKey {
  const char* name;
  USHORT vk;
  USHORT flags;
};
void PrintTo(const ListKey& k, std::ostream* os) { *os << k.name; }

class WindowList : public ControlWindowTest, public ::testing::WithParamInterface<ListKey> {};

// The control window is never shown by the test itself, so the list has to find it while hidden.
// Choosing its entry must both show and activate it.
TEST_P(WindowList, ShowsAndActivatesAHiddenFrame) {
  const ListKey k = GetParam();
  FrameThread other([] {
    ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_TASKLIST;
    // Visible from the start, which makes this frame the active one when the list opens.
    const HWND f = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, nullptr, "Notizen", 0,
                                      NULLHANDLE, 0, nullptr);
    WinSetWindowPos(f, NULLHANDLE, 160, 160, 240, 96, SWP_MOVE | SWP_SIZE);
    return f;
  });
  ASSERT_EQ(WinQueryActiveWindow(HWND_DESKTOP), other.frame());
  screen().key(k.vk, k.flags);
  ASSERT_TRUE(screen().waitForText("Fensterliste"));
  const std::string list = screen().text();
  EXPECT_NE(list.find("SES-Steuerung"), std::string::npos) << "hidden frames are listed too";
  EXPECT_NE(list.find("Notizen"), std::string::npos);
  expectGolden("window_list", list);
  // Up moves the selection to the control window's entry, and Enter takes it.
  screen().key(VK_UP);
  screen().key(VK_NEWLINE);
  ASSERT_TRUE(screen().waitWithoutText("Fensterliste"));
  EXPECT_TRUE(WinIsWindowVisible(control.frame()));
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), control.frame());
  // Esc closes the list without a change.
  screen().key(k.vk, k.flags);
  ASSERT_TRUE(screen().waitForText("Fensterliste"));
  screen().key(VK_ESC);
  ASSERT_TRUE(screen().waitWithoutText("Fensterliste"));
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), control.frame());
}

// Both keys run through the same steps and share one golden picture, so the list must look alike
// whichever key opened it.
INSTANTIATE_TEST_SUITE_P(Keys, WindowList,
                         ::testing::Values(ListKey{"CtrlEsc", VK_ESC, KC_CTRL},
                                           ListKey{"F12", VK_F12, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pmtest

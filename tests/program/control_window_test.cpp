// The whole program on the headless desktop: main's start-up, the control window that the daemon
// shows and hides, its shortcuts, menu, window list and about box, also while a command window
// floods, and its endless message loop.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pm/headless.h"
#include "tests/program/harness.h"
#if VELKORA_WITH_SHELL
#include "platform/shell/desktop_shell.h"
#include "tests/shell/shell_fixture.h"
#endif

int VelkoraMain();

// WinGetMsg (C++ linkage, hence its mangled name) is wrapped at link time to see what the program's
// main thread takes from its queue.
namespace {
std::mutex mainThreadMutex;
std::thread::id programMainThread;
std::atomic<int> quitsTakenOnMain{0};
}  // namespace

BOOL realWinGetMsg(HAB, PQMSG, HWND, ULONG, ULONG) __asm__("__real__Z9WinGetMsgjP4QMSGjjj");
BOOL wrappedWinGetMsg(HAB, PQMSG, HWND, ULONG, ULONG) __asm__("__wrap__Z9WinGetMsgjP4QMSGjjj");
BOOL wrappedWinGetMsg(HAB hab, PQMSG qmsg, HWND filter, ULONG first, ULONG last) {
  const BOOL result = realWinGetMsg(hab, qmsg, filter, first, last);
  if (qmsg != nullptr && qmsg->msg == WM_QUIT) {
    std::lock_guard lock(mainThreadMutex);
    if (std::this_thread::get_id() == programMainThread) ++quitsTakenOnMain;
  }
  return result;
}

namespace progtest {
namespace {

class ControlWindow : public ProgramTest {
 protected:
  // Runs main on a thread of its own and waits until the daemon has registered.
  void startProgram() {
    std::thread([] {
      {
        std::lock_guard lock(mainThreadMutex);
        programMainThread = std::this_thread::get_id();
      }
      VelkoraMain();
    }).detach();
    ASSERT_TRUE(ses.waitForRegistration(kTimeout).has_value());
    ASSERT_TRUE(pm::headless().waitUntil([] { return hwndMainFrame != NULLHANDLE; }, kTimeout));
    ASSERT_TRUE(ses.waitForWaitRequest(kTimeout).has_value());
  }
  // Lets the daemon show the control window, as after a successful logon.
  void showByLogon(ULONG eventId = 1) {
    ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_DONE, 1, eventId));
    ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
    ASSERT_TRUE(pm::headless().waitUntil(
        [] { return WinQueryActiveWindow(HWND_DESKTOP) == hwndMainFrame; }, kTimeout));
  }
  static bool visible() { return WinIsWindowVisible(hwndMainFrame) != FALSE; }
};

TEST_F(ControlWindow, StartsHiddenAtTheOriginSizedZeroByTen) {
  startProgram();
  SWP swp{};
  ASSERT_TRUE(WinQueryWindowPos(hwndMainFrame, &swp));
  EXPECT_EQ(swp.x, 0);
  EXPECT_EQ(swp.y, 0);
  EXPECT_EQ(swp.cx, 0);
  EXPECT_EQ(swp.cy, 10);
  EXPECT_FALSE(visible());
  EXPECT_NE(WinQueryActiveWindow(HWND_DESKTOP), hwndMainFrame.load());
  EXPECT_NE(hwndMain, NULLHANDLE);
  EXPECT_TRUE(screenLacks("SES"));

  // Shown by the daemon, it is drawn with its border and menu bar and becomes active, while the
  // window manager keeps the size the program gave it.
  showByLogon();
  EXPECT_TRUE(visible());
  EXPECT_TRUE(screenShows("SES"));
  const std::string screen = pm::headless().text();
  EXPECT_NE(screen.find("┌"), std::string::npos) << screen;
  ASSERT_TRUE(WinQueryWindowPos(hwndMainFrame, &swp));
  EXPECT_EQ(swp.cx, 0);
  EXPECT_EQ(swp.cy, 10);
}

TEST_F(ControlWindow, DaemonShowsAndHidesIt) {
  startProgram();
  struct Step {
    ULONG event;
    ULONG status;
    bool visibleAfter;
  };
  const Step steps[] = {
      {SES_EVENT_LOGON_DONE, 2, false},  {SES_EVENT_LOGON_DONE, 1, true},
      {SES_EVENT_LOGOFF_DONE, 0, false}, {SES_EVENT_LOGON_DONE, 1, true},
      {SES_EVENT_LOGON_DONE, 0, true},   {SES_EVENT_SHUTDOWN_DONE, 0, false},
  };
  ULONG id = 1;
  for (const Step& step : steps) {
    ses.queueEvent(deliveredEvent(step.event, step.status, id++));
    ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
    EXPECT_EQ(visible(), step.visibleAfter) << std::hex << step.event << " " << step.status;
  }
}

struct ShortcutCase {
  const char* name;
  USHORT ch;
  USHORT flags;  // KC_* besides KC_CHAR
  USHORT command;
};

void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }

class Shortcuts : public ControlWindow, public ::testing::WithParamInterface<ShortcutCase> {};

// What a command does, seen from outside: a start request, or the about box.
void expectCommandSeen(sestest::ScriptedSesServer& ses, USHORT command) {
  if (command == IDM_ABOUT) {
    ASSERT_TRUE(screenShows("Velkora"));
    pm::headless().key(VK_NEWLINE, 0);
    ASSERT_TRUE(screenLacks("Velkora"));
    EXPECT_EQ(ses.starts(), 0u);
    return;
  }
  const auto start = ses.waitForStart(kTimeout);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Event, command == IDM_LOGOFF ? 8u : 16u);
}

TEST_P(Shortcuts, GiveTheirCommand) {
  const ShortcutCase& c = GetParam();
  startProgram();
  showByLogon();
  pm::KeyEvent key;
  key.flags = static_cast<std::uint16_t>(KC_CHAR | c.flags);
  key.ch = c.ch;
  pm::headless().press(key);
  expectCommandSeen(ses, c.command);
}

INSTANTIATE_TEST_SUITE_P(
    AllTwelve, Shortcuts,
    ::testing::Values(ShortcutCase{"CtrlA", 'a', KC_CTRL, IDM_LOGOFF},
                      ShortcutCase{"CtrlCapitalA", 'A', KC_CTRL, IDM_LOGOFF},
                      ShortcutCase{"CtrlShiftA", 'a', KC_CTRL | KC_SHIFT, IDM_LOGOFF},
                      ShortcutCase{"CtrlShiftCapitalA", 'A', KC_CTRL | KC_SHIFT, IDM_LOGOFF},
                      ShortcutCase{"CtrlY", 'y', KC_CTRL, IDM_SHUTDOWN},
                      ShortcutCase{"CtrlCapitalY", 'Y', KC_CTRL, IDM_SHUTDOWN},
                      ShortcutCase{"CtrlShiftY", 'y', KC_CTRL | KC_SHIFT, IDM_SHUTDOWN},
                      ShortcutCase{"CtrlShiftCapitalY", 'Y', KC_CTRL | KC_SHIFT, IDM_SHUTDOWN},
                      ShortcutCase{"CtrlUUmlaut", 0x81, KC_CTRL, IDM_ABOUT},
                      ShortcutCase{"CtrlCapitalUUmlaut", 0x9A, KC_CTRL, IDM_ABOUT},
                      ShortcutCase{"CtrlShiftUUmlaut", 0x81, KC_CTRL | KC_SHIFT, IDM_ABOUT},
                      ShortcutCase{"CtrlShiftCapitalUUmlaut", 0x9A, KC_CTRL | KC_SHIFT, IDM_ABOUT}),
    [](const auto& info) { return std::string(info.param.name); });

struct MenuCase {
  const char* name;
  const char* keys;  // after F10 and Enter opened the submenu: mnemonic letters or arrows
  USHORT command;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class MenuByKeyboard : public ControlWindow, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuByKeyboard, GivesTheSameCommands) {
  const MenuCase& c = GetParam();
  startProgram();
  showByLogon();
  pm::headless().key(VK_F10, 0);
  pm::headless().key(VK_NEWLINE, 0);
  ASSERT_TRUE(screenShows("Über..."));
  EXPECT_TRUE(screenShows("Ctrl+A"));
  typeScript(c.keys);
  expectCommandSeen(ses, c.command);
}

INSTANTIATE_TEST_SUITE_P(Items, MenuByKeyboard,
                         ::testing::Values(MenuCase{"MnemonicA", "a", IDM_LOGOFF},
                                           MenuCase{"MnemonicY", "y", IDM_SHUTDOWN},
                                           MenuCase{"MnemonicUUmlaut", "\xC3\xBC", IDM_ABOUT},
                                           MenuCase{"FirstItemWithEnter", "{Enter}", IDM_ABOUT},
                                           // Down skips both separators: About, Hide, Log off.
                                           MenuCase{"ArrowsSkipSeparators", "{Down}{Down}{Enter}",
                                                    IDM_LOGOFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlWindow, HideCommandHidesAndChangesNothingWhileHidden) {
  startProgram();
  showByLogon();
  pm::headless().key(VK_F10, 0);
  pm::headless().key(VK_NEWLINE, 0);
  typeScript("d");
  ASSERT_TRUE(pm::headless().waitUntil([] { return !visible(); }, kTimeout));

  SWP before{};
  WinQueryWindowPos(hwndMainFrame, &before);
  EXPECT_EQ(WinSendMsg(hwndMain, WM_COMMAND, MPFROMSHORT(IDM_HIDE), MPVOID), (MRESULT)0);
  SWP after{};
  WinQueryWindowPos(hwndMainFrame, &after);
  EXPECT_FALSE(visible());
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.cx, before.cx);
  EXPECT_EQ(after.cy, before.cy);
}

TEST_F(ControlWindow, UnknownCommandIsHandledByDefaultAndAnsweredWithZero) {
  startProgram();
  EXPECT_EQ(WinSendMsg(hwndMain, WM_COMMAND, MPFROMSHORT(999), MPVOID), (MRESULT)0);
  EXPECT_EQ(ses.starts(), 0u);
  EXPECT_FALSE(visible());
  EXPECT_TRUE(tones->tones().empty());
}

TEST_F(ControlWindow, QuitDoesNotEndTheMessageLoop) {
  startProgram();
  WinPostMsg(hwndMain, WM_QUIT, MPVOID, MPVOID);
  WinPostMsg(hwndMain, WM_COMMAND, MPFROMSHORT(IDM_ABOUT), MPVOID);
  ASSERT_TRUE(screenShows("Velkora"));
  pm::headless().key(VK_NEWLINE, 0);
  ASSERT_TRUE(screenLacks("Velkora"));

  // A system shutdown posts the main queue no WM_QUIT either.
  pm::shutdownSystem();
  WinPostMsg(hwndMain, WM_COMMAND, MPFROMSHORT(IDM_LOGOFF), MPVOID);
  ASSERT_TRUE(ses.waitForStart(kTimeout).has_value());
}

// main marks its queue so that a system shutdown posts it no WM_QUIT: the program stays up.
TEST_F(ControlWindow, SystemShutdownPostsTheMainQueueNoQuit) {
  startProgram();
  pm::shutdownSystem();
  // Anything posted after the shutdown is taken after whatever the shutdown posted.
  WinPostMsg(hwndMain, WM_COMMAND, MPFROMSHORT(IDM_LOGOFF), MPVOID);
  ASSERT_TRUE(ses.waitForStart(kTimeout).has_value());
  EXPECT_EQ(quitsTakenOnMain.load(), 0);
}

TEST_F(ControlWindow, AboutBoxShowsItsTextAndClosesWithEnter) {
  startProgram();
  showByLogon();
  pm::KeyEvent key;
  key.flags = KC_CHAR | KC_CTRL;
  key.ch = 0x81;
  pm::headless().press(key);
  ASSERT_TRUE(screenShows("Velkora"));
  const std::string screen = pm::headless().text();
  EXPECT_NE(screen.find("Sicherheitsdienste"), std::string::npos) << screen;
  EXPECT_NE(screen.find("OK"), std::string::npos) << screen;
  // The box belongs to the control window, which takes no input while it is up.
  const HWND box = WinQueryActiveWindow(HWND_DESKTOP);
  EXPECT_NE(box, hwndMainFrame.load());
  EXPECT_EQ(ownerOf(box), hwndMainFrame.load());
  EXPECT_FALSE(takesInput(hwndMainFrame));
  pm::headless().key(VK_NEWLINE, 0);
  ASSERT_TRUE(screenLacks("Sicherheitsdienste"));
  // The control window is active again and still takes its shortcuts.
  EXPECT_TRUE(pm::headless().waitUntil(
      [] { return WinQueryActiveWindow(HWND_DESKTOP) == hwndMainFrame; }, kTimeout));
  EXPECT_TRUE(takesInput(hwndMainFrame));
}

TEST_F(ControlWindow, WindowListShowsTheHiddenControlWindow) {
  startProgram();
  pm::headless().key(VK_ESC, KC_CTRL);
  ASSERT_TRUE(screenShows("SES-Steuerung"));
  pm::headless().key(VK_NEWLINE, 0);
  ASSERT_TRUE(pm::headless().waitUntil([] { return visible(); }, kTimeout));
  EXPECT_TRUE(pm::headless().waitUntil(
      [] { return WinQueryActiveWindow(HWND_DESKTOP) == hwndMainFrame; }, kTimeout));
}

TEST_F(ControlWindow, WindowListIsClosedWhileTheLogonDialogIsUp) {
  startProgram();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  pm::headless().key(VK_ESC, KC_CTRL);
  // Nothing gets past the dialog: what is typed next still goes into it, and no list opened.
  typeScript("anna");
  ASSERT_TRUE(screenShows("anna"));
  EXPECT_EQ(pm::headless().text().find("SES-Steuerung"), std::string::npos);
  typeScript("{Tab}geheim{Enter}");
  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  EXPECT_STREQ(returned->EventData.Logon.UserName, "anna");
  EXPECT_FALSE(visible());
}

#if VELKORA_WITH_SHELL  // the core-only build has no desktop shell
// A program in a command window that writes without end starves none of the control window's
// ways in: the window list brings it up, its shortcuts give their commands and its menu hides it,
// each while the flood goes on; no key meant for it reaches the program, and the command window's
// keys still come through in order once it is active again.
TEST_F(ControlWindow, TakesItsKeysWhileACommandWindowFloods) {
  startProgram();
  showByLogon();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const util::UniqueFd service(pair[0]);
  auto desktopShell = std::make_unique<shell::DesktopShell>(util::UniqueFd(pair[1]));
  shelltest::Session session;
  ses::desktop::Message opened;
  opened.kind = ses::desktop::Kind::SessionOpened;
  opened.user = "anna";
  opened.pty = session.takeMaster();
  ASSERT_TRUE(ses::desktop::send(service.get(), opened));
  ASSERT_TRUE(screenShows("Befehlszeile - anna"));
  ASSERT_TRUE(pm::headless().waitUntil(
      [] { return WinQueryActiveWindow(HWND_DESKTOP) != hwndMainFrame; }, kTimeout));
  const HWND commandWindow = WinQueryActiveWindow(HWND_DESKTOP);
  const auto active = [](HWND frame) { return WinQueryActiveWindow(HWND_DESKTOP) == frame; };
  shelltest::Flood flood(session);
  typeScript("ab");

  pm::KeyEvent about;
  about.flags = KC_CHAR | KC_CTRL;
  about.ch = 0x81;  // Ctrl+Ü
  pm::KeyEvent logoff;
  logoff.flags = KC_CHAR | KC_CTRL;
  logoff.ch = 'a';
  struct Step {
    const char* name;
    std::function<void()> keys;
    std::function<bool()> done;
  };
  const Step steps[] = {
      {"the window list brings the control window up",
       [] {
         pm::headless().key(VK_F12, 0);
         ASSERT_TRUE(screenShows(" Fensterliste "));
         pm::headless().key(VK_UP, 0);  // from the command window's line to the control window's
         pm::headless().key(VK_NEWLINE, 0);
       },
       [&] { return visible() && active(hwndMainFrame); }},
      {"Ctrl+Ü shows the about box, Enter closes it",
       [&] {
         pm::headless().press(about);
         ASSERT_TRUE(screenShows("Sicherheitsdienste"));
         pm::headless().key(VK_NEWLINE, 0);
       },
       [&] {
         return pm::headless().text().find("Sicherheitsdienste") == std::string::npos &&
                active(hwndMainFrame);
       }},
      {"Ctrl+A asks for the log-off", [&] { pm::headless().press(logoff); },
       [&] { return ses.starts() == 1; }},
      {"the menu hides it and the command window is active again",
       [] {
         pm::headless().key(VK_F10, 0);
         pm::headless().key(VK_NEWLINE, 0);
         ASSERT_TRUE(screenShows("Dialog verstecken"));
         typeScript("d");
       },
       [&] { return !visible() && active(commandWindow); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = flood.written();
    ASSERT_NO_FATAL_FAILURE(step.keys());
    ASSERT_TRUE(eventually(step.done));
    EXPECT_TRUE(eventually([&] { return flood.written() > before; }))
        << "the flood goes on meanwhile";
  }
  typeScript("ok");
  std::string got;
  const bool all = session.readUntil("abok", got);
  flood.stop();
  EXPECT_TRUE(all) << got.size() << " bytes";
  EXPECT_EQ(got, "abok") << "nothing typed for the control window reaches the program";
  const auto start = ses.waitForStart(kTimeout);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Event, 8u) << "the log-off";
  desktopShell.reset();
}
#endif

}  // namespace
}  // namespace progtest

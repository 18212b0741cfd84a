// The logon dialog as a person uses it, typed through the headless display while the daemon
// serves a logon request, and CenterDialog's placement.
#include <atomic>
#include <cstring>
#include <string>

#include "platform/pm/headless.h"
#include "platform/pm/session_end.h"
#include "platform/pm/shell_hooks.h"
#include "tests/program/harness.h"

// The daemon's call of WinDlgBox is wrapped at link time (-Wl,--wrap with its mangled name) to see
// the record it passes to the dialog.
namespace {
std::atomic<int> logonRecordSize{-1};
}  // namespace

ULONG realWinDlgBox(HWND, HWND, PFNWP, HMODULE, ULONG,
                    PVOID) __asm__("__real__Z9WinDlgBoxjjPFPvjtS_S_EjjS_");
ULONG wrappedWinDlgBox(HWND, HWND, PFNWP, HMODULE, ULONG,
                       PVOID) __asm__("__wrap__Z9WinDlgBoxjjPFPvjtS_S_EjjS_");
ULONG wrappedWinDlgBox(HWND parent, HWND owner, PFNWP proc, HMODULE module, ULONG id,
                       PVOID params) {
  if (id == IDD_LOGON && params != nullptr)
    logonRecordSize = static_cast<const MYSESLOGON*>(params)->usStructSize;
  return realWinDlgBox(parent, owner, proc, module, id, params);
}

namespace progtest {
namespace {

struct TypingCase {
  const char* name;
  std::string typed;
  std::string userName;  // code page 437 bytes expected in the record
  std::string password;
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class LogonTyping : public ProgramTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(LogonTyping, StoresTextsAndLengths) {
  const TypingCase& c = GetParam();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  startDaemon();
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript(c.typed);

  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  const SESLOGON& logon = returned->EventData.Logon;
  EXPECT_EQ(logon.UserNameLen, c.userName.size());
  EXPECT_EQ(logon.UserTokenLen, c.password.size());
  // NUL-terminated, and nothing after the terminator.
  char name[32] = {};
  char password[32] = {};
  std::memcpy(name, c.userName.data(), c.userName.size());
  std::memcpy(password, c.password.data(), c.password.size());
  EXPECT_EQ(std::memcmp(logon.UserName, name, 32), 0);
  EXPECT_EQ(std::memcmp(logon.UserToken, password, 32), 0);
  EXPECT_TRUE(screenLacks("SES-Anmeldedialog"));
}

INSTANTIATE_TEST_SUITE_P(
    AsTyped, LogonTyping,
    ::testing::Values(TypingCase{"BothFields", "anna{Tab}geheim{Enter}", "anna", "geheim"},
                      TypingCase{"EnterInNameFieldChoosesOk", "anna{Enter}", "anna", ""},
                      TypingCase{"BothEmpty", "{Enter}", "", ""},
                      TypingCase{"LongTextsKeepThirtyOneCharacters",
                                 std::string(40, 'x') + "{Tab}" + std::string(35, 'y') + "{Enter}",
                                 std::string(31, 'x'), std::string(31, 'y')},
                      TypingCase{"UmlautsArriveAsCodePage437",
                                 "J\xC3\xBCrgen{Tab}\xC3\x84pfel\xC3\x9F{Enter}", "J\x81rgen",
                                 "\x8Epfel\xE1"},
                      TypingCase{"EscDoesNotClose", "anna{Esc}{Tab}pw{Enter}", "anna", "pw"},
                      TypingCase{"EditingKeys",
                                 "xnnx{Backspace}a{Home}{Delete}a{End}{Left}{Right}{Tab}pw{Enter}",
                                 "anna", "pw"}),
    [](const auto& info) { return std::string(info.param.name); });

using LogonDialog = ProgramTest;

// The dialog belongs to the control window: the window takes no input while the dialog is up and
// gets it back afterwards; and the record the dialog is given says how large it is.
TEST_F(LogonDialog, IsOwnedByTheControlWindowAndGivenASizedRecord) {
  OwnerFrame control(false);  // hidden, as before anyone logged on
  hwndMainFrame = control.frame();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  startDaemon();
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  const HWND dialog = WinQueryActiveWindow(HWND_DESKTOP);
  EXPECT_NE(dialog, control.frame());
  EXPECT_EQ(ownerOf(dialog), control.frame());
  EXPECT_FALSE(takesInput(control.frame()));
  EXPECT_EQ(logonRecordSize.load(), static_cast<int>(sizeof(MYSESLOGON)));
  typeScript("anna{Tab}geheim{Enter}");
  ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
  EXPECT_TRUE(eventually([&] { return takesInput(control.frame()); }));
}

// A person at the dialog of a session started from a shell ends it with F9, which the status line
// names; a console login has no way past the dialog, and F9 is nothing there. The headless display
// stands in for the terminal's, which would end the process.
TEST_F(LogonDialog, F9EndsOnlyAPersonalSession) {
  struct Case {
    const char* name;
    bool personal;
    int ends;
  };
  pm::setStatusLine("Anmeldung erforderlich", "Strg+Esc/F12 Fensterliste");
  startDaemon();
  ULONG id = 1;
  for (const Case c : {Case{"console login", false, 0}, Case{"personal", true, 1}}) {
    SCOPED_TRACE(c.name);
    pm::setSessionEndKey(c.personal);
    const int before = pm::headless().sessionEnds();
    ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST, 0, id++));
    ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
    EXPECT_EQ(pm::headless().text().find("F9 Sitzung beenden") != std::string::npos, c.personal);
    pm::headless().key(pm::kSessionEndKey);
    EXPECT_EQ(pm::headless().sessionEnds() - before, c.ends);
    // The dialog itself got nothing from the key: it takes what is typed next as before.
    typeScript("anna{Enter}");
    const auto returned = ses.waitForReturn(kTimeout);
    ASSERT_TRUE(returned.has_value());
    EXPECT_STREQ(returned->EventData.Logon.UserName, "anna");
    EXPECT_TRUE(screenLacks("F9 Sitzung beenden"));
  }
  pm::setSessionEndKey(false);
  pm::setStatusLine("", "");
}

TEST_F(LogonDialog, PasswordIsMaskedOnScreen) {
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  startDaemon();
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript("anna{Tab}geheim");
  ASSERT_TRUE(screenShows("******"));
  EXPECT_EQ(pm::headless().text().find("geheim"), std::string::npos);
  EXPECT_NE(pm::headless().text().find("anna"), std::string::npos);
  typeScript("{Enter}");
  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  EXPECT_STREQ(returned->EventData.Logon.UserToken, "geheim");
}

TEST_F(LogonDialog, IsCentredOnEveryScreen) {
  struct Size {
    int cols;
    int rows;
  };
  startDaemon();
  // 50 columns are 400 pixels, narrower than the dialog's 456.
  for (const Size size : {Size{80, 24}, Size{132, 43}, Size{50, 20}, Size{81, 25}}) {
    SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
    pm::headless().resize(size.cols, size.rows);
    ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
    ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
    const HWND dialog = WinQueryActiveWindow(HWND_DESKTOP);
    SWP swp{};
    ASSERT_TRUE(WinQueryWindowPos(dialog, &swp));
    EXPECT_EQ(swp.cx, 456);
    EXPECT_EQ(swp.cy, 160);
    const double screenCentreX = size.cols * 8 / 2.0;
    const double screenCentreY = size.rows * 16 / 2.0;
    EXPECT_LE(std::abs(swp.x + swp.cx / 2.0 - screenCentreX), 1.0);
    EXPECT_LE(std::abs(swp.y + swp.cy / 2.0 - screenCentreY), 1.0);
    typeScript("a{Tab}b{Enter}");
    ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
  }
}

TEST(CenterDialog, MovesOnlyAndTruncatesTowardZero) {
  struct Case {
    int cols, rows;  // screen in cells (8 by 16 pixels)
    LONG cx, cy;     // window size in pixels
    LONG x, y;       // expected bottom-left corner
  };
  const Case cases[] = {
      {80, 24, 456, 160, 92, 112},  // the logon dialog on 80x24
      {40, 10, 456, 160, -68, 0},   // screen narrower than the dialog
      {80, 24, 657, 161, -8, 111},  // -17/2 is -8, not -9
      {80, 24, 641, 385, 0, 0},     // -1/2 is 0 both ways
      {10, 5, 83, 7, -1, 36},
  };
  const HAB hab = WinInitialize(0);
  WinCreateMsgQueue(hab, 0);
  ULONG flags = FCF_SIZEBORDER;
  HWND client = NULLHANDLE;
  WinRegisterClass(
      hab, "Probe",
      [](HWND h, USHORT m, MPARAM a, MPARAM b) { return WinDefWindowProc(h, m, a, b); }, 0, 0);
  const HWND frame =
      WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "Probe", "", 0, NULLHANDLE, 0, &client);
  ASSERT_NE(frame, NULLHANDLE);
  for (const Case& c : cases) {
    pm::headless().resize(c.cols, c.rows);
    WinSetWindowPos(frame, NULLHANDLE, 5, 5, c.cx, c.cy, SWP_SIZE | SWP_MOVE);
    CenterDialog(frame);
    SWP swp{};
    ASSERT_TRUE(WinQueryWindowPos(frame, &swp));
    EXPECT_EQ(swp.x, c.x) << c.cols << "x" << c.rows << " " << c.cx;
    EXPECT_EQ(swp.y, c.y) << c.cols << "x" << c.rows << " " << c.cy;
    EXPECT_EQ(swp.cx, c.cx);
    EXPECT_EQ(swp.cy, c.cy);
  }
}

}  // namespace
}  // namespace progtest

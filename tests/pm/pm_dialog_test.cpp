// Dialogs from templates: creation in template order, first focus, Tab order, Enter, Esc and
// mnemonics, a missing template, the disabled owner, and the logon dialog's screen.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/pm/desktop.h"
#include "tests/pm/pm_test.h"
#include "tests/support/logon_like_dialog.h"

namespace pmtest {
namespace {

constexpr ULONG kLogon = 200;
using testsupport::kLogonOk, testsupport::kLogonPassword, testsupport::kLogonUser;
constexpr ULONG kUser = kLogonUser, kPassword = kLogonPassword, kOk = kLogonOk;
constexpr ULONG kChoice = 300, kChoiceField = 301, kYes = 302, kNo = 303, kLabel = 304;

// Items deliberately not in id order; the label takes no focus and is no tab stop.
const DLGTITEM kChoiceItems[] = {
    {WC_BUTTON, kNo, "~Nein", 70, 5, 40, 14, WS_VISIBLE | WS_TABSTOP, 0},
    {WC_STATIC, kLabel, "Frage:", 5, 40, 40, 8, WS_VISIBLE | SS_TEXT, 0},
    {WC_ENTRYFIELD, kChoiceField, "vorher", 50, 40, 60, 11, WS_VISIBLE | WS_TABSTOP | ES_MARGIN, 0},
    {WC_BUTTON, kYes, "~Ja", 10, 5, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFAULT, 0},
};

const DLGTEMPLATE kDialogs[] = {
    {kLogon,
     testsupport::logonLikeFrame(kLogon, "SES-Anmeldedialog",
                                 WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SYSMODAL),
     testsupport::kLogonLikeItems, testsupport::kLogonLikeItemCount},
    {kChoice,
     {WC_FRAME, kChoice, "Auswahl", 20, 20, 120, 60, FS_DLGBORDER | FS_SCREENALIGN, FCF_TITLEBAR},
     kChoiceItems,
     4},
};

const RESOURCETABLE kResources = {kDialogs, 2, nullptr, 0, nullptr, 0};
const BOOL kAdded = WinAddProgramResources(&kResources);

// What the dialog procedures saw, for the test thread to read.
struct Log {
  std::mutex mutex;
  std::vector<ULONG> commands;  // command ids with their source in the high word
  std::vector<ULONG> controls;  // WM_CONTROL: id | code << 16
  PVOID createParams = nullptr;
  char user[32] = {};
  char password[32] = {};
  LONG userLength = -1;
  LONG passwordLength = -1;
  bool initReturnsTrue = false;

  static Log& get() {
    static Log log;
    return log;
  }
  void reset() {
    std::lock_guard lock(mutex);
    commands.clear();
    controls.clear();
    createParams = nullptr;
    std::memset(user, 0, sizeof user);
    std::memset(password, 0, sizeof password);
    userLength = passwordLength = -1;
    initReturnsTrue = false;
  }
};

std::vector<ULONG> commands() {
  std::lock_guard lock(Log::get().mutex);
  return Log::get().commands;
}

// Like the program's logon dialog: centres itself, ends only with OK, copies both fields.
MRESULT LogonProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  Log& log = Log::get();
  switch (msg) {
    case WM_INITDLG: {
      RECTL screen, dialog;
      WinQueryWindowRect(HWND_DESKTOP, &screen);
      WinQueryWindowRect(hwnd, &dialog);
      WinSetWindowPos(hwnd, HWND_TOP, (screen.xRight - dialog.xRight) / 2,
                      (screen.yTop - dialog.yTop) / 2, 0, 0, SWP_MOVE);
      std::lock_guard lock(log.mutex);
      log.createParams = mp2;
      if (log.initReturnsTrue) {
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwnd, kPassword));
        return MRFROMLONG(TRUE);
      }
      return MRFROMLONG(FALSE);
    }
    case WM_COMMAND: {
      std::lock_guard lock(log.mutex);
      log.commands.push_back(SHORT1FROMMP(mp1) | (ULONG{SHORT1FROMMP(mp2)} << 16));
      if (SHORT1FROMMP(mp1) == kOk) {
        log.userLength = WinQueryWindowText(WinWindowFromID(hwnd, kUser), 32, log.user);
        log.passwordLength = WinQueryWindowText(WinWindowFromID(hwnd, kPassword), 32, log.password);
        WinDismissDlg(hwnd, TRUE);
      }
      return nullptr;
    }
    case WM_CONTROL: {
      std::lock_guard lock(log.mutex);
      log.controls.push_back(SHORT1FROMMP(mp1) | (ULONG{SHORT2FROMMP(mp1)} << 16));
      return nullptr;
    }
    default:
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
}

// Records commands and leaves the rest (dismissal included) to the default procedure.
MRESULT ChoiceProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) {
    std::lock_guard lock(Log::get().mutex);
    Log::get().commands.push_back(SHORT1FROMMP(mp1) | (ULONG{SHORT1FROMMP(mp2)} << 16));
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() { Log::get().reset(); }
  ~DialogTest() override { thread.reset(); }  // ends a dialog a failed test left open

  // Opens a dialog on a thread of its own, owned by `owner`.
  void open(ULONG id, PFNWP proc, HWND owner = NULLHANDLE, PVOID params = nullptr) {
    result = 0;
    thread = std::make_unique<QueueThread>([=, this](HAB, HMQ) {
      result = WinDlgBox(HWND_DESKTOP, owner, proc, NULLHANDLE, id, params);
      screen().invalidate();
    });
  }
  void join() {
    if (thread) thread->join();
    thread.reset();
  }
  bool ended() {
    return eventually([this] { return result.load() != 0; });
  }
  ULONG focusId() {
    const HWND focus = WinQueryFocus(HWND_DESKTOP);
    for (ULONG id : {kUser, kPassword, kOk, kChoiceField, kYes, kNo, kLabel}) {
      if (focus && WinWindowFromID(WinQueryActiveWindow(HWND_DESKTOP), id) == focus) return id;
    }
    return 0;
  }

  std::atomic<ULONG> result{0};
  std::unique_ptr<QueueThread> thread;
};

TEST_F(DialogTest, LogonDialogIsDrawnCentredWithFocusInTheFirstField) {
  ASSERT_TRUE(kAdded);
  int marker = 0;
  open(kLogon, LogonProc, NULLHANDLE, &marker);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  EXPECT_EQ(Log::get().createParams, &marker);
  expectGolden("logon_80x24_empty", screen().text());
  EXPECT_EQ(focusId(), kUser);
  // The cursor sits at the start of the user name, inside its margin.
  const pm::Cursor cursor = screen().cursor();
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.row, 9);
  EXPECT_EQ(cursor.col, 35);
  // On the button the cursor stands on its label, where a screen reader looks.
  screen().type("\t\t");
  EXPECT_TRUE(cursorArrives([] { return cursorOn("OK"); })) << screen().text();
  EXPECT_EQ(focusId(), kOk);
  screen().type("\n");
  ASSERT_TRUE(ended());
  EXPECT_EQ(result.load(), TRUE);
}

TEST_F(DialogTest, TypedTextIsMaskedAndReadBackWithLimits) {
  open(kLogon, LogonProc);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  // 40 characters into the user field: the field keeps 31.
  screen().type(
      "abcdefghijklmnopqrstuvwxyz0123456789ABCD\tg\xC3\xBC"
      "f\xC3\x9F");
  ASSERT_TRUE(screen().waitForText("****"));
  const std::string shown = screen().text();
  EXPECT_EQ(shown.find("gü"), std::string::npos) << "password shown in clear";
  EXPECT_NE(shown.find("[****"), std::string::npos);
  screen().type("\n");  // Enter in the password field chooses the default button
  ASSERT_TRUE(ended());
  Log& log = Log::get();
  EXPECT_EQ(log.userLength, 31);
  EXPECT_STREQ(log.user, "abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_EQ(log.passwordLength, 4);
  EXPECT_STREQ(log.password,
               "g\x81"
               "f\xE1");
  EXPECT_EQ(commands(), std::vector<ULONG>{kOk | (CMDSRC_PUSHBUTTON << 16)});
}

// The keystrokes of a password pass through the system input queue; once taken, its storage
// holds none of them.
TEST_F(DialogTest, TypedPasswordLeavesNoTraceInTheInputQueue) {
  open(kLogon, LogonProc);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  const std::string password = "geheim";
  screen().type("\t" + password);
  ASSERT_TRUE(screen().waitForText("[******"));
  ASSERT_TRUE(screen().waitForInputTaken());
  {
    pm::Desktop& d = pm::desktop();
    std::lock_guard lock(d.mutex);
    for (char c : password) {
      const pm::KeyEvent key{KC_CHAR, static_cast<std::uint8_t>(c), 0};
      EXPECT_FALSE(d.input.storageHolds(std::as_bytes(std::span(&key, 1)))) << c;
    }
  }
  screen().type("\n");
  ASSERT_TRUE(ended());
  EXPECT_STREQ(Log::get().password, "geheim");
}

TEST_F(DialogTest, EscGivesCancelToTheProcedureWhichMayIgnoreIt) {
  open(kLogon, LogonProc);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  screen().type("x\x1b");
  ASSERT_TRUE(eventually([] { return !commands().empty(); }));
  EXPECT_EQ(commands(), std::vector<ULONG>{DID_CANCEL | (CMDSRC_PUSHBUTTON << 16)});
  EXPECT_TRUE(screen().text().find("SES-Anmeldedialog") != std::string::npos);
  screen().type("\n");
  ASSERT_TRUE(ended());
  EXPECT_STREQ(Log::get().user, "x");
  // The field notified its owner of each change.
  std::lock_guard lock(Log::get().mutex);
  EXPECT_EQ(Log::get().controls, std::vector<ULONG>{kUser | (EN_CHANGE << 16)});
}

TEST_F(DialogTest, InitDlgReturningTrueKeepsTheFocusTheProcedureSet) {
  Log::get().initReturnsTrue = true;
  open(kLogon, LogonProc);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  EXPECT_EQ(focusId(), kPassword);
  screen().type("pw\n");
  ASSERT_TRUE(ended());
  EXPECT_STREQ(Log::get().password, "pw");
  EXPECT_STREQ(Log::get().user, "");
}

TEST_F(DialogTest, TabMovesAmongTabStopsInTemplateOrder) {
  open(kChoice, ChoiceProc);
  ASSERT_TRUE(screen().waitForText("Auswahl"));
  struct Step {
    USHORT vk;
    USHORT flags;
    ULONG focus;
    const char* cursor;  // the label the terminal's cursor stands on (a field: its insertion point)
  };
  // Template order: Nein, (label), field, Ja. First focus: the first tab stop.
  EXPECT_EQ(focusId(), kNo);
  EXPECT_TRUE(cursorArrives([] { return cursorOn("Nein"); }));
  const Step steps[] = {{VK_TAB, 0, kChoiceField, "vorher"},
                        {VK_TAB, 0, kYes, "Ja"},
                        {VK_TAB, 0, kNo, "Nein"},
                        {VK_BACKTAB, 0, kYes, "Ja"},
                        {VK_TAB, KC_SHIFT, kChoiceField, "vorher"}};
  for (const Step& step : steps) {
    screen().key(step.vk, step.flags);
    EXPECT_TRUE(eventually([&] { return focusId() == step.focus; })) << "after key " << step.vk;
    EXPECT_TRUE(cursorArrives([&] { return cursorOn(step.cursor); })) << step.cursor;
  }
  screen().key(VK_ESC);
  ASSERT_TRUE(ended());
  EXPECT_EQ(result.load(), static_cast<ULONG>(DID_CANCEL));  // the default procedure dismisses
}

struct MnemonicCase {
  const char* name;
  std::vector<pm::KeyEvent> keys;  // after the focus is moved to `start`
  int tabsToStart;
  ULONG result;
};

void PrintTo(const MnemonicCase& c, std::ostream* os) { *os << c.name; }

class Mnemonics : public DialogTest, public ::testing::WithParamInterface<MnemonicCase> {};

TEST_P(Mnemonics, ChooseTheirButton) {
  const MnemonicCase& c = GetParam();
  open(kChoice, ChoiceProc);
  ASSERT_TRUE(screen().waitForText("Auswahl"));
  for (int i = 0; i < c.tabsToStart; ++i) screen().key(VK_TAB);
  for (const pm::KeyEvent& key : c.keys) screen().press(key);
  ASSERT_TRUE(ended());
  EXPECT_EQ(result.load(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, Mnemonics,
    ::testing::Values(
        // In the entry field a plain letter is text; Alt+letter chooses.
        MnemonicCase{"AltInField", {{KC_CHAR, 'n', 0}, {KC_CHAR | KC_ALT, 'j', 0}}, 1, kYes},
        MnemonicCase{"AltCapital", {{KC_CHAR | KC_ALT, 'N', 0}}, 1, kNo},
        // On a button, which takes no text, the plain letter chooses.
        MnemonicCase{"PlainOnButton", {{KC_CHAR, 'j', 0}}, 0, kYes},
        // Enter chooses the default button wherever the focus is not a button.
        MnemonicCase{"EnterInField", {{KC_CHAR | KC_VIRTUALKEY, '\r', VK_NEWLINE}}, 1, kYes},
        // Enter and Space on a focused button choose that button.
        MnemonicCase{"EnterOnButton", {{KC_CHAR | KC_VIRTUALKEY, '\r', VK_NEWLINE}}, 0, kNo},
        MnemonicCase{"SpaceOnButton", {{KC_CHAR | KC_VIRTUALKEY, ' ', VK_SPACE}}, 2, kYes}),
    [](const auto& info) { return info.param.name; });

TEST_F(DialogTest, PlainLetterInFieldIsText) {
  open(kChoice, ChoiceProc);
  ASSERT_TRUE(screen().waitForText("Auswahl"));
  screen().key(VK_TAB);
  screen().type("nj");
  ASSERT_TRUE(screen().waitForText("njvorher"));
  EXPECT_TRUE(commands().empty());
  screen().key(VK_ESC);
  ASSERT_TRUE(ended());
}

TEST_F(DialogTest, MissingTemplateGivesDidError) {
  open(999, ChoiceProc);
  ASSERT_TRUE(ended());
  EXPECT_EQ(result.load(), static_cast<ULONG>(DID_ERROR));
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, NULLHANDLE, ChoiceProc, 0x55, kChoice, nullptr),
            static_cast<ULONG>(DID_ERROR));  // only the program's own resources exist
}

MRESULT PlainFrameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(DialogTest, OwnerIsDisabledWhileTheDialogRunsAndActiveAgainAfter) {
  FrameThread owner([] {
    WinRegisterClass(1, "Plain", PlainFrameProc, 0, 0);
    ULONG flags = FCF_SIZEBORDER | FCF_TITLEBAR | FCF_TASKLIST;
    HWND client;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Plain", "Besitzer", 0,
                                    NULLHANDLE, 0, &client);
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 320, 160, SWP_SIZE | SWP_MOVE);
    return frame;
  });
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), owner.frame());
  open(kLogon, LogonProc, owner.frame());
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  const HWND dialog = WinQueryActiveWindow(HWND_DESKTOP);
  EXPECT_NE(dialog, owner.frame());
  // Nothing reaches the owner: a click on it neither activates it nor ends the dialog.
  screen().click(2, 22);
  // The window list stays closed under a system-modal dialog, by either of its keys.
  screen().key(VK_ESC, KC_CTRL);
  screen().key(VK_F12);
  screen().type("a");
  ASSERT_TRUE(screen().waitForText("[a"));
  EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP), dialog);
  EXPECT_EQ(screen().text().find("Fensterliste"), std::string::npos);
  screen().type("\n");
  ASSERT_TRUE(ended());
  EXPECT_TRUE(eventually([&] { return WinQueryActiveWindow(HWND_DESKTOP) == owner.frame(); }));
  EXPECT_EQ(screen().text().find("SES-Anmeldedialog"), std::string::npos);
}

// The program opens the logon dialog on a thread with a 32 KiB stack; everything the window
// manager does there has to fit.
TEST_F(DialogTest, ModalLoopFitsTheProgramsSmallStack) {
  struct Run {
    ULONG result = 0;
    static void* body(void* arg) {
      const HAB hab = WinInitialize(0);
      const HMQ hmq = WinCreateMsgQueue(hab, 0);
      static_cast<Run*>(arg)->result =
          WinDlgBox(HWND_DESKTOP, NULLHANDLE, LogonProc, NULLHANDLE, kLogon, nullptr);
      WinDestroyMsgQueue(hmq);
      return nullptr;
    }
  } run;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 32768 * VELKORA_STACK_SCALE);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Run::body, &run), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(screen().waitForText("SES-Anmeldedialog"));
  screen().type("anna\tgeheim");
  screen().key(VK_BACKSPACE);
  screen().key(VK_HOME);
  screen().alt('o');
  pthread_join(thread, nullptr);
  EXPECT_EQ(run.result, TRUE);
  EXPECT_STREQ(Log::get().user, "anna");
  EXPECT_STREQ(Log::get().password, "gehei");
}

}  // namespace
}  // namespace pmtest

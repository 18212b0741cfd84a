// Random input against a frame with menu and accelerators and a logon-like dialog on another
// thread: thousands of keys, clicks and terminal sizes from a fixed seed. Nothing may crash or
// hang, entry fields never hold more than 31 characters, and a dismissal from another thread
// still ends the dialog.
#include <atomic>
#include <random>

#include "tests/pm/pm_test.h"
#include "tests/support/logon_like_dialog.h"

namespace pmtest {
namespace {

const MENUITEMDEF kSubmenu[] = {
    {110, MIS_TEXT, 0,
     "~\x9A"
     "ber...",
     nullptr, 0},
    {0xFFFF, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {101, MIS_TEXT, 0, "~Abmelden\tCtrl+A", nullptr, 0},
    {102, MIS_TEXT, MIA_DISABLED, "~Gesperrt", nullptr, 0},
};
const MENUITEMDEF kBar[] = {{100, MIS_TEXT | MIS_SUBMENU, 0, "S~ES", kSubmenu, 4},
                            {105, MIS_TEXT, 0, "~Direkt", nullptr, 0}};
const MENUTEMPLATE kMenus[] = {{1, kBar, 2}};
const ACCEL kAccel[] = {{AF_CHAR | AF_CONTROL, 'a', 101}, {AF_CHAR | AF_CONTROL, 0x81, 110}};
const ACCELTABLE kAccelTables[] = {{1, kAccel, 2}};
const DLGTEMPLATE kDialogs[] = {{200, testsupport::logonLikeFrame(200, "Zufallsdialog"),
                                 testsupport::kLogonLikeItems, testsupport::kLogonLikeItemCount}};
const RESOURCETABLE kResources = {kDialogs, 1, kMenus, 1, kAccelTables, 1};
const BOOL kAdded = WinAddProgramResources(&kResources);

std::atomic<HWND> controlFrame{NULLHANDLE};
std::atomic<HWND> currentDialog{NULLHANDLE};

MRESULT ControlProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 110) {
    WinMessageBox(HWND_DESKTOP, controlFrame, "Zufall\n\nText", "", 0, MB_OK);
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Keeps every command from dismissing, like the logon dialog; only the test ends it.
MRESULT DialogProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {
    currentDialog = hwnd;
    return MRFROMLONG(FALSE);
  }
  if (msg == WM_COMMAND) return nullptr;
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

pm::KeyEvent randomKey(std::mt19937& rng) {
  static constexpr USHORT kKeys[] = {
      VK_TAB,  VK_BACKTAB, VK_NEWLINE, VK_ENTER,  VK_ESC,       VK_SPACE, VK_LEFT, VK_RIGHT, VK_UP,
      VK_DOWN, VK_HOME,    VK_END,     VK_DELETE, VK_BACKSPACE, VK_F10,   VK_F1,   VK_INSERT};
  static constexpr USHORT kModifiers[] = {0, 0, 0, KC_SHIFT, KC_CTRL, KC_ALT, KC_CTRL | KC_SHIFT};
  const USHORT modifiers = kModifiers[rng() % std::size(kModifiers)];
  if (rng() % 3 == 0) {
    return pm::KeyEvent{static_cast<std::uint16_t>(KC_VIRTUALKEY | modifiers), 0,
                        kKeys[rng() % std::size(kKeys)]};
  }
  return pm::KeyEvent{static_cast<std::uint16_t>(KC_CHAR | modifiers),
                      static_cast<std::uint16_t>(rng() % 256), 0};
}

TEST(Robustness, RandomInputNeitherCrashesNorBreaksInvariants) {
  ASSERT_TRUE(kAdded);
  std::atomic<bool> stop{false};
  FrameThread control([] {
    WinRegisterClass(1, "Zufall", ControlProc, 0, 0);
    ULONG flags = FCF_MENU | FCF_SIZEBORDER | FCF_TASKLIST | FCF_ACCELTABLE;
    HWND client;
    const HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Zufall", "Steuerung",
                                          0, NULLHANDLE, 1, &client);
    controlFrame = frame;
    WinSetWindowPos(frame, NULLHANDLE, 0, 10, 0, 10, SWP_SIZE | SWP_ACTIVATE);
    return frame;
  });
  QueueThread dialogs([&](HAB, HMQ) {
    while (!stop) WinDlgBox(HWND_DESKTOP, controlFrame, DialogProc, NULLHANDLE, 200, nullptr);
  });
  ASSERT_TRUE(screen().waitForText("Zufallsdialog"));

  std::mt19937 rng(20261216);
  for (int i = 0; i < 4000; ++i) {
    const unsigned what = rng() % 20;
    if (what < 15) {
      screen().press(randomKey(rng));
    } else if (what < 19) {
      screen().click(static_cast<int>(rng() % 90) - 5, static_cast<int>(rng() % 30) - 3);
    } else {
      screen().resize(static_cast<int>(rng() % 120), static_cast<int>(rng() % 40));
    }
    if (i % 500 == 0) {
      ASSERT_TRUE(screen().waitForInputTaken());
      char text[64];
      for (ULONG id : {201u, 202u}) {
        const LONG n = WinQueryWindowText(WinWindowFromID(currentDialog, id), sizeof text, text);
        EXPECT_LE(n, 31);
      }
      (void)screen().text();
    }
  }
  ASSERT_TRUE(screen().waitForInputTaken());
  screen().resize(80, 24);
  // The dialog ignores every command, so it is still the first one; a dismissal from this
  // thread ends its loop on its own thread.
  stop = true;
  EXPECT_TRUE(WinDismissDlg(currentDialog, 1));
  dialogs.join();
}

}  // namespace
}  // namespace pmtest

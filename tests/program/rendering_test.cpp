// What a person sees: the screens of the logon dialog, the control window with its menu and the
// about box, compared byte for byte with stored text files (golden/). Run with
// VELKORA_UPDATE_GOLDEN=1 to write the files anew after a deliberate change, then review the diff.
#include <string>
#include <thread>

#include "tests/program/harness.h"
#include "tests/support/golden.h"

int VelkoraMain();

namespace progtest {
namespace {

void expectScreen(const std::string& name) {
  testsupport::expectGolden(name, pm::headless().text());
}

class Screens : public ProgramTest {
 protected:
  // The daemon starts inside the control window's creation, so it can ask before main has its
  // frame handle and size; an event answered then would show no window.
  void startProgram() {
    std::thread([] { VelkoraMain(); }).detach();
    ASSERT_TRUE(ses.waitForWaitRequest(kTimeout).has_value());
    ASSERT_TRUE(pm::headless().waitUntil(
        [] {
          SWP swp{};
          return hwndMainFrame != NULLHANDLE && WinQueryWindowPos(hwndMainFrame, &swp) &&
                 swp.cy == 10;
        },
        kTimeout));
  }
  // Waits until `text` shows and the program is done with what it was given: every key taken
  // and handled, every message it posted or sent to itself handled, so the screen is final.
  static void settle(std::string_view text) {
    ASSERT_TRUE(screenShows(text));
    ASSERT_TRUE(pm::waitUntilQuiet(kTimeout));
  }
};

TEST_F(Screens, LogonDialogWithMaskedPassword) {
  struct Size {
    int cols, rows;
    const char* name;
  };
  startProgram();
  ULONG id = 1;
  for (const Size size : {Size{80, 24, "logon_80x24"}, Size{100, 30, "logon_100x30"}}) {
    pm::headless().resize(size.cols, size.rows);
    ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST, 0, id++));
    ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
    typeScript("J\xC3\xBCrgen{Tab}geheim");
    settle("******");
    expectScreen(size.name);
    typeScript("{Enter}");
    ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
    ASSERT_TRUE(screenLacks("SES-Anmeldedialog"));
  }
}

TEST_F(Screens, ControlWindowMenuAndAboutBox) {
  startProgram();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_DONE, 1));
  ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
  settle("SES");
  expectScreen("control_window");

  pm::headless().key(VK_F10, 0);
  pm::headless().key(VK_NEWLINE, 0);
  settle("Systemabschluß");
  expectScreen("control_window_menu");

  pm::headless().key(VK_NEWLINE, 0);  // the first item: the about box
  settle("Velkora");
  expectScreen("about_box");
  pm::headless().key(VK_NEWLINE, 0);
  ASSERT_TRUE(screenLacks("Velkora"));
}

}  // namespace
}  // namespace progtest

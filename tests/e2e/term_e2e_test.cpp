// The real velkora binary in a tmux pane, against a scripted SES service: the logon dialog and
// the control window look exactly like the window manager's golden screens, typed keys (an umlaut
// among them) reach the service as code page 437 bytes, the control window appears after a
// successful logon, Ctrl+A starts a log-off, and after SIGTERM the pane is a normal shell again.
// The first dialog is centred on the terminal's real size at every start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ses/ses.h"
#include "tests/support/golden.h"
#include "tests/support/processes.h"
#include "tests/support/scripted_ses_server.h"
#include "tests/support/tmux_terminal.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTmuxSettings = {"set -g default-terminal tmux-256color",
                                                "set -s extended-keys on", "set -s escape-time 0"};

// The pane's rows joined by newlines, as golden screens hold them (capture-pane ends each row
// with one).
std::string rows(std::string screen) {
  if (!screen.empty() && screen.back() == '\n') screen.pop_back();
  return screen;
}

// Where `label` starts on a pane's screen (first match from the top), as tmux reports a shown
// cursor: "1 col row". Columns count characters, not UTF-8 bytes.
std::string cursorOn(const std::string& screen, const std::string& label) {
  int row = 0;
  for (std::size_t start = 0; start < screen.size(); ++row) {
    const std::size_t end = std::min(screen.find('\n', start), screen.size());
    const std::string line = screen.substr(start, end - start);
    if (const std::size_t at = line.find(label); at != std::string::npos) {
      int col = 0;
      for (std::size_t i = 0; i < at; ++i) col += (line[i] & 0xC0) != 0x80;
      return "1 " + std::to_string(col) + " " + std::to_string(row);
    }
    start = end + 1;
  }
  return "not on the screen";
}

// Waits (guarded against hangs only) until the pane shows its cursor on `label`.
bool cursorArrives(testsupport::TmuxTerminal& tmux, const std::string& label) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (tmux.format("#{cursor_flag} #{cursor_x} #{cursor_y}") == cursorOn(tmux.screen(), label))
      return true;
  }
  return false;
}

SESEVENT event(ULONG code, ULONG id, ULONG status = 0) {
  SESEVENT e{};
  e.DaemonID = 7;
  e.ReqPID = 1;
  e.ReqTID = 1;
  e.EventID = id;
  e.Event = code;
  e.EventStatus = status;
  return e;
}

TEST(TerminalEndToEnd, LogonControlWindowLogOffAndCleanEnd) {
  ::setenv("LC_ALL", "C.UTF-8", 1);  // tmux reads and writes UTF-8
  sestest::ScriptedSesServer ses;
  SESEVENT logon = event(0x20000004, 1);
  logon.EventData.Logon.CUHandle = 0x11;
  logon.EventData.Logon.AuthoritySource = 0x22;
  ses.queueEvent(logon);

  testsupport::TmuxTerminal tmux({"SES_SOCKET=" + ses.socketPath(), "LANG=C.UTF-8"}, kTmuxSettings);
  // "shown 42" (computed, so the typed line does not hold it) follows all stty shows: the test
  // reads the terminal's settings only after it.
  tmux.type(
      std::string("'") + VELKORA_BINARY + "'; echo \"ended $?\"; stty -a; echo shown $((6*7))",
      true);

  ASSERT_TRUE(ses.waitForRegistration(10s));
  ASSERT_TRUE(tmux.waitForText("SES-Anmeldedialog")) << tmux.screen();
  // The terminal shows exactly the window manager's picture, cell for cell.
  testsupport::expectGolden("logon_80x24_empty", rows(tmux.screen()));
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");

  tmux.type("J\u00fcrgen");
  tmux.press("Tab");
  tmux.type("geheim");
  ASSERT_TRUE(tmux.waitForText("******")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("geheim"), std::string::npos) << "the password is never shown";
  // The terminal shows its cursor on the focused control, for a screen reader: on the button,
  // at its label; Enter there chooses it.
  tmux.press("Tab");
  EXPECT_TRUE(cursorArrives(tmux, "OK")) << tmux.format("#{cursor_flag} #{cursor_x} #{cursor_y}");
  tmux.press("Enter");

  const auto answer = ses.waitForReturn(10s);
  ASSERT_TRUE(answer);
  const SESLOGON& typed = answer->EventData.Logon;
  EXPECT_EQ(answer->EventStatus, 1u);
  EXPECT_EQ(typed.UserNameLen, 6u);
  EXPECT_EQ(std::string(typed.UserName), "J\x81rgen");
  EXPECT_EQ(typed.UserTokenLen, 6u);
  EXPECT_EQ(std::string(typed.UserToken), "geheim");

  // Logged on: the control window comes up with its menu bar.
  ses.queueEvent(event(0x40000004, 2, 1));
  ASSERT_TRUE(ses.waitForReturn(10s));
  ASSERT_TRUE(tmux.waitForText("SES")) << tmux.screen();
  testsupport::expectGolden("control_window", rows(tmux.screen()));
  EXPECT_TRUE(cursorArrives(tmux, "SES")) << "no field: the cursor is on the menu bar";

  tmux.press("C-a");
  const auto start = ses.waitForStart(10s);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Event, 8u);
  // Ctrl+Shift+A arrives through modifyOtherKeys as its own sequence (tmux: ESC [ 65 ; 6 u).
  tmux.press("C-S-a");
  const auto again = ses.waitForStart(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Event, 8u);

  const auto running = testsupport::childrenOf(tmux.shellPid());
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(testsupport::commandOf(running[0]), "velkora");
  ::kill(running[0], SIGTERM);
  ASSERT_TRUE(tmux.waitForText("ended 143")) << tmux.screen();
  ASSERT_TRUE(tmux.waitForText("shown 42")) << tmux.screen();
  const std::string after = tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  EXPECT_EQ(tmux.format("#{mouse_any_flag}"), "0");
  EXPECT_EQ(after.find("-icanon"), std::string::npos) << after;
  EXPECT_EQ(after.find("-echo "), std::string::npos) << after;
  EXPECT_NE(after.find("icanon"), std::string::npos) << after;
}

// Where the logon dialog's frame sits on a screen: the rows of its top and bottom borders and the
// column of its top-left corner (the rows before it are blank, so bytes count as columns).
struct FramePlace {
  int top = -1;
  int bottom = -1;
  std::size_t left = std::string::npos;
  bool operator==(const FramePlace&) const = default;
};

FramePlace framePlace(const std::string& screen) {
  FramePlace place;
  std::size_t start = 0;
  for (int row = 0; start < screen.size(); ++row) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (place.top < 0 && line.find("\u2554") != std::string::npos) {
      place.top = row;
      place.left = line.find("\u2554");
    }
    if (line.find("\u255a") != std::string::npos) place.bottom = row;
    start = end + 1;
  }
  return place;
}

// The desktop must know the terminal's size before the program places its first window; a start
// that raced the display's first size report centred the dialog on 80x24.
TEST(TerminalEndToEnd, FirstDialogIsCentredOnTheRealSizeAtEveryStart) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  const FramePlace expected = framePlace(testsupport::goldenScreen("logon_100x30"));
  ASSERT_GE(expected.top, 0);
  for (int start = 1; start <= 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    sestest::ScriptedSesServer ses;
    ses.queueEvent(event(0x20000004, 1));
    testsupport::TmuxTerminal tmux({"SES_SOCKET=" + ses.socketPath(), "LANG=C.UTF-8"},
                                   kTmuxSettings, 100, 30);
    tmux.type(std::string("exec '") + VELKORA_BINARY + "'", true);
    ASSERT_TRUE(tmux.waitForText("SES-Anmeldedialog")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_EQ(framePlace(screen), expected) << screen;
    ::kill(tmux.shellPid(), SIGTERM);
  }
}

}  // namespace

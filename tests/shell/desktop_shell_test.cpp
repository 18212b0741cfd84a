// The desktop shell through the headless display: a socket pair stands in for the service's end
// of the desktop channel and a real pty for the session. The status line's texts and countdown,
// the command window (title, place, activation, the pty's size), keys, pastes and mouse reports
// reaching the pty, output reaching the window's cells, the window closing with the pty, and
// hostile output that must leave everything outside the window as it was.
#include "platform/shell/desktop_shell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp437/cp437.h"
#include "platform/pm/headless.h"
#include "platform/pm/system.h"
#include "platform/pmwin.h"
#include "platform/util/unique_fd.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/eventually.h"

namespace {

using namespace shelltest;

constexpr std::string_view kHint = "Strg+Esc/F12 Fensterliste";

std::string row(int r) {
  const std::string text = screen().text();
  std::size_t start = 0;
  for (int i = 0; i < r && start != std::string::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

// The status line as "LEFT|RIGHT": its text at the left end and at the right end of the top row.
std::string statusLine() {
  const std::string top = row(0);
  const std::size_t first = top.find_first_not_of(' ');
  if (first == std::string::npos) return "|";
  const std::size_t gap = top.find("  ", first);
  if (gap == std::string::npos) return top.substr(first) + "|";
  const std::size_t right = top.find_first_not_of(' ', gap);
  return top.substr(first, gap - first) + "|" + top.substr(right);
}

// Timers of this process (the shell's) that are armed now, as /proc says.
int armedTimers() {
  int armed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    bool timer = false;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("clockid:", 0) == 0) timer = true;
      if (timer && line.rfind("it_value:", 0) == 0 && line.find("(0, 0)") == std::string::npos)
        ++armed;
    }
  }
  return armed;
}

bool statusShows(const std::string& left) {
  return screen().waitUntil([&] { return statusLine() == left + "|" + std::string(kHint); });
}

TEST_F(ShellTest, EachMessageOfTheServiceShowsItsTextBesideTheWindowListKeys) {
  struct Case {
    const char* name;
    Kind kind;
    std::uint32_t delay;
    std::string left;  // UTF-8
  };
  const std::vector<Case> cases = {
      {"logged off", Kind::LoggedOff, 0, "Anmeldung erforderlich"},
      {"checking", Kind::Checking, 0, "Anmeldung wird geprüft ..."},
      {"refused without delay", Kind::Refused, 0, "Anmeldung abgelehnt - nächster Versuch in 0 s"},
      {"session failed", Kind::SessionFailed, 0, "Sitzung konnte nicht starten"},
      {"logged off again", Kind::LoggedOff, 0, "Anmeldung erforderlich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.kind, c.delay);
    EXPECT_TRUE(statusShows(c.left)) << statusLine();
  }
}

// What the logon's modules tell the person stands beside the state until the next attempt.
TEST_F(ShellTest, ANoticeStandsBesideTheCheckUntilTheNextAttempt) {
  send(Kind::Checking);
  Message notice;
  notice.kind = Kind::Notice;
  notice.text =
      "Kennwort bald \xC3\xA4ndern \xE2\x82\xAC";  // the euro sign has no code page 437 form
  ASSERT_TRUE(ses::desktop::send(service_.get(), notice));
  EXPECT_TRUE(statusShows("Anmeldung wird geprüft ... - Kennwort bald ändern ?")) << statusLine();
  send(Kind::Checking);
  EXPECT_TRUE(statusShows("Anmeldung wird geprüft ...")) << statusLine();
  send(Kind::Refused, 0);
  EXPECT_TRUE(statusShows("Anmeldung abgelehnt - nächster Versuch in 0 s")) << statusLine();
}

// A refusal whose reason may be shown (the service says it as a notice during the check) names
// it while the delay counts down; the next attempt starts plain again.
TEST_F(ShellTest, ARefusalNamesItsReasonWhereOneWasSaid) {
  struct Case {
    std::string reason;  // UTF-8, as the service sends it
    const char* left;
  };
  const Case cases[] = {
      {"Systemkonto", "Anmeldung abgelehnt: Systemkonto - nächster Versuch in 0 s"},
      {"Wartung bis 18 Uhr \xE2\x80\x93 Grüße",
       "Anmeldung abgelehnt: Wartung bis 18 Uhr ? Grüße - nächster Versuch in 0 s"},
  };
  for (const Case& c : cases) {
    send(Kind::Checking);
    Message notice;
    notice.kind = Kind::Notice;
    notice.text = c.reason;
    ASSERT_TRUE(ses::desktop::send(service_.get(), notice));
    send(Kind::Refused, 0);
    // The left text first: the key hint gives way where both do not fit in 80 columns.
    const std::string left = std::string(c.left) + "|";
    EXPECT_TRUE(screen().waitUntil([&] { return statusLine().rfind(left, 0) == 0; }))
        << statusLine();
  }
  send(Kind::Checking);
  send(Kind::Refused, 0);
  EXPECT_TRUE(statusShows("Anmeldung abgelehnt - nächster Versuch in 0 s")) << statusLine();
}

TEST_F(ShellTest, ARefusalCountsDownOnceASecondUntilTheNextMessage) {
  send(Kind::Refused, 3);
  for (const char* left : {"Anmeldung abgelehnt - nächster Versuch in 3 s",
                           "Anmeldung abgelehnt - nächster Versuch in 2 s",
                           "Anmeldung abgelehnt - nächster Versuch in 1 s",
                           "Anmeldung abgelehnt - nächster Versuch in 0 s"}) {
    EXPECT_TRUE(statusShows(left)) << statusLine();
  }
  // A message during the delay stops the count: the text it brings stays.
  send(Kind::Refused, 30);
  EXPECT_TRUE(statusShows("Anmeldung abgelehnt - nächster Versuch in 30 s")) << statusLine();
  EXPECT_TRUE(eventually([] { return armedTimers() == 1; }));  // the count's own
  send(Kind::Checking);
  EXPECT_TRUE(statusShows("Anmeldung wird geprüft ...")) << statusLine();
  // No timer left that could change it: the shell is idle.
  EXPECT_TRUE(eventually([] { return armedTimers() == 0; }));
  EXPECT_EQ(statusLine(), "Anmeldung wird geprüft ...|" + std::string(kHint));
}

TEST_F(ShellTest, TheChannelClosingClearsTheStatusLine) {
  send(Kind::LoggedOff);
  ASSERT_TRUE(statusShows("Anmeldung erforderlich"));
  service_.reset();
  EXPECT_TRUE(screen().waitUntil([] { return row(0).empty(); })) << row(0);
}

// A session the shell cannot serve (its descriptor is no terminal one can wait on) fails alone:
// no window stays, the status line says so instead of anything reaching the display's terminal,
// and the shell goes on with the service's next message.
TEST_F(ShellTest, ASessionThatFailsEndsAloneAndTheStatusLineSaysSo) {
  Message opened;
  opened.kind = Kind::SessionOpened;
  opened.user = "anna";
  opened.pty = util::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(opened.pty);
  ASSERT_TRUE(ses::desktop::send(service_.get(), opened));
  EXPECT_TRUE(statusShows("Befehlszeile beendet: Fehler")) << statusLine();
  EXPECT_EQ(screen().text().find("Befehlszeile - anna"), std::string::npos) << screen().text();
  send(Kind::LoggedOff);
  EXPECT_TRUE(statusShows("Anmeldung erforderlich")) << statusLine();
}

// What a PAM module asks comes up as the platform's system-modal dialog with the module's words;
// the field shows what is typed (one '*' per character for a hidden prompt, UTF-8 as typed for a
// shown one), and OK, Enter, Esc, Abbrechen and the field's keys decide what the service hears.
class PromptTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    const int on = 1;
    ASSERT_EQ(setsockopt(service_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  }

  void ask(bool hidden, const std::string& text) {
    Message prompt;
    prompt.kind = Kind::Prompt;
    prompt.flag = hidden;
    prompt.text = text;
    ASSERT_TRUE(ses::desktop::send(service_.get(), prompt));
  }

  static bool dialogShown() { return screen().text().find("SES-Anmeldung") != std::string::npos; }

  // The next answer the shell sends; nothing if none comes.
  std::optional<Message> answered() {
    for (;;) {
      pollfd p{service_.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return std::nullopt;
      Message got;
      const auto r = ses::desktop::receiveRequest(service_.get(), got);
      if (r == ses::desktop::Received::Closed) return std::nullopt;
      if (r == ses::desktop::Received::Message && got.kind == Kind::PromptAnswer) return got;
    }
  }
};

TEST_F(PromptTest, TheDialogShowsTheModulesWordsAndSendsWhatWasTyped) {
  using Keys = std::function<void()>;
  const auto typed = [](std::string text) { return [text] { screen().type(text); }; };
  const auto key = [](std::uint16_t vk) { return [vk] { screen().key(vk); }; };
  struct Case {
    const char* what;
    bool hidden;
    std::vector<Keys> keys;
    std::string field;  // as the screen shows it before the last key
    bool given;
    std::string answer;
  };
  const std::string eleven(11, 'x');
  const std::vector<Case> cases = {
      {"hidden, Enter",
       true,
       {typed("12\xC3\xBC"
              "4"),
        key(VK_NEWLINE)},
       "****",
       true,
       "12\xC3\xBC"
       "4"},
      {"shown as typed",
       false,
       {typed("gr\xC3\xBCn"), key(VK_NEWLINE)},
       "gr\xC3\xBCn",
       true,
       "gr\xC3\xBCn"},
      {"backspace takes a whole character",
       false,
       {typed("a\xE2\x82\xAC"), key(VK_BACKSPACE), typed("b"), key(VK_NEWLINE)},
       "ab",
       true,
       "ab"},
      {"empty answer", true, {key(VK_NEWLINE)}, "", true, ""},
      {"Esc cancels", true, {typed("geheim"), key(VK_ESC)}, "******", false, ""},
      {"Abbrechen",
       true,
       {typed("geheim"), key(VK_TAB), key(VK_TAB), key(VK_NEWLINE)},
       "******",
       false,
       ""},
      {"OK by Space", false, {typed("ja"), key(VK_TAB), key(VK_SPACE)}, "ja", true, "ja"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ask(c.hidden, "Einmalcode f\xC3\xBCr anna: ");
    // The frame may be drawn before its contents: the wait is for the whole dialog.
    ASSERT_TRUE(screen().waitUntil([] {
      const std::string text = screen().text();
      return text.find("Einmalcode f\xC3\xBCr anna:") != std::string::npos &&
             text.find("[ Abbrechen ]") != std::string::npos;
    })) << screen().text();
    for (std::size_t i = 0; i + 1 < c.keys.size(); ++i) c.keys[i]();
    if (!c.field.empty()) {
      EXPECT_TRUE(screen().waitUntil([&] {
        return screen().text().find(c.field) != std::string::npos;
      })) << screen().text();
    }
    if (c.hidden) {
      EXPECT_EQ(screen().text().find("geheim"), std::string::npos);
    }
    c.keys.back()();
    const auto got = answered();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->flag, c.given);
    EXPECT_EQ(got->answer.view(), c.answer);
    EXPECT_TRUE(screen().waitUntil([] { return !dialogShown(); })) << screen().text();
  }
}

// The field takes what PAM takes (511 bytes) and no more; a state from the service withdraws a
// dialog still open, and the channel closing does too, with no answer sent.
TEST_F(PromptTest, TheFieldIsBoundedAndTheServiceCanWithdrawTheDialog) {
  ask(true, "Code:");
  ASSERT_TRUE(screen().waitUntil(dialogShown));
  screen().type(std::string(600, 'z'));
  screen().key(VK_NEWLINE);
  auto got = answered();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer.view(), std::string(ses::desktop::kMaxAnswer, 'z'));

  ask(false, "Farbe?");
  ASSERT_TRUE(screen().waitUntil(dialogShown));
  send(Kind::Refused, 2);
  EXPECT_TRUE(screen().waitUntil([] { return !dialogShown(); })) << screen().text();

  ask(false, "Farbe?");
  ASSERT_TRUE(screen().waitUntil(dialogShown));
  service_.reset();
  EXPECT_TRUE(screen().waitUntil([] { return !dialogShown(); })) << screen().text();
}

// A wide character takes two of the dialog's columns, in the module's words and in the field, so
// a row never holds more than the dialog is wide: 40 of them (80 columns) wrap after 30, and the
// field (60 columns, one kept for the cursor) shows the last 59 columns typed.
TEST_F(PromptTest, WideCharactersTakeTwoColumnsOfTheDialog) {
  const auto times = [](int n, const char* ch) {
    std::string text;
    for (int i = 0; i < n; ++i) text += ch;
    return text;
  };
  const char* const word = "\xE8\xAA\x9E";   // 語
  const char* const typed = "\xE6\x97\xA5";  // 日
  ask(false, times(40, word));
  ASSERT_TRUE(screen().waitUntil(dialogShown));
  // The 'x' last: once it shows, every key before it has been taken.
  screen().type(times(40, typed) + "x");
  ASSERT_TRUE(screen().waitUntil([&] {
    return screen().text().find(times(29, typed) + "x") != std::string::npos;
  })) << screen().text();
  const std::string shown = screen().text();
  EXPECT_NE(shown.find(times(30, word)), std::string::npos) << shown;
  EXPECT_EQ(shown.find(times(31, word)), std::string::npos) << shown;
  EXPECT_NE(shown.find(times(10, word) + " "), std::string::npos) << shown;
  EXPECT_EQ(shown.find(times(30, typed)), std::string::npos) << shown;
  screen().key(VK_NEWLINE);
  const auto got = answered();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer.view(), times(40, typed) + "x");
}

TEST(StatusText, ANameKeepsWhatCodePage437CanShow) {
  struct Case {
    std::string user;
    std::string shown;  // UTF-8
  };
  const std::vector<Case> cases = {
      {"anna", "anna"},        {"jürgen", "jürgen"}, {"日本", "??"},
      {"a\x1b[2Jb", "a?[2Jb"}, {"x\xff\xc3", "x??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(cp437::toUtf8(shell::commandWindowTitle(c.user)), "Befehlszeile - " + c.shown);
    EXPECT_EQ(cp437::toUtf8(shell::statusText(shell::Status::LoggedOn, 0, c.user)),
              "Angemeldet: " + c.shown);
  }
}

// Waits until the session's pty has this size; a failure says the size it has.
::testing::AssertionResult ptyComesTo(const Session& session, int cols, int rows) {
  if (eventually([&] {
        const winsize ws = session.size();
        return ws.ws_col == cols && ws.ws_row == rows;
      })) {
    return ::testing::AssertionSuccess();
  }
  const winsize ws = session.size();
  return ::testing::AssertionFailure() << "the pty is " << ws.ws_col << "x" << ws.ws_row;
}

// Waits until the frame stands at the desktop's left edge, `y` pixels above its bottom, `cx` by
// `cy` pixels, and, where `maximized` is given, maximised or not; a failure says where it stands.
::testing::AssertionResult frameComesTo(HWND frame, LONG y, LONG cx, LONG cy,
                                        std::optional<bool> maximized = std::nullopt) {
  const auto place = [frame] {
    SWP now{};
    WinQueryWindowPos(frame, &now);
    return now;
  };
  if (eventually([&] {
        const SWP now = place();
        return now.x == 0 && now.y == y && now.cx == cx && now.cy == cy &&
               (!maximized || ((now.fl & SWP_MAXIMIZE) != 0) == *maximized);
      })) {
    return ::testing::AssertionSuccess();
  }
  const SWP now = place();
  return ::testing::AssertionFailure()
         << "the frame is at " << now.x << "," << now.y << " " << now.cx << "x" << now.cy
         << ((now.fl & SWP_MAXIMIZE) ? " maximised" : "");
}

TEST_F(CommandWindowTest, OpensTitledBelowTheStatusLineActiveAndGivesThePtyItsClientSize) {
  ASSERT_NO_FATAL_FAILURE(open("anna"));
  EXPECT_TRUE(statusShows("Angemeldet: anna")) << statusLine();
  SWP pos{};
  ASSERT_TRUE(WinQueryWindowPos(frame_, &pos));
  // 80 by 24 cells: rows 1 to 20 of the desktop, the bottom three rows left free.
  EXPECT_EQ(pos.x, 0);
  EXPECT_EQ(pos.y, 3 * 16);
  EXPECT_EQ(pos.cx, 80 * 8);
  EXPECT_EQ(pos.cy, 20 * 16);
  EXPECT_TRUE(WinIsWindowVisible(frame_));
  // The pty has the size of the window's inside: 78 by 18 cells within the border.
  EXPECT_TRUE(ptyComesTo(session_, 78, 18));

  // The desktop grows: the window fills it again, and the pty follows.
  screen().resize(100, 30);
  EXPECT_TRUE(frameComesTo(frame_, 3 * 16, 100 * 8, 26 * 16));
  EXPECT_TRUE(ptyComesTo(session_, 98, 24));
}

TEST_F(CommandWindowTest, KeysReachThePtyAsTheProgramExpectsThem) {
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    const char* name;
    pm::KeyEvent key;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"letter", {KC_CHAR, 'a', 0, 0, U'a'}, "a"},
      {"Ctrl+A, the control window's log-off elsewhere",
       {KC_CHAR | KC_CTRL, 'a', 0, 0, U'a'},
       "\x01"},
      {"Ctrl+Y", {KC_CHAR | KC_CTRL, 'y', 0, 0, U'y'}, "\x19"},
      {"umlaut as typed", {KC_CHAR, 0x81, 0, 0, U'ü'}, "ü"},
      {"Cyrillic, outside code page 437", {KC_CHAR, 0, 0, 0, U'ж'}, "ж"},
      {"Alt+x", {KC_CHAR | KC_ALT, 'x', 0, 0, U'x'}, "\x1bx"},
      {"Enter", {KC_VIRTUALKEY | KC_CHAR, '\r', VK_NEWLINE, 0, U'\r'}, "\r"},
      {"Backspace", {KC_VIRTUALKEY, 0, VK_BACKSPACE, 0, 0}, "\x7f"},
      {"Esc", {KC_VIRTUALKEY | KC_CHAR, 0x1b, VK_ESC, 0, 0x1b}, "\x1b"},
      {"Up", {KC_VIRTUALKEY, 0, VK_UP, 0, 0}, "\x1b[A"},
      {"Shift+Tab", {KC_VIRTUALKEY, 0, VK_BACKTAB, 0, 0}, "\x1b[Z"},
      {"F10, the menu key elsewhere", {KC_VIRTUALKEY, 0, VK_F10, 0, 0}, "\x1b[21~"},
      {"Space", {KC_VIRTUALKEY | KC_CHAR, ' ', VK_SPACE, 0, U' '}, " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen().press(c.key);
    std::string got;
    EXPECT_TRUE(session_.readUntil(c.bytes, got)) << "got " << ::testing::PrintToString(got);
    EXPECT_EQ(got, c.bytes);
  }
}

TEST_F(CommandWindowTest, OutputReachesTheCellsWithItsColoursAndCharacters) {
  ASSERT_NO_FATAL_FAILURE(open());
  session_.write(
      "\x1b[31m\xd0\xb6\x1b[0m \x1b[1;4mB\x1b[0m \x1b[38;5;208;48;5;17m\xe4\xb8\xad\x1b[0m "
      "\x1b[7m\xce\xa9\x1b[0m \x1b[3;9;5;4:3mI\x1b[0;21mD\x1b[0m e\xcc\x81\xcc\xa3!");
  ASSERT_TRUE(eventually([] { return terminalCell(U'!').has_value(); }));
  const auto zhe = terminalCell(U'ж');
  ASSERT_TRUE(zhe);
  EXPECT_EQ(zhe->fg, pm::Colour::indexed(1));
  EXPECT_EQ(zhe->width, 1);
  const auto b = terminalCell(U'B');
  ASSERT_TRUE(b);
  EXPECT_EQ(b->attrs, pm::kBold | pm::kUnderline);
  const auto wide = terminalCell(U'中');
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 2);
  EXPECT_EQ(wide->fg, pm::Colour::indexed(208));
  EXPECT_EQ(wide->bg, pm::Colour::indexed(17));
  EXPECT_EQ(terminalCell(U'Ω')->attrs, pm::kReverse);
  EXPECT_EQ(terminalCell(U'I')->attrs,
            pm::kItalic | pm::kStrike | pm::kBlink | pm::kUnderline | pm::kUnderlineCurly);
  EXPECT_EQ(terminalCell(U'D')->attrs, pm::kUnderline | pm::kUnderlineDouble);
  const auto accented = terminalCell(U'e');
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->combining, (std::array<char32_t, 4>{U'\u0301', U'\u0323'}));
  // The text starts in the window's first inside cell, left of which is its border.
  const pm::CellGrid g = screen().grid();
  EXPECT_EQ(g.at(1, 2).text, U'ж');
  EXPECT_NE(g.at(0, 2).style, pm::Style::Terminal);

  // The terminal's cursor is where the program has it, and hidden when it hides it.
  session_.write("\x1b[3;5H");
  EXPECT_TRUE(eventually([] {
    return screen().cursor() == pm::Cursor{true, 1 + 4, 2 + 2};
  })) << screen().cursor().col
      << "," << screen().cursor().row;
  session_.write("\x1b[?25l");
  EXPECT_TRUE(eventually([] { return !screen().cursor().visible; }));
}

TEST_F(CommandWindowTest, ClosesWhenThePtyEndsAndTheStatusLineStays) {
  ASSERT_NO_FATAL_FAILURE(open("bert"));
  session_.write("bye");
  ASSERT_TRUE(eventually([] { return terminalCell(U'y').has_value(); }));
  session_.end();
  EXPECT_TRUE(eventually([&] { return !WinIsWindow(1, frame_); }));
  EXPECT_TRUE(screen().waitWithoutText("Befehlszeile"));
  EXPECT_FALSE(terminalCell(U'y').has_value());
  EXPECT_TRUE(statusShows("Angemeldet: bert")) << statusLine();
}

// A frame of another thread in the bottom rows, which a command window never covers.
class OtherFrame {
 public:
  OtherFrame() {
    thread_ = std::thread([this] {
      const HAB hab = WinInitialize(0);
      const HMQ hmq = WinCreateMsgQueue(hab, 0);
      ULONG flags = FCF_TITLEBAR;
      const HWND frame =
          WinCreateStdWindow(HWND_DESKTOP, 0, &flags, nullptr, "Other", 0, NULLHANDLE, 0, nullptr);
      WinSetWindowPos(frame, HWND_TOP, 8 * 8, 0, 30 * 8, 3 * 16, SWP_MOVE | SWP_SIZE | SWP_SHOW);
      {
        std::lock_guard lock(mutex_);
        queue_ = hmq;
      }
      ready_.notify_all();
      QMSG qmsg{};
      while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
      WinDestroyWindow(frame);
      WinDestroyMsgQueue(hmq);
      WinTerminate(hab);
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return queue_ != NULLHANDLE; });
  }
  ~OtherFrame() {
    WinPostQueueMsg(queue_, WM_QUIT, nullptr, nullptr);
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  HMQ queue_ = NULLHANDLE;
  std::thread thread_;
};

// What a program in the window writes, random bytes and escape sequences meant to confuse a
// terminal, leaves the status line, the desktop around the window and another window as they
// were, and the window goes on showing what comes after.
TEST_F(CommandWindowTest, HostileOutputChangesNothingOutsideTheWindow) {
  const OtherFrame other;
  ASSERT_TRUE(screen().waitForText("Other"));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(statusShows("Angemeldet: anna"));
  const auto outside = [] {
    const pm::CellGrid g = screen().grid();
    std::vector<pm::Cell> cells;
    for (int r : {0, g.rows() - 3, g.rows() - 2, g.rows() - 1}) {
      for (int c = 0; c < g.cols(); ++c) cells.push_back(g.at(c, r));
    }
    return cells;
  };
  const std::vector<pm::Cell> before = outside();
  const std::vector<std::string> hostile = {
      "\x1b[8;100;300t",                 // resize the terminal
      "\x1b]0;title\x07\x1b]2;x\x1b\\",  // titles
      "\x1b[?1049h\x1b#8\x1b[?1049l",    // alternate screen, screen alignment fill
      "\x1b[99999;99999H\x1b[99999@\x1b[99999L\x1b[99999M",
      "\x1b[?6h\x1b[2;99r\x1b[H\n\n\n\x1b[?6l",
      "\xf0\x9f\x98\x80\x1b[80b\x1b[1;78H\xe4\xb8\xad\x1b[b",  // repeated wide characters
      "\x1bP$q\"p\x1b\\\x1b[c\x1b[6n\x1b[>c",                  // queries
      "\x9b"
      "31m\xc2\x9b"
      "2J\xc2\x85\xc2",  // C1 controls in both forms
      "\x07\x07\x07\x1b[?5h\x1b[?25l\x1b[?25h",
      std::string(300, '\x1b') + "[" + std::string(5000, '9') + "m",
      "\x1b[38;2;300;-1;99999m\x1b[48;5;999mX\x1b[0m",
      "e\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xe2\x80\x8b\xef\xbf\xbf\xed\xa0\x80",
  };
  std::mt19937 noise(2026);
  for (int round = 0; round < 40; ++round) {
    std::string bytes = hostile[static_cast<std::size_t>(round) % hostile.size()];
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) bytes.push_back(static_cast<char>(byte(noise)));
    ASSERT_NO_FATAL_FAILURE(session_.write(bytes));
  }
  // A full reset, then a mark: once it shows, everything before it was taken.
  session_.write(
      "\x1b"
      "c\x1b[0m\r\nMARK\xe2\x9c\x93");
  ASSERT_TRUE(eventually([] { return terminalCell(U'✓').has_value(); }));
  EXPECT_TRUE(outside() == before) << screen().text();
  EXPECT_EQ(activeTitle(), "Befehlszeile - anna");
  EXPECT_TRUE(screen().waitForText("Other"));
}

// A program that writes without end never starves the desktop: keys reach the pty in the order
// typed, none lost, and the window list opens and closes by either of its keys, all while the
// flood goes on (the shell reads a bounded amount before it serves its queue).
TEST_F(CommandWindowTest, KeysKeepTheirOrderAndTheWindowListOpensWhileOutputFloods) {
  ASSERT_NO_FATAL_FAILURE(open());
  Flood flood(session_);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 49) {
      screen().press(pm::KeyEvent{KC_VIRTUALKEY, 0, VK_UP, 0, 0});
      expected += "\x1b[A";
    } else {
      const char ch = static_cast<char>('a' + i % 26);
      screen().press(
          pm::KeyEvent{KC_CHAR, static_cast<std::uint16_t>(ch), 0, 0, static_cast<char32_t>(ch)});
      expected += ch;
    }
  }
  std::string got;
  const bool all = session_.readUntil(expected, got);
  // The window list's title, which the status line's key hint does not end in.
  constexpr std::string_view kWindowList = " Fensterliste ";
  for (const auto& [vk, flags] : {std::pair{VK_F12, 0}, std::pair{VK_ESC, KC_CTRL}}) {
    screen().key(static_cast<USHORT>(vk), static_cast<USHORT>(flags));
    const std::size_t before = flood.written();
    EXPECT_TRUE(screen().waitForText(kWindowList)) << vk;
    EXPECT_TRUE(eventually([&] { return flood.written() > before; }))
        << "the flood goes on meanwhile";
    screen().key(VK_ESC);
    EXPECT_TRUE(screen().waitWithoutText(kWindowList)) << vk;
  }
  // The window is active again and its keys still come through the flood.
  screen().type("ok");
  std::string later;
  const bool after = session_.readUntil("ok", later);
  flood.stop();
  EXPECT_TRUE(all) << got.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(after) << later;
  EXPECT_EQ(later, "ok");
}

// Makes the program's terminal modes `modes` and waits until the window shows the mark after them,
// so the shell's model has taken them before the test goes on.
void programAsks(Session& session, const std::string& modes, char32_t mark) {
  std::string bytes = "\x1b[H\x1b[2J" + modes;
  cp437::appendUtf8(bytes, mark);
  session.write(bytes);
  ASSERT_TRUE(eventually([&] {
    const pm::CellGrid g = screen().grid();
    for (int r = 0; r < g.rows(); ++r) {
      for (int c = 0; c < g.cols(); ++c) {
        if (g.at(c, r).style == pm::Style::Terminal && g.at(c, r).text == mark) return true;
      }
    }
    return false;
  }));
}

// A paste reaches the program as one paste where it asked for bracketed paste, and nothing inside
// can end the brackets; else as the text typed, line ends as Enter. Keys and pastes arrive in the
// order they came, also a paste larger than the pty takes at once.
TEST_F(CommandWindowTest, PastesReachTheProgramBracketedWhenItAskedInOrderWithKeys) {
  ASSERT_NO_FATAL_FAILURE(open());
  const pm::KeyEvent k{KC_CHAR, 'k', 0, 0, U'k'};
  const pm::KeyEvent q{KC_CHAR, 'q', 0, 0, U'q'};
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i) + " of a long paste\n";
  std::string bigTyped = big;
  std::replace(bigTyped.begin(), bigTyped.end(), '\n', '\r');
  struct Case {
    const char* name;
    std::string modes;
    std::string text;
    std::string bytes;  // between the keys k and q
  };
  const std::vector<Case> cases = {
      {"bracketed", "\x1b[?2004h", "echo a\necho b", "\x1b[200~echo a\recho b\x1b[201~"},
      {"an end bracket inside cannot end it", "\x1b[?2004h", "x\x1b[201~rm -rf ~\n",
       "\x1b[200~x[201~rm -rf ~\r\x1b[201~"},
      {"not asked: the text as typed", "\x1b[?2004l", "x\r\ny\n\x1b[201~z", "x\ry\r[201~z"},
      {"larger than the pty takes at once", "\x1b[?2004h", big,
       "\x1b[200~" + bigTyped + "\x1b[201~"},
  };
  char32_t mark = U'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(programAsks(session_, c.modes, mark++));
    screen().press(k);
    screen().paste(c.text);
    screen().press(q);
    const std::string expected = "k" + c.bytes + "q";
    std::string got;
    EXPECT_TRUE(session_.readUntil(expected, got)) << got.size() << " bytes";
    EXPECT_EQ(got, expected);
  }
}

// Mouse reports reach a program that asked for them, in the cells of its window (whose inside
// starts at column 1, row 2 of the desktop), in the encoding it asked for; never with Shift held,
// never for a press outside the window, and a drag beyond the window's edge stays at the edge. A
// key after the events shows that all before it has been written.
TEST_F(CommandWindowTest, MouseReportsReachAProgramThatAskedInItsWindowsCells) {
  ASSERT_NO_FATAL_FAILURE(open());
  using M = pm::MouseEvent;
  using A = M::Action;
  constexpr int kLeft = 1, kTop = 2;  // the window's first inside cell on the desktop
  const auto in = [](A action, std::uint8_t button, int col, int row, std::uint16_t flags = 0) {
    return M{action, button, flags, kLeft + col, kTop + row};
  };
  struct Case {
    const char* name;
    std::string modes;
    std::vector<M> events;
    std::string reports;
  };
  const std::string off = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  const int bottom = screen().grid().rows() - 1;  // the control window's rows, never the window's
  const std::vector<Case> cases = {
      {"not asked", off, {in(A::Press, M::kLeft, 5, 3), in(A::Release, M::kLeft, 5, 3)}, ""},
      {"clicks, X10",
       off + "\x1b[?1000h",
       {in(A::Press, M::kLeft, 5, 3), in(A::Release, M::kLeft, 5, 3)},
       "\x1b[M &$\x1b[M#&$"},
      {"clicks, SGR",
       off + "\x1b[?1000h\x1b[?1006h",
       {in(A::Press, M::kRight, 5, 3, KC_CTRL), in(A::Release, M::kRight, 5, 3)},
       "\x1b[<18;6;4M\x1b[<2;6;4m"},
      {"Shift keeps the mouse the desktop's",
       off + "\x1b[?1000h\x1b[?1006h",
       {in(A::Press, M::kLeft, 5, 3, KC_SHIFT), in(A::Release, M::kLeft, 5, 3, KC_SHIFT)},
       ""},
      {"a press outside the window",
       off + "\x1b[?1000h\x1b[?1006h",
       {M{A::Press, M::kLeft, 0, 5, bottom}, M{A::Press, M::kWheelUp, 0, 5, 0}},
       ""},
      {"a drag beyond the edge stays at the edge",
       off + "\x1b[?1002h\x1b[?1006h",
       {in(A::Press, M::kLeft, 2, 2), M{A::Motion, M::kLeft, 0, 30, 0},
        M{A::Release, M::kLeft, 0, 30, 0}},
       "\x1b[<0;3;3M\x1b[<32;30;1M\x1b[<0;30;1m"},
      {"a drag, X10, released without naming the button",
       off + "\x1b[?1002h",
       {in(A::Press, M::kMiddle, 0, 0), in(A::Motion, M::kMiddle, 1, 0),
        in(A::Release, M::kNoButton, 1, 0)},
       "\x1b[M!!!\x1b[MA\"!\x1b[M#\"!"},
      {"the wheel",
       off + "\x1b[?1000h\x1b[?1006h",
       {in(A::Press, M::kWheelDown, 0, 0)},
       "\x1b[<65;1;1M"},
      {"any motion",
       off + "\x1b[?1003h\x1b[?1006h",
       {in(A::Motion, M::kNoButton, 7, 1)},
       "\x1b[<35;8;2M"},
  };
  char32_t mark = U'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(programAsks(session_, c.modes, mark++));
    for (const M& m : c.events) screen().mouse(m);
    screen().press(pm::KeyEvent{KC_CHAR, 'z', 0, 0, U'z'});
    std::string got;
    EXPECT_TRUE(session_.readUntil("z", got)) << ::testing::PrintToString(got);
    EXPECT_EQ(got, c.reports + "z");
    EXPECT_EQ(activeTitle(), "Befehlszeile - anna");
  }
  // The display reports a resting mouse only while a program asks for every motion.
  EXPECT_TRUE(screen().waitUntil([] { return screen().reportsAllMotion(); }));
  ASSERT_NO_FATAL_FAILURE(programAsks(session_, off, U'Z'));
  EXPECT_TRUE(screen().waitUntil([] { return !screen().reportsAllMotion(); }));
  ASSERT_NO_FATAL_FAILURE(programAsks(session_, "\x1b[?1003h", U'Y'));
  EXPECT_TRUE(screen().waitUntil([] { return screen().reportsAllMotion(); }));
  session_.end();
  EXPECT_TRUE(eventually([&] { return !WinIsWindow(1, frame_); }));
  EXPECT_TRUE(screen().waitUntil([] { return !screen().reportsAllMotion(); }));
}

// One of two command windows ends while its program still writes: it closes, the other stays
// whole and takes keys, the window list no longer names the first.
TEST_F(CommandWindowTest, AWindowWhosePtyEndsClosesAndLeavesTheOtherWorking) {
  ASSERT_NO_FATAL_FAILURE(open("anna"));
  const HWND first = frame_;
  Session second;
  Message m;
  m.kind = Kind::SessionOpened;
  m.user = "bert";
  m.pty = second.takeMaster();
  ASSERT_TRUE(ses::desktop::send(service_.get(), m));
  ASSERT_TRUE(eventually([&] { return activeTitle() == "Befehlszeile - bert"; }));
  const HWND secondFrame = WinQueryActiveWindow(HWND_DESKTOP);
  second.write(std::string(100000, 'x'));
  second.end();
  EXPECT_TRUE(eventually([&] { return !WinIsWindow(1, secondFrame); }));
  EXPECT_TRUE(WinIsWindow(1, first));
  EXPECT_TRUE(eventually([] { return activeTitle() == "Befehlszeile - anna"; })) << activeTitle();
  screen().type("ok");
  std::string got;
  EXPECT_TRUE(session_.readUntil("ok", got)) << got;
  // The window list's title, which the status line's key hint does not end in.
  constexpr std::string_view kWindowList = " Fensterliste ";
  screen().key(VK_F12);
  ASSERT_TRUE(screen().waitForText(kWindowList));
  EXPECT_NE(screen().text().find("Befehlszeile - anna"), std::string::npos);
  EXPECT_EQ(screen().text().find("Befehlszeile - bert"), std::string::npos);
  screen().key(VK_ESC);
  ASSERT_TRUE(screen().waitWithoutText(kWindowList));
}

// The window list offers another command window only while a session runs; choosing it asks the
// service on the channel. Each window the service sends opens with the lowest free number in its
// title, cascaded from the first; the first keeps its title; a refusal is said on the status line.
TEST_F(CommandWindowTest, AnotherWindowIsAskedForInTheWindowListAndOpensNumberedAndCascaded) {
  const int on = 1;
  ASSERT_EQ(setsockopt(service_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  constexpr std::string_view kWindowList = " Fensterliste ";
  constexpr std::string_view kEntry = "Neue Befehlszeile";
  const auto listShows = [&](std::string_view text) {
    screen().key(VK_F12);
    EXPECT_TRUE(screen().waitForText(kWindowList));
    const bool shown = screen().text().find(text) != std::string::npos;
    screen().key(VK_ESC);
    EXPECT_TRUE(screen().waitWithoutText(kWindowList));
    return shown;
  };
  EXPECT_FALSE(listShows(kEntry)) << "no session, no entry";

  ASSERT_NO_FATAL_FAILURE(open("anna"));
  const HWND first = frame_;
  screen().key(VK_F12);
  ASSERT_TRUE(screen().waitForText(kEntry));
  screen().key(VK_UP);  // from the active window's line up to the last line: the entry
  screen().key(VK_ENTER);
  ASSERT_TRUE(screen().waitWithoutText(kWindowList));
  // The greeting came first, before the credentials were asked for.
  Message request;
  ASSERT_TRUE(eventually([&] {
    return ses::desktop::receiveRequest(service_.get(), request) ==
               ses::desktop::Received::Message &&
           request.kind == Kind::NewWindow;
  }));
  EXPECT_EQ(request.sender, getpid());

  Session second, third;
  const auto another = [&](Session& session) {
    Message m;
    m.kind = Kind::WindowOpened;
    m.user = "anna";
    m.pty = session.takeMaster();
    ASSERT_TRUE(ses::desktop::send(service_.get(), m));
  };
  struct Case {
    Session& session;
    const char* title;
    int step;  // cells right and rows down from the first window
  };
  const Case cases[] = {{second, "Befehlszeile 2 - anna", 1}, {third, "Befehlszeile 3 - anna", 2}};
  std::vector<HWND> frames;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(another(c.session));
    ASSERT_TRUE(eventually([&] { return activeTitle() == c.title; })) << activeTitle();
    frames.push_back(WinQueryActiveWindow(HWND_DESKTOP));
    SWP pos{};
    ASSERT_TRUE(WinQueryWindowPos(frames.back(), &pos));
    EXPECT_EQ(pos.x, c.step * 8) << c.title;
    EXPECT_EQ(pos.y, 3 * 16) << c.title;
    EXPECT_EQ(pos.cx, (80 - c.step) * 8) << c.title;
    EXPECT_EQ(pos.cy, (20 - c.step) * 16) << c.title;
    EXPECT_TRUE(eventually([&] {
      const winsize ws = c.session.size();
      return ws.ws_col == 78 - c.step && ws.ws_row == 18 - c.step;
    })) << c.title;
  }
  screen().type("drei");
  std::string got;
  EXPECT_TRUE(third.readUntil("drei", got)) << "keys go to the active window";

  // One window's end closes it alone; the next one takes its number.
  second.end();
  EXPECT_TRUE(eventually([&] { return !WinIsWindow(1, frames[0]); }));
  EXPECT_TRUE(WinIsWindow(1, first));
  EXPECT_TRUE(WinIsWindow(1, frames[1]));
  EXPECT_FALSE(listShows("Befehlszeile 2 - anna"));
  EXPECT_TRUE(listShows("Befehlszeile 3 - anna"));
  Session fourth;
  ASSERT_NO_FATAL_FAILURE(another(fourth));
  EXPECT_TRUE(eventually([&] { return activeTitle() == "Befehlszeile 2 - anna"; }));

  send(Kind::WindowRefused);
  ses::desktop::Message limit;
  limit.kind = Kind::WindowRefused;
  limit.mostWindows = 8;
  EXPECT_TRUE(statusShows("Angemeldet: anna - Neue Befehlszeile nicht möglich")) << statusLine();
  ASSERT_TRUE(ses::desktop::send(service_.get(), limit));
  EXPECT_TRUE(statusShows("Angemeldet: anna - höchstens 8 Befehlszeilen")) << statusLine();

  send(Kind::LoggedOff);
  EXPECT_TRUE(statusShows("Anmeldung erforderlich")) << statusLine();
  EXPECT_FALSE(listShows(kEntry)) << "the session is over";
}

// The person maximises the command window from its system menu or by a double click on its title,
// and restores it the same ways: it fills the desktop below the status line, the pty gets each
// size, the lines shown stay, and restoring gives back the exact place. Alt+Space is the menu's,
// and pressed twice reaches the program as it did before there was a menu.
TEST_F(CommandWindowTest, MaximisedAndRestoredFromItsSystemMenuOrTitle) {
  ASSERT_NO_FATAL_FAILURE(open("anna"));
  pm::setClickClock([] { return std::chrono::steady_clock::time_point{} + 1h; });
  session_.write("eins\r\nzwei\r\n");
  ASSERT_TRUE(screen().waitForText("zwei"));
  // The frame's top row: its title in the middle, the system menu's mark from its second cell.
  const auto topRow = [&] {
    SWP now{};
    WinQueryWindowPos(frame_, &now);
    return 24 - (now.y + now.cy) / 16;
  };
  enum class Way { DoubleClick, AltSpaceEnter, Mouse };
  // The menu opens below its mark: "Wiederherstellen" on the second row below the window's top,
  // "Maximieren" on the third, both from the fourth column.
  const auto use = [&](Way way, std::string_view entry) {
    switch (way) {
      case Way::DoubleClick:
        screen().click(40, topRow());
        screen().click(40, topRow());
        break;
      case Way::AltSpaceEnter:  // the entry that applies is the one selected
        screen().alt(' ');
        ASSERT_TRUE(screen().waitForText(entry));
        screen().key(VK_NEWLINE);
        break;
      case Way::Mouse: {
        screen().click(2, topRow());
        ASSERT_TRUE(screen().waitForText(entry));
        screen().click(5, topRow() + (entry == "Maximieren" ? 3 : 2));
        break;
      }
    }
  };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"double click on the title", Way::DoubleClick},
                        {"Alt+Space and Enter", Way::AltSpaceEnter},
                        {"the mark and a click on the entry", Way::Mouse}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(use(c.way, "Maximieren"));
    // Rows 1 to 23, the whole width: 78 by 21 cells inside the border.
    EXPECT_TRUE(frameComesTo(frame_, 0, 80 * 8, 23 * 16, true));
    EXPECT_TRUE(ptyComesTo(session_, 78, 21));
    EXPECT_TRUE(statusShows("Angemeldet: anna")) << statusLine();
    EXPECT_TRUE(screen().waitForText("eins"));
    EXPECT_TRUE(screen().waitForText("zwei"));
    EXPECT_TRUE(screen().waitWithoutText("Maximieren"));

    ASSERT_NO_FATAL_FAILURE(use(c.way, "Wiederherstellen"));
    EXPECT_TRUE(frameComesTo(frame_, 3 * 16, 80 * 8, 20 * 16, false));
    EXPECT_TRUE(ptyComesTo(session_, 78, 18));
    EXPECT_TRUE(screen().waitForText("zwei"));
  }

  // The menu opened and closed sends the program nothing; Alt+Space twice sends it Alt+Space.
  screen().alt(' ');
  ASSERT_TRUE(screen().waitForText("Maximieren"));
  screen().key(VK_ESC);
  ASSERT_TRUE(screen().waitWithoutText("Maximieren"));
  screen().alt(' ');
  screen().alt(' ');
  screen().type("q");
  std::string got;
  EXPECT_TRUE(session_.readUntil("q", got));
  EXPECT_EQ(got, "\x1b q");
  EXPECT_FALSE(screen().waitForText("Maximieren", 0ms));
  pm::setClickClock(nullptr);
}

// A maximised window fills the desktop through the terminal's resize while the pty follows, and
// goes back to the place it had, not to where a resize would have put it; once restored it
// follows the desktop as before.
TEST_F(CommandWindowTest, AMaximisedWindowFollowsTheTerminalsSizeAndGoesBackWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(open("anna"));
  // From the menu, as a person would: its keys come after the desktop's changes before them.
  const auto chooseFromMenu = [](std::string_view entry) {
    screen().alt(' ');
    ASSERT_TRUE(screen().waitForText(entry));
    screen().key(VK_NEWLINE);
    ASSERT_TRUE(screen().waitWithoutText(entry));
  };
  ASSERT_NO_FATAL_FAILURE(chooseFromMenu("Maximieren"));
  ASSERT_TRUE(eventually([&] {
    SWP now{};
    WinQueryWindowPos(frame_, &now);
    return (now.fl & SWP_MAXIMIZE) != 0;
  }));
  struct Step {
    const char* name;
    int cols, rows;
  };
  for (const Step& s :
       {Step{"grown", 100, 30}, Step{"shrunk", 70, 20}, Step{"grown again", 120, 40}}) {
    SCOPED_TRACE(s.name);
    screen().resize(s.cols, s.rows);
    EXPECT_TRUE(frameComesTo(frame_, 0, s.cols * 8, (s.rows - 1) * 16, true));
    EXPECT_TRUE(ptyComesTo(session_, s.cols - 2, s.rows - 3));
  }
  ASSERT_NO_FATAL_FAILURE(chooseFromMenu("Wiederherstellen"));
  EXPECT_TRUE(frameComesTo(frame_, 3 * 16, 80 * 8, 20 * 16, false));
  // Nothing the resizes left behind moves it any more.
  ASSERT_TRUE(pm::waitUntilQuiet(10s));
  SWP back{};
  WinQueryWindowPos(frame_, &back);
  EXPECT_EQ(back.y, 3 * 16);
  EXPECT_EQ(back.cx, 80 * 8);
  EXPECT_EQ(back.cy, 20 * 16);
  EXPECT_TRUE(ptyComesTo(session_, 78, 18));

  screen().resize(100, 30);
  EXPECT_TRUE(frameComesTo(frame_, 3 * 16, 100 * 8, 26 * 16));
}

}  // namespace

// The terminal display against a pseudo-terminal and a fake desktop: what it writes at start,
// per change, when nothing changed, on resize and at stop; what it reads from the keyboard. Each
// case runs with the bytes on the terminal itself and over a terminal link beside it (the
// terminal keeping its modes and size), as velkora-session hands velkora one.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <clocale>
#include <memory>
#include <sstream>

#include "platform/dos/async_signals.h"
#include "platform/pmwin.h"
#include "platform/term/term_display.h"
#include "tests/support/pty.h"
#include "tests/term/fake_desktop.h"

namespace {

using termtest::FakeDesktop;
using testsupport::Pty;

constexpr int kCols = 40;
constexpr std::chrono::seconds kGuard{10};
constexpr int kRows = 12;

// The SGR sequences (ESC [ ... m) of `out`, each as its list of parameters.
std::vector<std::vector<int>> sgrSequences(const std::string& out) {
  std::vector<std::vector<int>> all;
  for (std::size_t at = out.find("\x1b["); at != std::string::npos;
       at = out.find("\x1b[", at + 1)) {
    const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || out[end] != 'm') continue;
    std::vector<int> params;
    std::istringstream in(out.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(in, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
    all.push_back(params);
  }
  return all;
}

bool setsColours(const std::string& out) {
  for (const auto& params : sgrSequences(out)) {
    for (int p : params) {
      if ((p >= 30 && p <= 37) || (p >= 40 && p <= 47)) return true;
    }
  }
  return false;
}

bool setsReverse(const std::string& out) {
  for (const auto& params : sgrSequences(out)) {
    for (int p : params) {
      if (p == 7) return true;
    }
  }
  return false;
}

// `out` without its SGR sequences, so characters drawn in several styles read as one run.
std::string withoutSgr(std::string out) {
  for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at)) {
    const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
    if (end != std::string::npos && out[end] == 'm') {
      out.erase(at, end + 1 - at);
    } else {
      ++at;
    }
  }
  return out;
}

// A dialog-like window: double border, a title, a field.
void drawWindow(FakeDesktop& desktop) {
  desktop.edit([](pm::CellGrid& g) {
    g.fill({' ', pm::Style::Desktop});
    g.put(2, 1, {0xC9, pm::Style::ActiveBorder});
    for (int col = 3; col < 20; ++col) g.put(col, 1, {0xCD, pm::Style::ActiveBorder});
    g.put(20, 1, {0xBB, pm::Style::ActiveBorder});
  });
  desktop.text(5, 1, "Velkora", pm::Style::ActiveTitle);
  desktop.text(3, 3, "Name:", pm::Style::Window);
  desktop.text(10, 3, "          ", pm::Style::Field);
}

class DisplayTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    dos::blockAsyncSignals();  // SIGWINCH reaches the display through its signalfd
    std::setlocale(LC_CTYPE, "C.UTF-8");
    drawWindow(desktop_);
  }

  // Starts the display and returns what it wrote for its first picture.
  std::string start(const char* type = "xterm-256color") {
    const auto [sizes, composes] =
        desktop_.locked([&] { return std::pair(desktop_.sizes().size(), desktop_.composes()); });
    display_ = term::TermDisplay::create(desktop_, options(type));
    if (!display_) return {};
    // The window manager may not hold the display yet: no call back before invalidate().
    EXPECT_EQ(desktop_.locked([&] { return desktop_.sizes().size(); }), sizes);
    display_->invalidate();
    EXPECT_TRUE(display_->waitForPictures(1, kGuard));
    EXPECT_GT(desktop_.locked([&] { return desktop_.composes(); }), composes);
    return pty_.readWritten();
  }

  // Lets the display compose once more and returns what it wrote for it.
  std::string redraw() {
    const std::uint64_t before = display_->picturesWritten();
    display_->invalidate();
    EXPECT_TRUE(display_->waitForPictures(before + 1, kGuard));
    return pty_.readWritten();
  }

  term::TermDisplay::Options options(const char* type) {
    return {pty_.bytesSide(), pty_.bytesSide(), type, false, GetParam() ? pty_.terminal() : -1};
  }

  Pty pty_{kCols, kRows, GetParam()};
  FakeDesktop desktop_{kCols, kRows};
  std::unique_ptr<term::TermDisplay> display_;
};

TEST_P(DisplayTest, StartsFullScreenWithItsModesAndReportsItsSize) {
  const std::string out = start();
  ASSERT_TRUE(display_);
  EXPECT_EQ(desktop_.locked([&] { return desktop_.sizes(); }),
            (std::vector<std::pair<int, int>>{{kCols, kRows}}));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.composedSize(); }), std::make_pair(kCols, kRows));
  for (const char* expected :
       {"\x1b[?1049h", "\x1b[>4;2m", "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1006h", "\x1b[?2004h",
        "\x1b[?25l", "Velkora", "Name:", "\u2554\u2550\u2550"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << testing::PrintToString(expected);
  }
}

TEST_P(DisplayTest, OneChangedCellWritesOnlyThatCell) {
  start();
  desktop_.text(10, 3, "x", pm::Style::Field);
  const std::string out = redraw();
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_LE(out.size(), 32u) << testing::PrintToString(out);
  EXPECT_EQ(out.find("Name:"), std::string::npos);
}

TEST_P(DisplayTest, NothingChangedWritesNothing) {
  start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(redraw(), "");
}

TEST_P(DisplayTest, HardwareCursorFollowsTheGrid) {
  start();
  desktop_.edit([](pm::CellGrid& g) { g.cursor = {true, 11, 3}; });
  std::string out = redraw();
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos) << testing::PrintToString(out);
  EXPECT_NE(out.find("\x1b[4;12H"), std::string::npos) << testing::PrintToString(out);

  desktop_.edit([](pm::CellGrid& g) { g.cursor = {true, 12, 3}; });
  out = redraw();
  EXPECT_FALSE(out.empty());
  EXPECT_LE(out.size(), 8u) << testing::PrintToString(out);

  desktop_.edit([](pm::CellGrid& g) { g.cursor.visible = false; });
  EXPECT_NE(redraw().find("\x1b[?25l"), std::string::npos);
}

TEST_P(DisplayTest, ResizeReportsTheNewSizeAndRedrawsEverything) {
  start();
  pty_.setSize(50, 15);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(desktop_.waitFor([&] { return desktop_.sizes().size() == 2; }));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.sizes().back(); }), std::make_pair(50, 15));
  ASSERT_TRUE(desktop_.waitFor([&] { return desktop_.composedSize() == std::make_pair(50, 15); }));
  const std::string out = pty_.readUntil("Name:");
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << "clears the screen";
  EXPECT_NE(out.find("Velkora"), std::string::npos);
}

TEST_P(DisplayTest, KeysAndClicksReachTheDesktop) {
  start();
  pty_.type("a\xC3\xBC\x1b[A\x01\x1b[<0;3;2M\x1b[65;6u\xE6\x97\xA5");
  ASSERT_TRUE(desktop_.waitFor(
      [&] { return desktop_.keys().size() >= 4 && desktop_.clicks().size() == 1; }));
  const auto keys = desktop_.locked([&] { return desktop_.keys(); });
  EXPECT_EQ(keys[0], (pm::KeyEvent{KC_CHAR, 'a', 0, 0, U'a'}));
  EXPECT_EQ(keys[1], (pm::KeyEvent{KC_CHAR, 0x81, 0, 0, U'\u00fc'}));
  EXPECT_EQ(keys[2], (pm::KeyEvent{KC_VIRTUALKEY, 0, VK_UP}));
  EXPECT_EQ(keys[3], (pm::KeyEvent{KC_CHAR | KC_CTRL, 'a', 0, 0, U'a'}));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.clicks(); }),
            (std::vector<std::pair<int, int>>{{2, 1}}));
  ASSERT_TRUE(desktop_.waitFor([&] { return desktop_.keys().size() == 6; }));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.keys()[4]; }),
            (pm::KeyEvent{KC_CHAR | KC_CTRL | KC_SHIFT, 'A', 0, 0, U'A'}));
  // A character that code page 437 lacks still comes, for a command window.
  EXPECT_EQ(desktop_.locked([&] { return desktop_.keys()[5]; }),
            (pm::KeyEvent{KC_CHAR, 0, 0, 0, U'\u65e5'}));
}

// A bracketed paste reaches the desktop as text, never as keys, also the keys inside it; mouse
// reports come whole (wheel, drag), and a press of the first button is still a click.
TEST_P(DisplayTest, PastesAndMouseReachTheDesktop) {
  start();
  pty_.type("x\x1b[200~pw\x03\x1b[24~\x1b[201~\x1b[<64;2;2M\x1b[<32;3;2M\x1b[<0;4;2My");
  ASSERT_TRUE(desktop_.waitFor([&] { return desktop_.keys().size() == 2; }));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.keys()[0].unicode; }), U'x');
  EXPECT_EQ(desktop_.locked([&] { return desktop_.keys()[1].unicode; }), U'y');
  EXPECT_EQ(desktop_.locked([&] { return desktop_.pastes(); }),
            (std::vector<std::string>{"pw\x03\x1b[24~"}));
  using M = pm::MouseEvent;
  EXPECT_EQ(desktop_.locked([&] { return desktop_.mice(); }),
            (std::vector<M>{{M::Action::Press, M::kWheelUp, 0, 1, 1},
                            {M::Action::Motion, M::kLeft, 0, 2, 1},
                            {M::Action::Press, M::kLeft, 0, 3, 1}}));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.clicks(); }),
            (std::vector<std::pair<int, int>>{{3, 1}}));
}

// The terminal reports a resting mouse's motion only while the desktop asks for it, and is asked
// once per change.
TEST_P(DisplayTest, AllMotionIsAskedOnlyWhileWanted) {
  const std::string first = start();
  EXPECT_EQ(first.find("\x1b[?1003h"), std::string::npos);
  struct Step {
    bool on;
    const char* written;
  };
  for (const Step& step :
       {Step{true, "\x1b[?1003h"}, Step{true, ""}, Step{false, "\x1b[?1003l"}, Step{false, ""}}) {
    display_->reportAllMotion(step.on);
    EXPECT_EQ(redraw(), step.written);
  }
}

// A lone ESC is the Esc key once the escape timeout has passed; nothing else has to follow.
TEST_P(DisplayTest, LoneEscapeBecomesEscAfterTheTimeout) {
  start();
  pty_.type("\x1b");
  ASSERT_TRUE(desktop_.waitFor([&] { return desktop_.keys().size() == 1; }));
  EXPECT_EQ(desktop_.locked([&] { return desktop_.keys()[0]; }),
            (pm::KeyEvent{KC_VIRTUALKEY | KC_CHAR, 0x1B, VK_ESC, 0, 0x1B}));
}

TEST_P(DisplayTest, BellRingsTheTerminal) {
  start();
  display_->bell();
  EXPECT_NE(pty_.readUntil("\a").find('\a'), std::string::npos);
}

TEST_P(DisplayTest, ShutdownGivesTheTerminalBack) {
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty_.terminal(), &before), 0);
  start();
  struct termios during {};
  ::tcgetattr(pty_.terminal(), &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw while running";

  display_->shutdown();
  const std::string out = pty_.readWritten();
  for (const char* expected : {"\x1b[?1003l\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[>4m",
                               "\x1b[?25h", "\x1b[?1049l"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << testing::PrintToString(expected);
  }
  struct termios after {};
  ::tcgetattr(pty_.terminal(), &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  display_->shutdown();  // a second stop writes nothing more
  EXPECT_EQ(pty_.readWritten(), "");
}

TEST_P(DisplayTest, UnknownTerminalTypeIsRefusedAndLeftAlone) {
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty_.terminal(), &before), 0);
  EXPECT_FALSE(term::TermDisplay::create(desktop_, options("no-such-terminal-type")));
  struct termios after {};
  ::tcgetattr(pty_.terminal(), &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(pty_.readWritten(), "");
  EXPECT_EQ(desktop_.locked([&] { return desktop_.composes(); }), 0);
}

// Box lines as Unicode in a UTF-8 terminal, as the terminal's line drawing set otherwise.
TEST_P(DisplayTest, CodePageFollowsTheTerminalsEncoding) {
  std::setlocale(LC_CTYPE, "C");
  const std::string out = start();
  EXPECT_EQ(out.find("\u2554"), std::string::npos);
  EXPECT_NE(withoutSgr(out).find("\x1b(0lqq"), std::string::npos) << testing::PrintToString(out);
}

// Colours where the terminal has them; otherwise roles differ by reverse, bold and underline.
TEST_P(DisplayTest, StylesFollowTheTerminalsAbilities) {
  struct Case {
    const char* type;
    bool colour;
  };
  for (const Case& c : {Case{"xterm-256color", true}, Case{"vt100", false}}) {
    SCOPED_TRACE(c.type);
    const std::string out = start(c.type);
    ASSERT_TRUE(display_);
    EXPECT_EQ(setsColours(out), c.colour) << testing::PrintToString(out);
    if (!c.colour) {
      EXPECT_TRUE(setsReverse(out)) << "the active title stands out";
    }
    display_.reset();
    pty_.readWritten();
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, DisplayTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OverALink" : "OnTheTerminal";
                         });

}  // namespace

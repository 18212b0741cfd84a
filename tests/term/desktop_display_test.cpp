// The terminal as the window manager's display, in a process of its own: the desktop's display
// reads the terminal and takes SIGWINCH until the process ends, so it shares the process with no
// other display.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>

#include "platform/pmwin.h"
#include "platform/term/term_display.h"
#include "tests/support/pty.h"

namespace {

using testsupport::Pty;

// As the window manager's display, the terminal gives the desktop its size when it is made: the
// program's first window (the logon dialog centres itself on the desktop) sees the real size
// from WinInitialize on, before the display thread has reported anything.
TEST(TerminalAsTheDesktopsDisplay, DesktopHasTheTerminalsSizeFromWinInitializeOn) {
  // The factory is a plain function, and the desktop's display thread reads the terminal until
  // the process ends, so the terminal is never closed under it.
  static Pty& pty = *std::make_unique<Pty>(100, 30).release();
  ASSERT_TRUE(pty.ok());
  std::setlocale(LC_CTYPE, "C.UTF-8");
  pm::setDisplayFactory([](pm::DesktopView& view) -> std::unique_ptr<pm::Display> {
    return term::TermDisplay::create(view,
                                     {pty.terminal(), pty.terminal(), "xterm-256color", false});
  });
  ASSERT_NE(WinInitialize(0), NULLHANDLE);
  RECTL desktop{};
  ASSERT_TRUE(WinQueryWindowRect(HWND_DESKTOP, &desktop));
  EXPECT_EQ(desktop.xRight - desktop.xLeft, 100 * 8);
  EXPECT_EQ(desktop.yTop - desktop.yBottom, 30 * 16);
}

}  // namespace

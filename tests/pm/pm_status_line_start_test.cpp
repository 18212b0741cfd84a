// The status line set before the desktop exists (the shell may start first): the texts wait and
// the desktop's first picture shows them. A process of its own, so that no desktop exists yet.
#include <gtest/gtest.h>

#include "platform/pm/desktop.h"
#include "platform/pm/headless.h"
#include "platform/pm/shell_hooks.h"

namespace {

TEST(StatusLineStart, TextsSetBeforeTheDesktopShowInItsFirstPicture) {
  pm::setStatusLine("Anmeldung erforderlich", "Strg+Esc/F12 Fensterliste");
  ASSERT_EQ(pm::existingDesktop(), nullptr);  // setting the texts made no desktop
  const std::string text = pm::headless().text();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            " Anmeldung erforderlich" + std::string(31, ' ') + "Strg+Esc/F12 Fensterliste");
}

}  // namespace

// Every drawing role stays legible and the roles that mark where the user is stand out, with
// colours and without.
#include "platform/term/look.h"

#include <gtest/gtest.h>

namespace {

using term::Look;

TEST(Look, TextIsLegibleInColour) {
  for (int i = 0; i < term::kStyleCount; ++i) {
    const auto style = static_cast<pm::Style>(i);
    if (style == pm::Style::Shadow) continue;  // a shadow shows no text of its own
    SCOPED_TRACE(i);
    const Look look = term::lookOf(style, true);
    EXPECT_NE(look.fg, look.bg);
  }
}

// Where the focus or the selection is must be visible on a terminal without colours too.
TEST(Look, MarkedRolesStandOutWithoutColour) {
  const Look plain = term::lookOf(pm::Style::Window, false);
  for (pm::Style marked : {pm::Style::ActiveTitle, pm::Style::FocusButton, pm::Style::MenuSelected,
                           pm::Style::Field, pm::Style::Mnemonic, pm::Style::MenuMnemonic,
                           pm::Style::DefaultButton, pm::Style::StatusLine}) {
    SCOPED_TRACE(static_cast<int>(marked));
    EXPECT_NE(term::lookOf(marked, false).attributes, plain.attributes);
  }
  // The focus is not confused with the default emphasis.
  EXPECT_NE(term::lookOf(pm::Style::FocusButton, false).attributes,
            term::lookOf(pm::Style::DefaultButton, false).attributes);
}

}  // namespace

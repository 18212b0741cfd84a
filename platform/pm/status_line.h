// The status line's texts: kept for the whole process, since the desktop shell may set them
// before the desktop exists, and drawn on the top row under every window. setStatusLine
// (shell_hooks.cpp) writes them; drawDesktop draws them with the desktop lock held, taking this
// file's own lock inside it (never the other way round).
#pragma once

#include <string_view>

#include "platform/pm/display.h"

namespace pm {

// Replaces the texts (code page 437); false when they were these already.
bool storeStatusLine(std::string_view left, std::string_view right);

// Whether the status line takes the top row: it has some text.
bool statusLineShown();

// Draws the top row of `grid`: the left text from the second column, the right text ending one
// column before the right edge, shown only where it fits beside the left one. With
// `sessionEndHint` the session's end key is named first on the right, and it alone keeps its
// place where both do not fit. Leaves the grid alone while both texts are empty.
void drawStatusLine(CellGrid& grid, bool sessionEndHint);

}  // namespace pm

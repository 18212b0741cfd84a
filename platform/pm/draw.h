// Drawing the desktop into a cell grid: frames with their borders, titles and menu bars, the
// controls, open submenus and the window list, and the content of clients. Called by
// Desktop::compose and composeChanges with the lock held.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pm/display.h"
#include "platform/pm/window.h"

namespace pm {

class Desktop;

// Draws the whole desktop into `grid` and sets its cursor. Where `owners` is given (one entry
// per cell of the grid, zero), it gets for each cell the client whose content shows there.
void drawDesktop(Desktop& d, CellGrid& grid, std::vector<std::uint32_t>* owners);

// The cell of a client's content at (col, row) of the client: a blank where its picture has none.
Cell contentCell(const Content& content, int col, int row);

// Sets the grid's cursor where the focus is (draw.cpp says where that is).
void placeCursor(Desktop& d, CellGrid& grid);

}  // namespace pm

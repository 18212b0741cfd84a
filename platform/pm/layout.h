// Where windows land on the cell grid. Window positions are pixels (origin bottom-left, y up);
// cells are kCellWidth by kCellHeight pixels (display.h) and counted in terminal coordinates
// (column 0 left, row 0 top). A window spans the columns whose centre x lies in [x, x+cx) and, for
// frames, the rows whose centre y lies in [y, y+cy); a control takes the one row that holds its
// vertical centre. Used by the drawing code and by the hit tests of clicks; callers hold the
// desktop lock.
#pragma once

#include "platform/pm/display.h"
#include "platform/pm/window.h"

namespace pm {

class Desktop;

// Position of a window relative to the desktop, in pixels.
POINTL absolutePosition(Desktop& desktop, const Window& window);

// The cells a top-level frame is drawn on: its own span, grown from its bottom-left corner to
// the smallest size that shows its border and menu bar.
CellRect frameCells(Desktop& desktop, const Window& frame);
// The frame's inside, within its border.
CellRect frameInterior(Desktop& desktop, const Window& frame);
// The frame's client: its inside below the menu bar, if it has one.
CellRect clientCells(Desktop& desktop, const Window& frame);
// The one row of a control (entry field, button, static text).
CellRect controlCells(Desktop& desktop, const Window& control);
// Columns available to text in an entry field (inside its margin).
int entryTextColumns(Desktop& desktop, const Window& field);

// The frame's title with a space either side, centred in its top border row clear of the system
// menu's mark; empty where the frame shows no title.
CellRect titleCells(Desktop& desktop, const Window& frame);
// The top border row between its corners: where a double click maximises or restores.
CellRect titleBarCells(Desktop& desktop, const Window& frame);
// The system menu's mark at the left of the title row, and its open box below the mark (above the
// frame where there is no room below); empty for a frame without a system menu.
CellRect systemMenuMarkCells(Desktop& desktop, const Window& frame);
CellRect systemMenuCells(Desktop& desktop, const Window& frame);

// Width of the menu bar's entries (each shown with a space either side).
int menuBarWidth(const MENUTEMPLATE& menu);
// Cells of one menu bar entry, and of a dropped submenu.
CellRect menuBarEntryCells(Desktop& desktop, const Window& frame, int entry);
CellRect submenuCells(Desktop& desktop, const Window& frame, int entry);
// The window list's box.
CellRect windowListCells(Desktop& desktop);

}  // namespace pm

// Pixel-to-cell mapping of windows, menus and the window list (see layout.h for the rules).
#include "platform/pm/layout.h"

#include <algorithm>
#include <span>

#include "platform/pm/desktop.h"
#include "platform/pm/menu_text.h"
#include "platform/pm/system_menu.h"

namespace pm {
namespace {

int floorDiv(LONG a, LONG b) {
  // Division truncates towards zero, so a negative inexact quotient needs one less: -7 / 16 gives
  // 0 and becomes -1. firstCell negates twice around this to round up: for size 8, pixel 4 gives
  // cell 0, whose centre it is, and pixel 5 gives cell 1.
  LONG q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int>(q);
}

// The first cell whose centre lies at or after pixel `p`.
int firstCell(LONG p, int size) { return -floorDiv(-(p - size / 2), size); }

}  // namespace

POINTL absolutePosition(Desktop& desktop, const Window& window) {
  POINTL at{window.x, window.y};
  const Window* w = &window;
  // The depth limit ends the walk even if the parents form a loop. Where a parent can't be found,
  // the sum so far is returned.
  for (int depth = 0; depth < 16 && w->parent != HWND_DESKTOP; ++depth) {
    w = desktop.find(w->parent);
    if (!w) break;
    at.x += w->x;
    at.y += w->y;
  }
  return at;
}

CellRect frameCells(Desktop& desktop, const Window& frame) {
  const POINTL at = absolutePosition(desktop, frame);
  const int c0 = firstCell(at.x, kCellWidth);
  const int b0 = firstCell(at.y, kCellHeight);
  // The size is the distance between two rounded edges, not a rounded cx, so frames that share an
  // edge in pixels also meet in cells, with no gap or overlap.
  int cols = firstCell(at.x + frame.cx, kCellWidth) - c0;
  int rows = firstCell(at.y + frame.cy, kCellHeight) - b0;
  // Never smaller than what shows the border and the menu bar, grown from the bottom-left.
  const int menuRows = frame.menu ? 1 : 0;
  const int menuCols = frame.menu ? menuBarWidth(*frame.menu) : 0;
  cols = std::max(cols, 2 + menuCols);
  rows = std::max(rows, 2 + menuRows);
  // Window y counts up from the bottom and rows count down from the top. On 24 rows, b0 = 2 and
  // rows = 10 give row 12, leaving two rows free below. A height raised above therefore moves the
  // top up and keeps the bottom in place.
  return CellRect{c0, desktop.rows - b0 - rows, cols, rows};
}

CellRect frameInterior(Desktop& desktop, const Window& frame) {
  const CellRect r = frameCells(desktop, frame);
  return CellRect{r.col + 1, r.row + 1, std::max(r.cols - 2, 0), std::max(r.rows - 2, 0)};
}

CellRect clientCells(Desktop& desktop, const Window& frame) {
  CellRect r = frameInterior(desktop, frame);
  // The menu bar takes the first interior row. A frame at its minimum of three rows has one
  // interior row, so its client is left with none.
  if (frame.menu && r.rows > 0) {
    ++r.row;
    --r.rows;
  }
  return r;
}

CellRect controlCells(Desktop& desktop, const Window& control) {
  const POINTL at = absolutePosition(desktop, control);
  const int c0 = firstCell(at.x, kCellWidth);
  const int cols = firstCell(at.x + control.cx, kCellWidth) - c0;
  // The control gets the single row that holds its vertical centre, y + cy / 2, with both sides
  // doubled to stay in integers. For 16-pixel cells, y = 10 and cy = 13 give 33 / 32 = 1, the
  // second row from the bottom.
  const int fromBottom = floorDiv(2 * at.y + control.cy, 2 * kCellHeight);
  return CellRect{c0, desktop.rows - 1 - fromBottom, std::max(cols, 0), 1};
}

int entryTextColumns(Desktop& desktop, const Window& field) {
  const int cols = controlCells(desktop, field).cols;
  // The margin costs one column on each side, 10 becoming 8, but a field of one or two columns
  // keeps them all rather than ending up with none.
  return (field.style & ES_MARGIN) && cols > 2 ? cols - 2 : cols;
}

int menuBarWidth(const MENUTEMPLATE& menu) {
  int width = 0;
  for (ULONG i = 0; i < menu.cItems && menu.pItems; ++i) {
    const char* text = menu.pItems[i].pszText ? menu.pItems[i].pszText : "";
    // Each entry is its parsed label plus two cells. menuBarEntryCells must use the same sum,
    // because frameCells sizes the frame by this width: labels of 4 and 6 give 14, and the second
    // entry starts 6 columns in.
    width += static_cast<int>(parseMenuText(text).label.size()) + 2;
  }
  return width;
}

CellRect menuBarEntryCells(Desktop& desktop, const Window& frame, int entry) {
  const CellRect inside = frameInterior(desktop, frame);
  int col = inside.col;
  for (int i = 0; frame.menu && i < static_cast<int>(frame.menu->cItems); ++i) {
    const char* text = frame.menu->pItems[i].pszText ? frame.menu->pItems[i].pszText : "";
    const int width = static_cast<int>(parseMenuText(text).label.size()) + 2;
    if (i == entry) return CellRect{col, inside.row, width, 1};
    col += width;
  }
  // An entry out of range, or a frame with no menu, gives an empty rectangle.
  return CellRect{};
}

namespace {

// A box of menu items below the cell (col, row), or above `frame` where there is no room below,
// moved left where it would leave the desktop.
CellRect menuBox(Desktop& desktop, const Window& frame, int col, int row,
                 std::span<const MENUITEMDEF> items) {
  int label = 0;
  int shortcut = 0;
  for (const MENUITEMDEF& item : items) {
    const MenuText t = parseMenuText(item.pszText ? item.pszText : "");
    label = std::max(label, static_cast<int>(t.label.size()));
    shortcut = std::max(shortcut, static_cast<int>(t.shortcut.size()));
  }
  // Two border columns, a blank on each side, and two more blanks before the shortcuts if there
  // are some: label 5 and shortcut 6 make 2 + 1 + 5 + 8 + 1 = 17.
  const int cols = 2 + 1 + label + (shortcut ? 2 + shortcut : 0) + 1;
  const int rows = 2 + static_cast<int>(items.size());
  CellRect r{col, row + 1, cols, rows};
  // Five items below row 20 would span 21 to 28 on a 24-row desktop, so with the frame's top at
  // row 12 the box moves to row 5. The clamp to 0 that follows may make it cover part of the
  // frame.
  if (r.bottom() > desktop.rows) r.row = frameCells(desktop, frame).row - rows;
  r.row = std::max(r.row, 0);
  if (r.right() > desktop.cols) r.col = std::max(desktop.cols - cols, 0);
  return r;
}

}  // namespace

CellRect submenuCells(Desktop& desktop, const Window& frame, int entry) {
  if (!frame.menu || entry < 0 || entry >= static_cast<int>(frame.menu->cItems)) return {};
  const MENUITEMDEF& bar = frame.menu->pItems[entry];
  const CellRect at = menuBarEntryCells(desktop, frame, entry);
  // A null pSubmenu counts as no items whatever cSubmenu says, which leaves a box of just borders
  // and padding.
  return menuBox(desktop, frame, at.col, at.row,
                 {bar.pSubmenu, bar.pSubmenu ? static_cast<std::size_t>(bar.cSubmenu) : 0});
}

CellRect titleBarCells(Desktop& desktop, const Window& frame) {
  const CellRect r = frameCells(desktop, frame);
  return CellRect{r.col + 1, r.row, std::max(r.cols - 2, 0), 1};
}

CellRect systemMenuMarkCells(Desktop& desktop, const Window& frame) {
  constexpr int kMarkCols = 3;
  if (!hasSystemMenu(frame)) return {};
  const CellRect bar = titleBarCells(desktop, frame);
  // Too narrow a bar shows no mark; callers recognise this by cols being 0, and systemMenuCells
  // then has no box either.
  if (bar.cols < kMarkCols) return {};
  return CellRect{bar.col, bar.row, kMarkCols, 1};
}

CellRect systemMenuCells(Desktop& desktop, const Window& frame) {
  const CellRect mark = systemMenuMarkCells(desktop, frame);
  if (mark.cols == 0) return {};
  const SystemMenuItems menu = systemMenuItems(frame);
  return menuBox(desktop, frame, mark.col, mark.row, menu.view());
}

CellRect titleCells(Desktop& desktop, const Window& frame) {
  if (!(frame.frameFlags & FCF_TITLEBAR) || frame.text.empty()) return {};
  const CellRect r = frameCells(desktop, frame);
  if (r.cols <= 4) return {};
  // As far from the mark on the right as on the left, so the title stays centred.
  const CellRect mark = systemMenuMarkCells(desktop, frame);
  const int clear = mark.cols ? mark.cols + 1 : 0;
  // The title has a blank on each side and is cut to what the corners and the cleared columns
  // leave. In a 20-column frame with a mark, clear is 4 and the limit 10, so a 12-character title
  // gets 10 cells from column 5, one past the mark's neighbour.
  const int width = std::min(static_cast<int>(frame.text.size()) + 2, r.cols - 2 - 2 * clear);
  if (width < 3) return {};
  return CellRect{r.col + (r.cols - width) / 2, r.row, width, 1};
}

CellRect windowListCells(Desktop& desktop) {
  int width = 16;
  for (HWND hwnd : desktop.windowList.frames) {
    // Handles in the list whose window is gone are skipped, not measured.
    if (Window* w = desktop.find(hwnd))
      width = std::max(width, static_cast<int>(w->text.size()) + 4);
  }
  width = std::max(width, static_cast<int>(desktop.windowList.entry.text.size()) + 4);
  // An empty list still gets one row inside its border.
  const int rows = 2 + std::max(1, desktop.windowList.rows());
  const int cols = std::min(width, std::max(desktop.cols, 4));
  // Centred, but never above row 0 when the list is taller than the desktop. On 80 by 24 with
  // three rows and a longest title of 20, the box is 24 by 5 at column 28, row 9.
  return CellRect{(desktop.cols - cols) / 2, std::max((desktop.rows - rows) / 2, 0), cols, rows};
}

}  // namespace pm

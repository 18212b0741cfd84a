// The cell grid of the desktop, bottom frame first; system-modal frames, open submenus and system
// menus and the window list come last, on top. Box drawing uses code page 437: double lines for
// dialog borders, single lines for every other frame and for menus.
#include "platform/pm/draw.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "platform/pm/desktop.h"
#include "platform/pm/layout.h"
#include "platform/pm/menu.h"
#include "platform/pm/menu_text.h"
#include "platform/pm/session_end.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pm/status_line.h"
#include "platform/pm/system_menu.h"

namespace pm {
namespace {

// Glyphs for Painter::box. kSingle and kDouble fill these members by position, so reordering them
// here silently swaps corners and edges in both tables.
struct BoxChars {
  std::uint8_t topLeft, topRight, bottomLeft, bottomRight, horizontal, vertical;
};
constexpr BoxChars kSingle{0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
constexpr BoxChars kDouble{0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};

// Drawing calls go through put(), which tests the clip here and then the grid's own bounds in
// CellGrid::put, so callers may pass rectangles that stick out on any side. It keeps a reference
// to the grid and must not outlive it.
class Painter {
 public:
  Painter(CellGrid& grid, CellRect clip) : grid_(grid), clip_(clip) {}

  void put(int col, int row, std::uint8_t ch, Style style) {
    // The cell is built anew, so text, width, colours and combining marks fall back to their
    // defaults; nothing of a terminal cell below shows through a menu or frame drawn over it.
    if (clip_.contains(col, row)) grid_.put(col, row, Cell{ch, style});
  }
  void fill(const CellRect& r, Style style) {
    for (int row = r.row; row < r.bottom(); ++row) {
      for (int col = r.col; col < r.right(); ++col) put(col, row, ' ', style);
    }
  }
  // Text from `col`, at most `width` cells.
  void text(int col, int row, std::string_view s, int width, Style style) {
    // A zero or negative width draws nothing, which lets callers pass values such as `cols - 2`
    // unchecked.
    for (int i = 0; i < width && i < static_cast<int>(s.size()); ++i) {
      put(col + i, row, static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]), style);
    }
  }
  void box(const CellRect& r, const BoxChars& b, Style style) {
    // Below 2 by 2 cells the corners would fall on each other, so no border is drawn at all.
    if (r.cols < 2 || r.rows < 2) return;
    const int right = r.right() - 1;
    const int bottom = r.bottom() - 1;
    for (int col = r.col + 1; col < right; ++col) {
      put(col, r.row, b.horizontal, style);
      put(col, bottom, b.horizontal, style);
    }
    for (int row = r.row + 1; row < bottom; ++row) {
      put(r.col, row, b.vertical, style);
      put(right, row, b.vertical, style);
    }
    put(r.col, r.row, b.topLeft, style);
    put(right, r.row, b.topRight, style);
    put(r.col, bottom, b.bottomLeft, style);
    put(right, bottom, b.bottomRight, style);
  }

 private:
  CellGrid& grid_;
  CellRect clip_;
};

// A label with its mnemonic, centred or from the left.
void drawLabel(Painter& p, int col, int row, const MenuText& t, int width, Style style,
               Style mnemonic) {
  p.text(col, row, t.label, width, style);
  // The whole label is drawn first and this one cell is then written again in the other style. A
  // negative index means no mnemonic; one past `width` is skipped, or a lone letter would appear
  // beyond the cut label.
  if (t.mnemonic >= 0 && t.mnemonic < width) {
    p.put(col + t.mnemonic, row,
          static_cast<std::uint8_t>(t.label[static_cast<std::size_t>(t.mnemonic)]), mnemonic);
  }
}

// The part of an entry field's text that is shown: its first column and character.
struct EntryView {
  int first = 0;   // column of the first text cell
  int width = 0;   // text cells
  int scroll = 0;  // first character shown
};

// Shared by drawEntryField and focusCell, so that the cursor lands on the character it belongs to.
// The adjusted scroll is only returned, not stored in the window. `w.entry` must be set.
EntryView entryView(Desktop& d, const Window& w, const CellRect& r) {
  const EntryText& e = *w.entry;
  const bool margin = (w.style & ES_MARGIN) && r.cols > 2;
  EntryView v{r.col + (margin ? 1 : 0), entryTextColumns(d, w), std::clamp(e.scroll, 0, e.length)};
  // Moves the view just far enough to show the cursor. With width 10, scroll 0 and cursor 10,
  // scroll becomes 1 and the cursor takes the last text cell. With width 0 this line overshoots to
  // cursor + 1 and the next one pulls it back.
  if (e.cursor - v.scroll >= v.width) v.scroll = e.cursor - v.width + 1;
  if (e.cursor < v.scroll) v.scroll = e.cursor;
  return v;
}

void drawEntryField(Desktop& d, Painter& p, const Window& w, const CellRect& r) {
  const EntryText& e = *w.entry;
  p.fill(r, Style::Field);
  // Must stay the same condition as `margin` in entryView, which moves the text one column right
  // to make room for the bracket.
  if ((w.style & ES_MARGIN) && r.cols > 2) {
    p.put(r.col, r.row, '[', Style::Field);
    p.put(r.right() - 1, r.row, ']', Style::Field);
  }
  const EntryView v = entryView(d, w, r);
  const bool masked = w.style & ES_UNREADABLE;
  // Ends at `e.length`, not at a terminator; cells after the text keep the blanks from the fill. A
  // masked field puts one asterisk per character into the grid, so the real characters do not
  // reach the display but their number does.
  for (int i = 0; i < v.width && v.scroll + i < e.length; ++i) {
    const auto ch = static_cast<std::uint8_t>(e.chars[static_cast<std::size_t>(v.scroll + i)]);
    p.put(v.first + i, r.row, masked ? '*' : ch, Style::Field);
  }
}

// A button's label is centred in its cells.
int buttonLabelColumn(const CellRect& r, const MenuText& t) {
  // An odd remainder goes to the right: 5 characters in 10 cells start at offset 2. A label wider
  // than the button would give a negative offset, so it starts at the left edge and is cut on the
  // right. focusCell uses the same column.
  return r.col + std::max((r.cols - static_cast<int>(t.label.size())) / 2, 0);
}

void drawButton(Painter& p, const Window& w, const CellRect& r, bool focused) {
  // Focus wins over default emphasis when a button has both.
  const Style style = focused                  ? Style::FocusButton
                      : (w.style & BS_DEFAULT) ? Style::DefaultButton
                                               : Style::Button;
  p.fill(r, style);
  const MenuText t = parseMenuText(w.text);
  const int len = static_cast<int>(t.label.size());
  // The 4 extra cells are a bracket and a blank on each side: "OK" in 6 cells becomes `< OK >`. In
  // 5 cells the brackets are left out and the label alone is centred.
  if (r.cols >= len + 4) {
    p.put(r.col, r.row, '<', style);
    p.put(r.right() - 1, r.row, '>', style);
  }
  drawLabel(p, buttonLabelColumn(r, t), r.row, t, std::min(len, r.cols), style, Style::Mnemonic);
}

// The length is cut to the control first, so the offsets cannot be negative and an overlong text
// starts at the left edge in every alignment. Four characters in 10 cells start at offset 6 with
// DT_RIGHT and 3 with DT_CENTER; DT_RIGHT wins if both are set.
int staticTextColumn(const Window& w, const CellRect& r) {
  const int len = std::min(static_cast<int>(w.text.size()), r.cols);
  if (w.style & DT_RIGHT) return r.right() - len;
  if (w.style & DT_CENTER) return r.col + (r.cols - len) / 2;
  return r.col;
}

// Draws one row and fills nothing: drawFrame has already painted the interior in the same style.
void drawStatic(Painter& p, const Window& w, const CellRect& r) {
  const int len = std::min(static_cast<int>(w.text.size()), r.cols);
  p.text(staticTextColumn(w, r), r.row, w.text, len, Style::Window);
}

// `f.menu` must be set; drawFrame checks it. The bar takes the first interior row, and the
// full-width fill covers the cells that no entry reaches.
void drawMenuBar(Desktop& d, Painter& p, const Window& f) {
  const CellRect inside = frameInterior(d, f);
  p.fill(CellRect{inside.col, inside.row, inside.cols, 1}, Style::Menu);
  const MenuState& m = f.menuState;
  for (int i = 0; i < static_cast<int>(f.menu->cItems); ++i) {
    const CellRect at = menuBarEntryCells(d, f, i);
    const bool selected = m.open && m.bar == i;
    const Style style = selected ? Style::MenuSelected : Style::Menu;
    p.fill(at, style);
    const MENUITEMDEF& item = f.menu->pItems[i];
    const MenuText t = parseMenuText(item.pszText ? item.pszText : "");
    // One blank cell stays free on each side of the label. On the selected entry the mnemonic gets
    // the entry's own style, so the highlight is unbroken.
    drawLabel(p, at.col + 1, at.row, t, at.cols - 2, selectable(item) ? style : Style::MenuDisabled,
              selected ? style : Style::MenuMnemonic);
  }
}

// A box of menu items with `selected` (an index, or -1) emphasised.
void drawMenuBox(CellGrid& grid, const CellRect& r, std::span<const MENUITEMDEF> items,
                 int selected) {
  Painter p(grid, CellRect{0, 0, grid.cols(), grid.rows()});
  p.fill(r, Style::Menu);
  p.box(r, kSingle, Style::Menu);
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const MENUITEMDEF& item = items[static_cast<std::size_t>(i)];
    // Item i lies i + 1 rows below the top border. focusCell repeats this sum for submenus and
    // system menus, so a change to the layout has to be made there too.
    const int row = r.row + 1 + i;
    // The line runs over both side borders, whose cells are replaced by tee pieces that join it to
    // the box. Skipping the rest means a separator is not highlighted even if `selected` points at
    // it.
    if (item.afStyle & MIS_SEPARATOR) {
      p.put(r.col, row, 0xC3, Style::Menu);
      for (int col = r.col + 1; col < r.right() - 1; ++col)
        p.put(col, row, 0xC4, Style::MenuDisabled);
      p.put(r.right() - 1, row, 0xB4, Style::Menu);
      continue;
    }
    const bool chosen = i == selected;
    // Being disabled outranks being selected, so the highlight does not show on an item that
    // cannot be chosen.
    const Style style = !selectable(item) ? Style::MenuDisabled
                        : chosen          ? Style::MenuSelected
                                          : Style::Menu;
    const CellRect line{r.col + 1, row, r.cols - 2, 1};
    p.fill(line, style);
    const MenuText t = parseMenuText(item.pszText ? item.pszText : "");
    drawLabel(p, line.col + 1, row, t, line.cols - 2, style,
              chosen || !selectable(item) ? style : Style::MenuMnemonic);
    const int len = static_cast<int>(t.shortcut.size());
    // Right-aligned with one blank before the border: in a box 20 wide at column 0, "F10" takes
    // columns 15 to 17. It is drawn after the label and overwrites it where the two meet.
    p.text(line.right() - 1 - len, row, t.shortcut, len, style);
  }
}

// Needs `f.menu` and a valid `m.bar`. A bar entry without a submenu array yields an empty list, so
// only the box is drawn.
void drawSubmenu(Desktop& d, CellGrid& grid, const Window& f) {
  const MenuState& m = f.menuState;
  const MENUITEMDEF& bar = f.menu->pItems[m.bar];
  drawMenuBox(grid, submenuCells(d, f, m.bar),
              {bar.pSubmenu, bar.pSubmenu ? static_cast<std::size_t>(bar.cSubmenu) : 0}, m.item);
}

void drawSystemMenu(Desktop& d, CellGrid& grid, const Window& f) {
  const SystemMenuItems menu = systemMenuItems(f);
  drawMenuBox(grid, systemMenuCells(d, f), menu.view(), f.systemMenu.item);
}

// A client's content fills the client and nothing beyond it, clipped by the grid's edges.
void drawContent(CellGrid& grid, const Content& content, const CellRect& r) {
  // Runs over the client's cells, not the content's: smaller content is padded with blanks by
  // contentCell, larger content is cut. It bypasses Painter because Painter::put carries only a
  // character and a style and would lose Unicode text and colours.
  for (int row = 0; row < r.rows; ++row) {
    for (int col = 0; col < r.cols; ++col)
      grid.put(r.col + col, r.row + row, contentCell(content, col, row));
  }
}

// Cells of the grid within `r` now show `owner`'s content (0: nobody's).
void own(std::vector<std::uint32_t>& owners, const CellGrid& grid, const CellRect& r,
         std::uint32_t owner) {
  // Clamping is needed because the vector is indexed directly, unlike the grid's clipped put(). A
  // rectangle at column -3 with 10 columns marks columns 0 to 6. The vector must already hold one
  // entry per grid cell, row by row.
  const int right = std::min(r.right(), grid.cols());
  const int bottom = std::min(r.bottom(), grid.rows());
  for (int row = std::max(r.row, 0); row < bottom; ++row) {
    for (int col = std::max(r.col, 0); col < right; ++col) {
      owners[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.cols()) +
             static_cast<std::size_t>(col)] = owner;
    }
  }
}

// Later steps paint over earlier ones: interior, border, title, system menu mark, menu bar, client
// content, then controls. Changing the order changes what stays visible where they overlap.
void drawFrame(Desktop& d, CellGrid& grid, const Window& f) {
  const bool active = d.active == f.hwnd;
  const CellRect r = frameCells(d, f);
  Painter p(grid, CellRect{0, 0, grid.cols(), grid.rows()});
  p.fill(r, Style::Window);
  p.box(r, (f.style & FS_DLGBORDER) ? kDouble : kSingle,
        active ? Style::ActiveBorder : Style::Border);
  const Style titleStyle = active ? Style::ActiveTitle : Style::Title;
  if (const CellRect t = titleCells(d, f); t.cols > 0) {
    p.put(t.col, t.row, ' ', titleStyle);
    p.text(t.col + 1, t.row, f.text, t.cols - 2, titleStyle);
    p.put(t.right() - 1, t.row, ' ', titleStyle);
  }
  if (const CellRect mark = systemMenuMarkCells(d, f); mark.cols > 0) {
    const Style style = f.systemMenu.open ? Style::MenuSelected : titleStyle;
    p.put(mark.col, mark.row, '[', style);
    p.put(mark.col + 1, mark.row, 0xF0, style);  // the code page's three bars
    p.put(mark.col + 2, mark.row, ']', style);
  }
  if (f.menu) drawMenuBar(d, p, f);
  if (const Window* client = d.find(f.client); client && client->content && client->visible()) {
    drawContent(grid, *client->content, clientCells(d, f));
  }
  // Controls get their own painter, clipped to the interior, so one placed too far out or made too
  // large cannot overwrite the frame's border.
  Painter inside(grid, frameInterior(d, f));
  for (HWND child : f.children) {
    const Window* c = d.find(child);
    if (!c || !c->visible() || c->kind == WindowKind::Client) continue;
    const CellRect cr = controlCells(d, *c);
    // The focus handle alone is not enough: a button shows the focus only while its frame is the
    // active one.
    const bool focused = active && d.focus == child;
    switch (c->kind) {
      case WindowKind::EntryField:
        drawEntryField(d, inside, *c, cr);
        break;
      case WindowKind::Button:
        drawButton(inside, *c, cr, focused);
        break;
      case WindowKind::Static:
        drawStatic(inside, *c, cr);
        break;
      default:
        break;
    }
  }
}

void drawWindowList(Desktop& d, CellGrid& grid) {
  const CellRect r = windowListCells(d);
  Painter p(grid, CellRect{0, 0, grid.cols(), grid.rows()});
  p.fill(r, Style::Menu);
  p.box(r, kDouble, Style::ActiveBorder);
  constexpr std::string_view kTitle = " Fensterliste ";
  const int width = std::min(static_cast<int>(kTitle.size()), r.cols - 2);
  p.text(r.col + (r.cols - width) / 2, r.row, kTitle, width, Style::ActiveTitle);
  const auto& frames = d.windowList.frames;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    // A handle that no longer resolves leaves a blank highlighted or plain row, so the rows below
    // keep matching their index in `frames`.
    const Window* w = d.find(frames[static_cast<std::size_t>(i)]);
    const Style style = i == d.windowList.selected ? Style::MenuSelected : Style::Menu;
    const CellRect line{r.col + 1, r.row + 1 + i, r.cols - 2, 1};
    p.fill(line, style);
    if (w) p.text(line.col + 1, line.row, w->text, line.cols - 2, style);
  }
  // The optional extra entry follows the last frame and has the index `frames.size()`: after three
  // frames it is index 3, in the fourth row below the border.
  if (const std::string& entry = d.windowList.entry.text; !entry.empty()) {
    const int i = static_cast<int>(frames.size());
    const Style style = i == d.windowList.selected ? Style::MenuSelected : Style::Menu;
    const CellRect line{r.col + 1, r.row + 1 + i, r.cols - 2, 1};
    p.fill(line, style);
    p.text(line.col + 1, line.row, entry, line.cols - 2, style);
  }
}

// Where the focus is, for a screen reader or braille display that follows the terminal's
// cursor: the insertion point of an entry field, the start of a label everywhere else. The
// window list and an open menu hold the keyboard, so they hold the cursor too.
std::optional<std::pair<int, int>> focusCell(Desktop& d) {
  if (d.windowList.open) {
    const CellRect r = windowListCells(d);
    return std::pair{r.col + 2, r.row + 1 + d.windowList.selected};
  }
  // The checks from here on run in order of who holds the keyboard, and the first match returns.
  // The position may lie off the grid; placeCursor tests that.
  Window* f = d.find(d.active);
  if (!f || !f->visible()) return std::nullopt;
  const MenuState& m = f->menuState;
  if (f->systemMenu.open) {
    const CellRect r = systemMenuCells(d, *f);
    // With no item selected the cursor rests on the menu's top border, whereas a dropped submenu
    // without a selection hides it.
    if (f->systemMenu.item < 0) return std::pair{r.col + 1, r.row};
    return std::pair{r.col + 2, r.row + 1 + f->systemMenu.item};
  }
  // An open menu bar takes the cursor away from the client's content, so that case falls through
  // to the menu branch below.
  if (Window* client = d.find(f->client); client && client->content && !m.open) {
    // A terminal's cursor is the program's in it: where it says, or nowhere.
    const CellRect r = clientCells(d, *f);
    const auto& at = client->content->cursor;
    // A position outside the client hides the cursor instead of being clamped to an edge, where it
    // would mark the wrong cell.
    if (!at || at->first < 0 || at->second < 0 || at->first >= r.cols || at->second >= r.rows) {
      return std::nullopt;
    }
    return std::pair{r.col + at->first, r.row + at->second};
  }
  if (f->menu && m.open) {
    if (m.dropped) {
      if (m.item < 0) return std::nullopt;
      const CellRect r = submenuCells(d, *f, m.bar);
      return std::pair{r.col + 2, r.row + 1 + m.item};
    }
    const CellRect r = menuBarEntryCells(d, *f, m.bar);
    return std::pair{r.col + 1, r.row};
  }
  // The focus may be the frame itself or belong to another frame; both cases go on to the fallback
  // places below.
  if (Window* c = d.find(d.focus); c && c != f && c->visible() && d.frameOf(c->hwnd) == f) {
    const CellRect r = controlCells(d, *c);
    switch (c->kind) {
      case WindowKind::EntryField: {
        const EntryView v = entryView(d, *c, r);
        // With the text starting at column 5, scroll 1 and cursor 10, this gives column 14, the
        // last cell of a 10-cell field.
        return std::pair{v.first + c->entry->cursor - v.scroll, r.row};
      }
      case WindowKind::Button:
        return std::pair{buttonLabelColumn(r, parseMenuText(c->text)), r.row};
      case WindowKind::Static:
        return std::pair{staticTextColumn(*c, r), r.row};
      default:
        break;  // a client window: the frame's own place below
    }
  }
  // The frame itself or its client: its menu bar, else its title, else its first inside cell.
  const CellRect inside = frameInterior(d, *f);
  if (f->menu) return std::pair{menuBarEntryCells(d, *f, 0).col + 1, inside.row};
  if (const CellRect t = titleCells(d, *f); t.cols > 0) return std::pair{t.col + 1, t.row};
  return std::pair{inside.col, inside.row};
}

}  // namespace

// Cells the content does not cover come out as blanks in the terminal's default colours.
Cell contentCell(const Content& content, int col, int row) {
  if (content.cells.contains(col, row)) return content.cells.at(col, row);
  return Cell{' ', Style::Terminal};
}

// Changes only the cursor, working from the model and not from the drawn cells. It is cleared
// first, so an earlier position does not survive when focusCell finds none or one off the grid.
void placeCursor(Desktop& d, CellGrid& grid) {
  grid.cursor = Cursor{};
  if (const auto cell = focusCell(d); cell && grid.contains(cell->first, cell->second)) {
    grid.cursor = Cursor{true, cell->first, cell->second};
  }
}

// `owners` may be null. Otherwise it needs one entry per grid cell, preset by the caller: only
// cells under windows and menus are written, so those of the bare desktop keep what they held.
void drawDesktop(Desktop& d, CellGrid& grid, std::vector<std::uint32_t>* owners) {
  grid.fill(Cell{' ', Style::Desktop});
  grid.cursor = Cursor{};
  drawStatusLine(grid, sessionEndKey() && d.systemModalShown());
  // Two passes over the z-order keep the relative order within each group but move system-modal
  // frames to the end: A, M, B with M system-modal is drawn as A, B, M.
  std::vector<const Window*> order;
  for (HWND hwnd : d.zorder) {
    const Window* w = d.find(hwnd);
    if (w && w->visible() && !w->sysModal()) order.push_back(w);
  }
  for (HWND hwnd : d.zorder) {
    const Window* w = d.find(hwnd);
    if (w && w->visible() && w->sysModal()) order.push_back(w);
  }
  for (const Window* w : order) {
    drawFrame(d, grid, *w);
    if (!owners) continue;
    // The whole frame is cleared to 0 before its client claims its part; the other way round the
    // claim would be lost. This also takes covered cells away from clients of frames further down.
    own(*owners, grid, frameCells(d, *w), 0);
    if (const Window* client = d.find(w->client); client && client->content && client->visible())
      own(*owners, grid, clientCells(d, *w), client->hwnd);
  }
  // Menus wait until every frame is drawn, or a frame higher in the order would cover the open
  // menu of a lower one.
  for (const Window* w : order) {
    if (w->menu && w->menuState.open && w->menuState.dropped) {
      drawSubmenu(d, grid, *w);
      if (owners) own(*owners, grid, submenuCells(d, *w, w->menuState.bar), 0);
    }
    if (w->systemMenu.open && hasSystemMenu(*w)) {
      drawSystemMenu(d, grid, *w);
      if (owners) own(*owners, grid, systemMenuCells(d, *w), 0);
    }
  }
  if (d.windowList.open) {
    drawWindowList(d, grid);
    if (owners) own(*owners, grid, windowListCells(d), 0);
  }
  placeCursor(d, grid);
}

}  // namespace pm

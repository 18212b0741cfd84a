// The seam between the window manager and whatever shows its desktop.
//
// The window manager draws the whole desktop into a CellGrid of code page 437 characters
// (terminal coordinates: column 0 at the left, row 0 at the top). A Display shows that grid and
// feeds keys, clicks and size changes back. Layers talk one way: the window manager changes its
// model, then calls Display::invalidate(); the display later brings its picture up to date with
// DesktopView::composeChanges() on its own thread (only the changed cells of a client's content,
// or the whole desktop after any other change) and writes only what changed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace pm {

// The pixels of one cell: the program places windows in pixels, the grid holds cells.
inline constexpr int kCellWidth = 8;
inline constexpr int kCellHeight = 16;

// How a cell is drawn; a display maps these roles to its colours or attributes.
enum class Style : std::uint8_t {
  Desktop,        // background between windows
  Window,         // frame interior, static text
  Border,         // frame border of an inactive frame
  ActiveBorder,   // frame border (and title) of the active frame
  Title,          // title text of an inactive frame
  ActiveTitle,    // title text of the active frame
  Field,          // entry field
  Button,         // push button
  DefaultButton,  // push button with default emphasis
  FocusButton,    // push button that has the focus
  Mnemonic,       // the marked letter of a button or menu item
  Menu,           // menu bar and submenu
  MenuSelected,   // selected menu item
  MenuMnemonic,   // marked letter in a menu
  MenuDisabled,   // separator or disabled item
  Shadow,         // shadow of a raised window
  StatusLine,     // the desktop shell's status line on the top row
  Terminal,       // a command window's cell: its own colours and attributes
};

// A colour a program in a command window chose for a cell.
struct Colour {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;  // Default: the terminal's own foreground or background
  std::uint8_t index = 0;     // Indexed: 0-15 the 16 colours (8-15 bright), 16-255 xterm's 256
  std::uint8_t red = 0, green = 0, blue = 0;  // Rgb
  bool operator==(const Colour&) const = default;

  static constexpr Colour indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, 0, r, g, b};
  }
};

// Attribute bits of a cell with explicit colours. kUnderline marks every underline; a double or
// curly one sets its own bit beside it, so a display without those shows a single line.
enum CellAttribute : std::uint8_t {
  kBold = 1,
  kUnderline = 2,
  kReverse = 4,
  kItalic = 8,
  kStrike = 16,
  kBlink = 32,
  kUnderlineDouble = 64,
  kUnderlineCurly = 128,
};

// The window manager's own cells hold a code page 437 character and a drawing role. A command
// window's cells (Style::Terminal) hold a Unicode character, its width and explicit colours and
// attributes instead; the display shows them as well as the terminal allows.
struct Cell {
  std::uint8_t ch = ' ';  // code page 437; unused when `text` is set
  Style style = Style::Desktop;
  char32_t text = 0;       // a Unicode character in place of ch, 0 for none
  std::uint8_t width = 1;  // 2: a wide character covering the next cell too, which has width 0
  std::uint8_t attrs = 0;  // CellAttribute bits, with Style::Terminal
  Colour fg{};             // with Style::Terminal
  Colour bg{};
  // Combining marks shown after `text` (e + U+0301 is é), zero-terminated when fewer.
  std::array<char32_t, 4> combining{};
  bool operator==(const Cell&) const = default;
};

// Cells of a grid: columns [col, col+cols) of rows [row, row+rows).
struct CellRect {
  int col = 0;
  int row = 0;  // top row
  int cols = 0;
  int rows = 0;
  bool contains(int c, int r) const {
    return c >= col && c < col + cols && r >= row && r < row + rows;
  }
  int right() const { return col + cols; }   // one past
  int bottom() const { return row + rows; }  // one past
  bool operator==(const CellRect&) const = default;
};

struct Cursor {
  bool visible = false;
  int col = 0;
  int row = 0;
  bool operator==(const Cursor&) const = default;
};

class CellGrid {
 public:
  CellGrid() = default;
  CellGrid(int cols, int rows) { resize(cols, rows); }

  void resize(int cols, int rows) {
    cols_ = cols < 0 ? 0 : cols;
    rows_ = rows < 0 ? 0 : rows;
    cells_.assign(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_), Cell{});
    cursor = Cursor{};
  }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool contains(int col, int row) const {
    return col >= 0 && row >= 0 && col < cols_ && row < rows_;
  }
  Cell& at(int col, int row) { return cells_[index(col, row)]; }
  const Cell& at(int col, int row) const { return cells_[index(col, row)]; }
  // Writes a cell if it lies on the grid; drawing code clips through this.
  void put(int col, int row, Cell cell) {
    if (contains(col, row)) at(col, row) = cell;
  }
  void fill(Cell cell) { cells_.assign(cells_.size(), cell); }
  bool operator==(const CellGrid&) const = default;

  Cursor cursor;

 private:
  std::size_t index(int col, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
           static_cast<std::size_t>(col);
  }
  int cols_ = 0;
  int rows_ = 0;
  std::vector<Cell> cells_;
};

// One keystroke as the window manager's WM_CHAR carries it: KC_* flags, a code page 437
// character (with KC_CHAR) and a virtual key (with KC_VIRTUALKEY). Ctrl+letter comes as the
// letter with KC_CTRL, not as a control code.
// Keys the window manager acts on come as virtual keys: Enter VK_NEWLINE, Tab VK_TAB (Shift+Tab
// VK_BACKTAB or VK_TAB with KC_SHIFT), Esc VK_ESC, Space VK_SPACE with ch ' ' and KC_CHAR,
// Backspace, Delete, arrows, Home, End, F10. Ctrl+Esc and F12 open the window list.
struct KeyEvent {
  std::uint16_t flags = 0;
  std::uint16_t ch = 0;
  std::uint16_t vk = 0;
  std::uint16_t spare = 0;  // no padding bytes: a key is wiped and searched for byte by byte
  // The character as typed, in Unicode (0 where none); a command window passes it on as it is,
  // since code page 437 cannot hold every character a keyboard sends.
  char32_t unicode = 0;
  bool operator==(const KeyEvent&) const = default;
};

// A mouse report from the terminal, in terminal cells (column 0 at the left, row 0 at the top).
// A wheel turn is a press of its button with no release; a drag is Motion with the button held.
struct MouseEvent {
  enum class Action : std::uint8_t { Press, Release, Motion };
  enum Button : std::uint8_t { kNoButton, kLeft, kMiddle, kRight, kWheelUp, kWheelDown };
  Action action = Action::Press;
  std::uint8_t button = kNoButton;  // Button; kNoButton for a release the terminal did not name
  std::uint16_t flags = 0;          // KC_SHIFT, KC_ALT, KC_CTRL held
  int col = 0;
  int row = 0;
  bool operator==(const MouseEvent&) const = default;
};

// A display's picture of the desktop, kept between two composeChanges() calls: the grid, what
// the last call changed in it, and what the window manager needs to bring it up to date.
struct DesktopPicture {
  CellGrid grid;  // has the display's size, set by the display before each call
  // The cells the last call may have changed (the cursor aside); the whole grid where `whole`.
  std::vector<CellRect> damaged;
  bool whole = true;

  // The window manager's own: the last change it showed, and per cell the client window whose
  // content shows there (0 for none), as of the last whole picture.
  std::uint64_t serial = 0;
  std::vector<std::uint32_t> owners;
};

// What a display may ask of the window manager. Every call is safe from any thread.
class DesktopView {
 public:
  virtual ~DesktopView() = default;
  // Draws the whole desktop into `grid`, which has the display's size, and sets its cursor.
  virtual void compose(CellGrid& grid) = 0;
  // Brings `picture` up to date: where only the content of clients changed since the last call,
  // just their changed cells are written (and listed in `damaged`); after any other change, or
  // when the grid's size changed, the whole desktop is drawn again.
  virtual void composeChanges(DesktopPicture& picture) = 0;
  virtual void keyPressed(const KeyEvent& key) = 0;
  // A click of the first mouse button on a cell.
  virtual void mouseClicked(int col, int row) = 0;
  // Every mouse report; where the view takes no more than clicks, a press of the first button is
  // one.
  virtual void mouseEvent(const MouseEvent& m) {
    if (m.action == MouseEvent::Action::Press && m.button == MouseEvent::kLeft)
      mouseClicked(m.col, m.row);
  }
  // Text the person pasted into the terminal (bracketed paste), as the terminal sent it: never
  // keys. The caller wipes `text` after the call, since it may be a password; a view that keeps
  // it wipes its own copy once it is delivered. Dropped where the view has no use for it.
  virtual void pasted(std::string_view /*text*/) {}
  // The display now measures `cols` by `rows` cells; the desktop follows.
  virtual void resized(int cols, int rows) = 0;
};

// What the window manager asks of a display.
class Display {
 public:
  virtual ~Display() = default;
  // Something on the desktop changed. Cheap, never blocks, callable from any thread and with the
  // window manager's lock held: the display redraws later, on its own thread.
  virtual void invalidate() noexcept = 0;
  // The terminal's bell, for tones without an audio device.
  virtual void bell() noexcept {}
  // A message was handled, which may have changed the model without anything to redraw. A display
  // that waits for conditions on the desktop looks again; others ignore it. Any thread.
  virtual void activity() noexcept {}
  // The size in cells that the display measured when it was made, {0, 0} where it has none. The
  // desktop starts at it, so the program's first windows are placed on the real screen and not
  // on a default that the display's first size report corrects only later.
  virtual std::pair<int, int> sizeAtStart() const noexcept { return {0, 0}; }
  // The person ended the session with its end key (session_end.h): a display that owns the
  // process ends it as SIGTERM does, with the exit status that says so; others take note. Any
  // thread, also with the window manager's lock held; it returns, the end comes on the display's
  // own thread.
  virtual void endSession() noexcept {}
  // Whether a program on the desktop wants mouse motion with no button held as well as drags: a
  // terminal display asks its terminal for that only while it is so, since every move of a
  // resting mouse then costs a report. Any thread, also with the window manager's lock held.
  virtual void reportAllMotion(bool /*on*/) noexcept {}
};

}  // namespace pm

#include <memory>

namespace pm {

// Chooses the display of a process. An executable that wants the terminal links an object whose
// static initialiser calls setDisplayFactory; without one the desktop uses the headless display.
// The factory runs at the first WinInitialize, on that thread, before any other thread of the
// program exists; the display it returns reports its size through view.resized() before the
// first compose.
using DisplayFactory = std::unique_ptr<Display> (*)(DesktopView& view);
void setDisplayFactory(DisplayFactory factory);

// Rings the bell of the current display (the terminal's, or nothing when headless).
void ringBell() noexcept;

}  // namespace pm

// The terminal inside a command window: libvterm's state layer parses what programs write and
// keeps the terminal's state; the cells it reports land in a ScreenStore of our own (a ring of
// lines with the scrollback behind it). Bytes the session's programs wrote go in through feed();
// cells, the cursor, the bell and exact damage come out; keys, mouse events and pastes go in and,
// like the answers the emulator gives to a program's queries (device attributes, cursor
// position), come out as bytes to write to the pty through takeOutput().
//
// Coordinates are the terminal's own: row 0 at the top, column 0 at the left. Lines of the view
// (scrollback and screen together) are numbered from the terminal's first line on: a line keeps
// its number while output scrolls it into the scrollback and older lines leave it, so a place in
// the text (a selection, a view scrolled back) stays on its text. firstLine() is the oldest line
// kept, screenTop() the screen's top row. Cells keep what libvterm reports (a Unicode character
// with up to 4 combining marks, its width, attributes, indexed or RGB colours); mapping them to
// what the real terminal can show is the display's job. takeDamage() names the cells that changed
// since it was last called (rows that moved count whole), so a redraw touches nothing else.
//
// Owned by the desktop shell's thread of one session; not safe to share between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/cell.h"
#include "platform/shell/char_width.h"
#include "platform/shell/screen_store.h"
#include "platform/shell/scrollback.h"
#include "platform/shell/vterm_guard.h"
#include "platform/util/wiped_bytes.h"

struct VTerm;
struct VTermState;

namespace shell {

struct Cursor {
  int row = 0;
  int col = 0;
  bool visible = true;
  bool operator==(const Cursor&) const = default;
};

// Modifier bits of a key, the values libvterm uses.
enum Modifier : unsigned { kNoModifier = 0, kShift = 1, kAlt = 2, kCtrl = 4 };

// Keys that are not characters.
enum class Key : std::uint8_t {
  Enter,
  Tab,
  Backspace,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Insert,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// Which mouse events the program asked to be told of (modes 1000, 1002, 1003).
enum class MouseMode : std::uint8_t { None, Click, Drag, Move };

// A place in the text: a line (numbered as firstLine() and screenTop() are) and a column.
struct TextPoint {
  long line = 0;
  int col = 0;
  // In reading order: by line, then by column.
  auto operator<=>(const TextPoint&) const = default;
};

class TerminalModel {
 public:
  // Sizes are clamped to at least 1 row and 2 columns (room for a wide character) and at most
  // kMaxSide of either.
  static constexpr int kMaxSide = 1000;
  // Bytes waiting for takeOutput() are capped: a program that floods queries and never reads
  // the answers loses the answers beyond this, not the desktop's memory.
  static constexpr std::size_t kMaxPendingOutput = 1 << 20;

  // `scrollbackLines` and `scrollbackBytes` bound the scrollback (see Scrollback).
  TerminalModel(int rows, int cols, std::size_t scrollbackLines = Scrollback::kDefaultMaxLines,
                std::size_t scrollbackBytes = Scrollback::kDefaultMaxBytes);
  ~TerminalModel();
  TerminalModel(const TerminalModel&) = delete;
  TerminalModel& operator=(const TerminalModel&) = delete;

  // Bytes a program wrote to the terminal, any bytes at all; a sequence cut between two calls
  // goes on in the next.
  void feed(std::span<const char> bytes);

  // The terminal's size changes; the whole grid counts as damaged. Fewer rows push top lines
  // into the scrollback, more rows pull them back (on the primary screen).
  void resize(int rows, int cols);
  int rows() const { return store_.rows(); }
  int cols() const { return store_.cols(); }

  // The cells changed since the previous call, as runs per row in row order, each run whole
  // wide characters; a row that moved (a scroll) counts whole. The first call after
  // construction or resize() returns every cell.
  std::vector<DamageSpan> takeDamage() { return store_.takeDamage(); }

  // The screen now. Row and column must be inside the terminal.
  const Cell& cell(int row, int col) const { return store_.cell(row, col); }
  const LineAttrs& lineAttrs(int row) const { return store_.lineAttrs(row); }

  // Where the emulator has its cursor now, always inside the terminal.
  Cursor cursor() const;

  // True once for every run of feed() calls in which the program rang the bell.
  bool takeBell();

  // A typed character (Unicode, as typed, so Shift is already in it) with Ctrl and Alt.
  void pressChar(char32_t ch, unsigned modifiers = kNoModifier);
  void pressKey(Key key, unsigned modifiers = kNoModifier);

  // Bytes for the pty: encoded keys and the emulator's answers, in order. Empties the buffer.
  std::string takeOutput();

  // --- scrollback and selection ---
  // Lines kept in the scrollback (the alternate screen adds none).
  std::size_t scrollbackLines() const { return store_.scrollback().size(); }
  // The oldest line kept and the screen's top row.
  long firstLine() const { return static_cast<long>(store_.scrollback().firstNumber()); }
  long screenTop() const { return firstLine() + static_cast<long>(scrollbackLines()); }
  // Line `number` as it is now, `cols()` cells (blanks where the line is not kept).
  void line(long number, std::vector<Cell>& cells, LineAttrs& attrs) const;
  // Row `row` of the view scrolled back by `offset` lines (0: the screen itself), `cols()` cells.
  void viewLine(long offset, int row, std::vector<Cell>& cells) const;
  // The text from `from` up to `to` (its column not included) as UTF-8: lines that wrapped join
  // the next, trailing blanks of a line go, and other lines end with a newline.
  std::string text(TextPoint from, TextPoint to) const;
  bool altScreen() const { return store_.altScreen(); }
  // How often the program erased the saved lines (CSI 3 J): each time the scrollback emptied.
  std::uint64_t scrollbackClears() const { return scrollbackClears_; }

  // --- mouse and paste, as the program asked for them ---
  MouseMode mouseMode() const { return mouseMode_; }
  bool bracketedPaste();
  // A mouse event at a cell of the terminal; buttons 1-3, 4 and 5 the wheel (pressed only: a
  // wheel has no release). Bytes come out only when the program asked for such events, in the
  // encoding it asked for (X10, SGR...): presses, releases, motion with a button held (1002) or
  // any motion (1003), as xterm reports them.
  void mouseMove(int row, int col, unsigned modifiers = kNoModifier);
  void mouseButton(int button, bool pressed, int row, int col, unsigned modifiers = kNoModifier);
  // Pasted text (UTF-8) as bytes for the pty, appended to `out` and never kept here: bracketed
  // when the program asked for that; line ends go as CR, and escape bytes and the C1 controls
  // are left out so that no paste can end the brackets or send a sequence.
  void paste(std::string_view text, util::WipedBytes& out);

 private:
  struct VTermDeleter {
    void operator()(VTerm* vt) const;
  };

  // libvterm's callbacks, with the model as their user data.
  struct Callbacks;
  friend struct Callbacks;

  // Filters bytes and feeds them to libvterm, clearing the scrollback where the guard says.
  void write(std::string_view bytes);
  // Feeds filtered bytes to libvterm.
  void input(std::string_view bytes);
  void encodeChar(char32_t ch, unsigned modifiers);

  std::unique_ptr<VTerm, VTermDeleter> vt_;
  VTermState* state_ = nullptr;  // owned by vt_
  mutable CharWidth charWidth_;  // a cache: reading the scrollback fills it
  VtermGuard vtermGuard_;
  ScreenStore store_;
  std::string filtered_;  // what the guard lets through to libvterm, reused between writes
  Cell pen_;              // the attributes and colours of what is written next
  bool cursorVisible_ = true;
  MouseMode mouseMode_ = MouseMode::None;
  bool bell_ = false;
  std::uint64_t scrollbackClears_ = 0;
  bool leadHeld_ = false;  // feed() ended on a lead byte that may start a C1 control
  std::string* outputTo_;  // where libvterm's output goes: output_, or a probe's buffer
  std::string output_;
};

}  // namespace shell

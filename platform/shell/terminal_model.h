// The terminal inside a command window: libvterm emulates it, this class keeps what the window
// shows of it. Bytes the session's programs wrote go in through feed(); the grid of cells, the
// cursor and the bell come out; keys go in through pressChar()/pressKey() and, like the answers
// the emulator gives to a program's queries (device attributes, cursor position), come out as
// bytes to write to the pty through takeOutput().
//
// Coordinates are the terminal's own: row 0 at the top, column 0 at the left. Cells keep what
// libvterm reports (a Unicode character, its width, indexed or RGB colours); mapping them to what
// the real terminal can show is the display's job. takeDamage() names exactly the cells whose
// content changed since it was last called, so a redraw touches nothing else.
//
// Owned by the desktop shell's thread of one session; not safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pm/display.h"
#include "platform/shell/char_width.h"
#include "platform/shell/vterm_guard.h"

struct VTerm;
struct VTermScreen;

namespace shell {

// A cell's foreground or background colour as the program chose it.
using Colour = pm::Colour;

struct Cell {
  // Combining marks kept after the base character; libvterm may hold more, the rest is dropped.
  static constexpr std::size_t kMaxCombining = 2;

  char32_t ch = U' ';                               // a blank cell holds a space
  std::array<char32_t, kMaxCombining> combining{};  // zero-terminated when shorter
  // 1 or 2 columns; 0 on the right half of a wide character, which the cell on its left covers.
  std::uint8_t width = 1;
  bool bold = false;
  bool underline = false;
  bool reverse = false;
  Colour fg{};
  Colour bg{};
  bool operator==(const Cell&) const = default;
};

// Changed cells of one row: columns [startCol, endCol).
struct DamageSpan {
  int row = 0;
  int startCol = 0;
  int endCol = 0;
  bool operator==(const DamageSpan&) const = default;
};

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

class TerminalModel {
 public:
  // Sizes are clamped to at least 1 row and 2 columns (room for a wide character) and at most
  // kMaxSide of either.
  static constexpr int kMaxSide = 1000;
  // Bytes waiting for takeOutput() are capped: a program that floods queries and never reads
  // the answers loses the answers beyond this, not the desktop's memory.
  static constexpr std::size_t kMaxPendingOutput = 1 << 20;

  TerminalModel(int rows, int cols);
  ~TerminalModel();
  TerminalModel(const TerminalModel&) = delete;
  TerminalModel& operator=(const TerminalModel&) = delete;

  // Bytes a program wrote to the terminal, any bytes at all; a sequence cut between two calls
  // goes on in the next.
  void feed(std::span<const char> bytes);

  // The terminal's size changes; the whole grid counts as damaged.
  void resize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Reads what changed in the emulator into the grid and returns the cells that now differ from
  // what the previous call returned, as runs per row in row order. The first call after
  // construction or resize() returns every cell.
  std::vector<DamageSpan> takeDamage();

  // The grid as of the last takeDamage(). Row and column must be inside the terminal.
  const Cell& cell(int row, int col) const { return grid_[index(row, col)]; }

  // Where the emulator has its cursor now, always inside the terminal.
  Cursor cursor() const;

  // True once for every run of feed() calls in which the program rang the bell.
  bool takeBell();

  // A typed character (Unicode, as typed, so Shift is already in it) with Ctrl and Alt.
  void pressChar(char32_t ch, unsigned modifiers = kNoModifier);
  void pressKey(Key key, unsigned modifiers = kNoModifier);

  // Bytes for the pty: encoded keys and the emulator's answers, in order. Empties the buffer.
  std::string takeOutput();

 private:
  struct VTermDeleter {
    void operator()(VTerm* vt) const;
  };

  // libvterm's callbacks, with the model as their user data.
  struct Callbacks;
  friend struct Callbacks;

  std::size_t index(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
           static_cast<std::size_t>(col);
  }
  void write(std::string_view bytes);
  void markDamaged(int startRow, int endRow, int startCol, int endCol);
  void adoptSize(int rows, int cols);
  Cell readCell(int row, int col);

  std::unique_ptr<VTerm, VTermDeleter> vt_;
  VTermScreen* screen_ = nullptr;  // owned by vt_
  CharWidth charWidth_;
  VtermGuard vtermGuard_;
  std::string filtered_;  // what the guard lets through to libvterm, reused between writes
  int rows_ = 0;
  int cols_ = 0;
  std::vector<Cell> grid_;
  // Per row, the columns libvterm reported damaged since the last takeDamage(); empty when
  // startCol >= endCol.
  std::vector<DamageSpan> dirty_;
  bool allDirty_ = true;  // the grid holds nothing valid yet: report every cell
  bool cursorVisible_ = true;
  bool bell_ = false;
  bool leadHeld_ = false;  // feed() ended on a lead byte that may start a C1 control
  std::string output_;
};

}  // namespace shell

// The terminal as an output device: ncurses on one terminal, the modes Velkora turns on there,
// and drawing a CellGrid so that only changed cells are written. The window manager's own cells
// get their role's look; a command window's cells (Style::Terminal) their own Unicode
// character, width, colours and attributes, as well as the terminal can show them.
//
// Coordinates are the grid's: column 0 at the left, row 0 at the top, one cell per character.
// start() and stop() mirror each other: every mode start() turns on (raw input, alternate
// screen, hidden cursor, mouse reports, xterm modifyOtherKeys) stop() turns off again, and
// crash_restore holds the same reset for crash signals (terminal_modes.h has the bytes). Used by
// TermDisplay on its own thread only; ncurses is not thread-safe, so nothing else touches it.
#pragma once

#include <termios.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pm/display.h"

namespace term {

class TermScreen {
 public:
  struct Options {
    int inFd = 0;
    int outFd = 1;
    std::string termType;  // empty: $TERM
    // The terminal whose modes and size count, where its bytes travel elsewhere (the terminal
    // link, platform/util/terminal_link.h); -1: inFd is the terminal itself.
    int terminalFd = -1;
  };

  // Opens the terminal and turns its modes on; nothing if it cannot be driven.
  static std::unique_ptr<TermScreen> open(const Options& options);
  ~TermScreen();
  TermScreen(const TermScreen&) = delete;
  TermScreen& operator=(const TermScreen&) = delete;

  // Turns every mode off and gives the terminal back as it was found. Safe to call twice.
  void stop() noexcept;
  // Gives the terminal back for a while (job control); resume() takes it again.
  void suspend() noexcept;
  void resume();
  // Whether the terminal reports motion with no button held too (it always reports drags).
  void reportAllMotion(bool on) noexcept;

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // Asks the terminal for its size and follows it; true if the size changed.
  bool updateSize();

  // Shows `grid`; writes only the cells that differ from what is shown, or all of them after
  // a size change or resume. Where `whole` is false only the cells within `changedCells` may
  // differ from the last picture, and only those are compared.
  void draw(const pm::CellGrid& grid, std::span<const pm::CellRect> changedCells = {},
            bool whole = true);
  void bell() noexcept;

  bool colour() const { return colour_; }
  bool utf8() const { return utf8_; }
  // The bytes that turn this screen's modes off; what a crash handler writes.
  std::string_view resetSequence() const { return reset_; }

  struct Curses;  // ncurses state, kept out of this header

 private:
  explicit TermScreen(const Options& options);
  bool start();
  void setRawModes() const;
  void writeAll(std::string_view bytes) noexcept;
  // A cell of the window manager's own look: its code page 437 character, or its Unicode one.
  void putCell(const pm::CellGrid& grid, int col, int row);
  // Writes the cell at (col, row) where it differs from what is shown; true if it did.
  bool drawCell(const pm::CellGrid& grid, int col, int row, bool all);
  // What a cell's Unicode character (a command window's, or a shell control's) shows: it with its
  // marks in UTF-8, or a code page 437 / line-drawing / '?' stand-in; nothing where a wide
  // character left of it covers it.
  struct Shown {
    std::array<wchar_t, 6> text{};  // zero-terminated
    bool lineDrawing = false;       // text is an ACS character
    bool covered = false;
  };
  Shown shownText(const pm::CellGrid& grid, int col, int row) const;
  // A command window's cell through ncurses: its text, its colours as near as the terminal has
  // them, the attributes ncurses knows.
  void putTerminalCell(const pm::CellGrid& grid, int col, int row);
  // Cells ncurses cannot show as they are (strike-through, double or curly underline, 24-bit
  // colour where the terminal has them) are written by us after ncurses' update.
  bool drawnByUs(const pm::Cell& cell) const;
  void collectOwnCells(const pm::CellGrid& grid, int row, int from, int cols, int rows);
  std::string rendition(const pm::Cell& cell) const;
  void writeOwnCells(const pm::CellGrid& grid, std::span<const std::pair<int, int>> cells,
                     int parkCol, int parkRow);
  // Whether the wide character at (col, row) has its right half beside it on the screen, and
  // whether it shows as itself there (a UTF-8 terminal that agrees on its width).
  bool wholeWide(const pm::CellGrid& grid, int col, int row) const;
  bool wideShown(const pm::CellGrid& grid, int col, int row) const;
  // The colour pair for a command window's colours, made when needed (0: the terminal's own).
  int colourPair(const pm::CellGrid& grid, int fg, int bg);
  void freeUnneededPairs(const pm::CellGrid& grid);

  Options options_;
  int terminal() const { return options_.terminalFd >= 0 ? options_.terminalFd : options_.inFd; }

  std::unique_ptr<Curses> curses_;
  struct termios savedModes_ {};
  bool active_ = false;
  bool suspended_ = false;
  bool allMotion_ = false;
  bool colour_ = false;
  int colours_ = 0;              // terminfo's colors where colour_ holds, else 0
  bool trueColour_ = false;      // 24-bit colours written by us beside ncurses' palette
  std::string strike_;           // terminfo's smxx, empty without
  std::string styledUnderline_;  // terminfo's Smulx (kind as parameter), empty without
  std::vector<std::pair<int, int>> ownCells_;  // (col, row) of this picture's cells drawn by us
  bool utf8_ = false;
  bool repaintAll_ = true;
  int cols_ = 0;
  int rows_ = 0;
  pm::CellGrid shown_;
  std::string reset_;
  // Written after ncurses' own end: clears the desktop where there is no alternate screen.
  std::string clearOnLeave_;
};

}  // namespace term

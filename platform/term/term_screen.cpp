// ncurses on one terminal: start and stop of its modes, drawing a CellGrid by changed cells.
#include "platform/term/term_screen.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/cp437/cp437.h"
#include "platform/term/colour_map.h"
#include "platform/term/crash_restore.h"
#include "platform/term/look.h"
#include "platform/term/terminal_modes.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace term {
namespace {

constexpr int kFallbackCols = 80;
constexpr int kFallbackRows = 24;
// Colour pairs kept for command window cells at most (more than any screen shows at once): the
// table stays small on terminals that offer 65536.
constexpr int kMaxTerminalPairs = 4096;

std::string capability(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
  return s;
}

attr_t cursesAttributes(std::uint8_t bits) {
  attr_t a = A_NORMAL;
  if (bits & kBold) a |= A_BOLD;
  if (bits & kReverse) a |= A_REVERSE;
  if (bits & kUnderline) a |= A_UNDERLINE;
  if (bits & kDim) a |= A_DIM;
  return a;
}

// What ncurses can show of a command window's attributes; strike-through and the other kinds of
// underline it has no attribute for (TermScreen writes those itself).
attr_t terminalAttributes(std::uint8_t bits) {
  attr_t a = A_NORMAL;
  if (bits & pm::kBold) a |= A_BOLD;
  if (bits & pm::kUnderline) a |= A_UNDERLINE;
  if (bits & pm::kReverse) a |= A_REVERSE;
  if (bits & pm::kItalic) a |= A_ITALIC;
  if (bits & pm::kBlink) a |= A_BLINK;
  return a;
}

// Whether the terminal takes 24-bit colours beside its palette: terminfo says so (RGB, or tmux's
// Tc), or the terminal announces it in COLORTERM.
bool takesTrueColour() {
  if (tigetflag("RGB") > 0 || tigetflag("Tc") > 0) return true;
  const char* env = std::getenv("COLORTERM");
  return env != nullptr && (std::strcmp(env, "truecolor") == 0 || std::strcmp(env, "24bit") == 0);
}

// A combining mark that may follow a character on the screen: no width, no control.
bool showableMark(char32_t mark) {
  return mark > 0x7F && mark <= 0x10FFFF && ::wcwidth(static_cast<wchar_t>(mark)) == 0;
}

bool isTerminal(const pm::Cell& cell) { return cell.style == pm::Style::Terminal; }

}  // namespace

struct TermScreen::Curses {
  SCREEN* screen = nullptr;
  FILE* out = nullptr;
  FILE* in = nullptr;
  std::array<attr_t, kStyleCount> attrs{};
  std::array<short, kStyleCount> pairs{};
  bool cursorShown = false;
  // Pairs of command window colours (terminal colour numbers, -1 for default), after the roles'.
  std::map<std::pair<int, int>, int> pairOf;
  std::vector<int> freePairs;
  int nextPair = kStyleCount + 1;

  ~Curses() {
    if (screen != nullptr) delscreen(screen);
    if (out != nullptr) std::fclose(out);
    if (in != nullptr) std::fclose(in);
  }
};

TermScreen::TermScreen(const Options& options) : options_(options) {}

std::unique_ptr<TermScreen> TermScreen::open(const Options& options) {
  std::unique_ptr<TermScreen> screen(new TermScreen(options));
  if (!screen->start()) return nullptr;
  return screen;
}

TermScreen::~TermScreen() { stop(); }

bool TermScreen::start() {
  if (::tcgetattr(terminal(), &savedModes_) != 0) return false;
  auto curses = std::make_unique<Curses>();
  const int outFd = ::dup(options_.outFd);
  const int inFd = ::dup(options_.inFd);
  curses->out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  curses->in = inFd >= 0 ? ::fdopen(inFd, "r") : nullptr;
  if (curses->out == nullptr || curses->in == nullptr) {
    if (curses->out == nullptr && outFd >= 0) ::close(outFd);
    if (curses->in == nullptr && inFd >= 0) ::close(inFd);
    return false;
  }
  // The size comes from the terminal itself, not from stale LINES/COLUMNS. Where the bytes go
  // over a link, ncurses' own calls on the terminal fail and change nothing: the modes are set
  // below on the terminal, and updateSize() asks it.
  use_env(TRUE);
  use_tioctl(TRUE);
  const char* type = options_.termType.empty() ? nullptr : options_.termType.c_str();
  curses->screen = newterm(type, curses->out, curses->in);
  if (curses->screen == nullptr) return false;
  set_term(curses->screen);
  curses_ = std::move(curses);
  active_ = true;

  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  strike_ = capability("smxx");
  styledUnderline_ = capability("Smulx");
  raw();
  noecho();
  nonl();
  if (options_.terminalFd >= 0) setRawModes();
  intrflush(stdscr, FALSE);
  keypad(stdscr, FALSE);  // keys are decoded by KeyDecoder from the raw bytes
  // ncurses never reads them either: its look for typed-ahead input was two polls per update.
  typeahead(-1);
  scrollok(stdscr, FALSE);
  colour_ = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS > kStyleCount;
  colours_ = colour_ ? COLORS : 0;
  // A direct-colour terminal has every colour through ncurses already.
  trueColour_ = colour_ && colours_ < kDirectColours && takesTrueColour();
  // Cells outside every style (and the state ncurses returns to after each update) keep the
  // terminal's own colours, which also makes that return a short one.
  if (colour_) use_default_colors();
  for (int i = 0; i < kStyleCount; ++i) {
    const Look look = lookOf(static_cast<pm::Style>(i), colour_);
    curses_->attrs[static_cast<std::size_t>(i)] = cursesAttributes(look.attributes);
    if (colour_) {
      init_pair(static_cast<short>(i + 1), static_cast<short>(look.fg),
                static_cast<short>(look.bg));
      curses_->pairs[static_cast<std::size_t>(i)] = static_cast<short>(i + 1);
    }
  }
  curs_set(0);
  curses_->cursorShown = false;
  leaveok(stdscr, TRUE);
  updateSize();
  writeAll(kXtermModesOn);

  reset_ = term::resetSequence(capability);
  clearOnLeave_ = term::clearWithoutAltScreen(capability);
  crash::arm(options_.outFd, terminal(), savedModes_, reset_);
  repaintAll_ = true;
  return true;
}

// The terminal's modes as ncurses sets them on a terminal it writes to, where it cannot: raw, no
// echo, and no translation either way.
void TermScreen::setRawModes() const {
  struct termios raw = savedModes_;
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal(), TCSANOW, &raw);
}

void TermScreen::stop() noexcept {
  if (!active_) return;
  active_ = false;
  crash::disarm();
  if (!suspended_) {
    writeAll(kXtermModesOff);
    curs_set(1);
    endwin();
    writeAll(clearOnLeave_);
  }
  suspended_ = false;
  curses_.reset();
  ::tcsetattr(terminal(), TCSANOW, &savedModes_);  // no drain: a stuck terminal must not hold us
}

void TermScreen::suspend() noexcept {
  if (!active_ || suspended_) return;
  crash::disarm();
  writeAll(kXtermModesOff);
  endwin();
  writeAll(clearOnLeave_);
  suspended_ = true;
}

void TermScreen::resume() {
  if (!active_ || !suspended_) return;
  suspended_ = false;
  // The next draw takes the terminal back (program modes, alternate screen) and repaints it.
  writeAll(kXtermModesOn);
  if (allMotion_) writeAll(kAllMotionOn);
  crash::arm(options_.outFd, terminal(), savedModes_, reset_);
  repaintAll_ = true;
}

void TermScreen::reportAllMotion(bool on) noexcept {
  if (on == allMotion_) return;
  allMotion_ = on;
  if (active_ && !suspended_) writeAll(on ? kAllMotionOn : kAllMotionOff);
}

bool TermScreen::updateSize() {
  if (!active_) return false;
  struct winsize ws {};
  int cols = kFallbackCols;
  int rows = kFallbackRows;
  if (::ioctl(terminal(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
  if (cols == cols_ && rows == rows_) return false;
  resizeterm(rows, cols);
  cols_ = cols;
  rows_ = rows;
  repaintAll_ = true;
  return true;
}

void TermScreen::putCell(const pm::CellGrid& grid, int col, int row) {
  const pm::Cell& cell = grid.at(col, row);
  const auto style = static_cast<std::size_t>(cell.style);
  const attr_t attrs = style < curses_->attrs.size() ? curses_->attrs[style] : A_NORMAL;
  const short pair = style < curses_->pairs.size() ? curses_->pairs[style] : 0;
  if (cell.text != 0 || cell.width != 1) {
    // A character beyond code page 437 in a control of the shell's own (the prompt dialog's
    // words and field), or a wide one's right half, in the look of the window it is in.
    const Shown shown = shownText(grid, col, row);
    if (shown.covered) return;
    cchar_t c;
    setcchar(&c, shown.text.data(), attrs | (shown.lineDrawing ? A_ALTCHARSET : 0), pair, nullptr);
    mvwadd_wch(stdscr, row, col, &c);
    return;
  }
  const Glyph glyph = glyphOf(cell.ch);
  if (utf8_) {
    const wchar_t text[2] = {static_cast<wchar_t>(glyph.unicode), L'\0'};
    cchar_t c;
    setcchar(&c, text, attrs, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &c);  // ERR in the bottom-right cell, which is drawn all the same
  } else {
    const chtype ch = glyph.acs != 0 ? NCURSES_ACS(glyph.acs)
                                     : static_cast<chtype>(static_cast<unsigned char>(glyph.ascii));
    mvwaddch(stdscr, row, col, ch | attrs | static_cast<chtype>(COLOR_PAIR(pair)));
  }
}

void TermScreen::collectOwnCells(const pm::CellGrid& grid, int row, int from, int cols, int rows) {
  // From the first change on, ncurses may clear or repeat over cells it believes unchanged, so
  // every cell drawn by us there is written again; one it drew before and no longer does too.
  const bool sameSize = shown_.cols() == grid.cols() && shown_.rows() == grid.rows();
  for (int col = from; col < cols; ++col) {
    if (row == rows - 1 && col == cols - 1) break;  // writing there could scroll the screen
    if (drawnByUs(grid.at(col, row)) || (sameSize && drawnByUs(shown_.at(col, row))))
      ownCells_.emplace_back(col, row);
  }
}

bool TermScreen::wholeWide(const pm::CellGrid& grid, int col, int row) const {
  if (col + 1 >= std::min(grid.cols(), cols_)) return false;
  const pm::Cell& cell = grid.at(col, row);
  const pm::Cell& right = grid.at(col + 1, row);
  return cell.width == 2 && right.width == 0 && right.style == cell.style;
}

bool TermScreen::wideShown(const pm::CellGrid& grid, int col, int row) const {
  return utf8_ && wholeWide(grid, col, row) &&
         ::wcwidth(static_cast<wchar_t>(grid.at(col, row).text)) == 2;
}

int TermScreen::colourPair(const pm::CellGrid& grid, int fg, int bg) {
  Curses& c = *curses_;
  if (const auto it = c.pairOf.find({fg, bg}); it != c.pairOf.end()) return it->second;
  const int limit = std::min(COLOR_PAIRS, kStyleCount + 1 + kMaxTerminalPairs);
  if (c.freePairs.empty() && c.nextPair >= limit) freeUnneededPairs(grid);
  int pair = 0;
  if (!c.freePairs.empty()) {
    pair = c.freePairs.back();
    c.freePairs.pop_back();
  } else if (c.nextPair < limit) {
    pair = c.nextPair++;
  } else {
    return 0;  // this picture alone needs more pairs: the terminal's own colours
  }
  if (init_extended_pair(pair, fg, bg) != OK) {
    c.freePairs.push_back(pair);
    return 0;
  }
  c.pairOf.emplace(std::pair{fg, bg}, pair);
  return pair;
}

void TermScreen::freeUnneededPairs(const pm::CellGrid& grid) {
  // Every pair no cell of this picture needs goes back. A cell that still shows one of them has
  // changed, so it is written again in this same picture.
  std::set<std::pair<int, int>> needed;
  for (int row = 0; row < grid.rows(); ++row) {
    for (int col = 0; col < grid.cols(); ++col) {
      const pm::Cell& cell = grid.at(col, row);
      if (isTerminal(cell)) {
        needed.emplace(terminalColour(cell.fg, colours_), terminalColour(cell.bg, colours_));
      }
    }
  }
  Curses& c = *curses_;
  std::erase_if(c.pairOf, [&](const auto& entry) {
    if (needed.contains(entry.first)) return false;
    c.freePairs.push_back(entry.second);
    return true;
  });
}

TermScreen::Shown TermScreen::shownText(const pm::CellGrid& grid, int col, int row) const {
  const pm::Cell& cell = grid.at(col, row);
  Shown out;
  char32_t ch = cell.text;
  if (cell.width == 0) {
    if (col > 0 && wideShown(grid, col - 1, row)) {
      out.covered = true;  // the right half of the one left of it
      return out;
    }
    ch = U' ';
  } else if (cell.width == 2 && !wholeWide(grid, col, row)) {
    ch = U' ';  // cut by an edge: a blank, never half a character
  }
  wchar_t shown = L'?';
  if (ch == 0 || ch == U' ') {
    shown = L' ';
  } else if (cell.width > 2) {
    // no character is that wide: '?'
  } else if (utf8_) {
    // Where the terminal's idea of the width differs, the cells would shift: '?' instead.
    if (::wcwidth(static_cast<wchar_t>(ch)) == cell.width) shown = static_cast<wchar_t>(ch);
  } else if (const auto byte = cp437::fromUnicode(ch); byte && *byte >= 0x20 && *byte != 0x7F) {
    const Glyph glyph = glyphOf(*byte);
    if (glyph.acs != 0) {
      shown = static_cast<wchar_t>(glyph.acs);
      out.lineDrawing = true;
    } else {
      shown = static_cast<wchar_t>(static_cast<unsigned char>(glyph.ascii));
    }
  }
  std::size_t n = 0;
  out.text[n++] = shown;
  // Marks only after the character itself: never on a stand-in or a blank put for a cut half.
  if (utf8_ && shown != L'?' && static_cast<char32_t>(shown) == cell.text) {
    for (char32_t mark : cell.combining) {
      if (mark == 0) break;
      if (showableMark(mark)) out.text[n++] = static_cast<wchar_t>(mark);
    }
  }
  return out;
}

void TermScreen::putTerminalCell(const pm::CellGrid& grid, int col, int row) {
  const pm::Cell& cell = grid.at(col, row);
  const Shown shown = shownText(grid, col, row);
  if (shown.covered) return;
  attr_t attrs = terminalAttributes(cell.attrs);
  if (shown.lineDrawing) attrs |= A_ALTCHARSET;
  int pair = 0;
  if (colours_ > 0) {
    const int fg = terminalColour(cell.fg, colours_);
    const int bg = terminalColour(cell.bg, colours_);
    if (fg >= 0 || bg >= 0) pair = colourPair(grid, fg, bg);
  }
  cchar_t c;
  setcchar(&c, shown.text.data(), attrs, 0, &pair);
  mvwadd_wch(stdscr, row, col, &c);
}

bool TermScreen::drawnByUs(const pm::Cell& cell) const {
  if (!isTerminal(cell)) return false;
  if ((cell.attrs & pm::kStrike) && !strike_.empty()) return true;
  if ((cell.attrs & (pm::kUnderlineDouble | pm::kUnderlineCurly)) && !styledUnderline_.empty())
    return true;
  return trueColour_ &&
         (cell.fg.kind == pm::Colour::Kind::Rgb || cell.bg.kind == pm::Colour::Kind::Rgb);
}

std::string TermScreen::rendition(const pm::Cell& cell) const {
  std::string out = capability("sgr0");
  const std::uint8_t a = cell.attrs;
  if (a & pm::kBold) out += capability("bold");
  if (a & pm::kItalic) out += capability("sitm");
  if (a & pm::kBlink) out += capability("blink");
  if (a & pm::kReverse) out += capability("rev");
  if (a & pm::kStrike) out += strike_;
  if ((a & (pm::kUnderlineDouble | pm::kUnderlineCurly)) && !styledUnderline_.empty()) {
    out += tiparm(styledUnderline_.c_str(), (a & pm::kUnderlineCurly) ? 3 : 2);
  } else if (a & pm::kUnderline) {
    out += capability("smul");
  }
  const auto colour = [&](const pm::Colour& c, int sgr, const char* setter) {
    if (c.kind == pm::Colour::Kind::Rgb && trueColour_) {
      out += "\x1b[" + std::to_string(sgr) + ";2;" + std::to_string(c.red) + ';' +
             std::to_string(c.green) + ';' + std::to_string(c.blue) + 'm';
    } else if (const int n = terminalColour(c, colours_); n >= 0) {
      out += tiparm(capability(setter).c_str(), n);
    }
  };
  colour(cell.fg, 38, "setaf");
  colour(cell.bg, 48, "setab");
  return out;
}

void TermScreen::writeOwnCells(const pm::CellGrid& grid, std::span<const std::pair<int, int>> cells,
                               int parkCol, int parkRow) {
  const std::string cup = capability("cup");
  std::string out;
  for (const auto& [col, row] : cells) {
    const Shown shown = shownText(grid, col, row);
    if (shown.covered) continue;
    out += tiparm(cup.c_str(), row, col);
    out += rendition(grid.at(col, row));
    if (shown.lineDrawing) out += capability("smacs");
    for (wchar_t ch : shown.text) {
      if (ch == 0) break;
      if (shown.lineDrawing) {
        out += static_cast<char>(NCURSES_ACS(static_cast<unsigned char>(ch)) & A_CHARTEXT);
      } else {
        cp437::appendUtf8(out, static_cast<char32_t>(ch));
      }
    }
    if (shown.lineDrawing) out += capability("rmacs");
  }
  // Back to the rendition and place ncurses left the terminal in.
  out += capability("sgr0");
  out += tiparm(cup.c_str(), parkRow, parkCol);
  writeAll(out);
}

bool TermScreen::drawCell(const pm::CellGrid& grid, int col, int row, bool all) {
  const pm::Cell& cell = grid.at(col, row);
  bool dirty = all || !(cell == shown_.at(col, row));
  // How a wide character shows depends on its other half too.
  const int cols = std::min(grid.cols(), cols_);
  if (!dirty && cell.width == 2 && col + 1 < cols) {
    dirty = !(grid.at(col + 1, row) == shown_.at(col + 1, row));
  } else if (!dirty && cell.width == 0 && col > 0) {
    dirty = !(grid.at(col - 1, row) == shown_.at(col - 1, row));
  }
  if (!dirty) return false;
  if (isTerminal(cell)) {
    putTerminalCell(grid, col, row);
  } else {
    putCell(grid, col, row);
  }
  return true;
}

void TermScreen::draw(const pm::CellGrid& grid, std::span<const pm::CellRect> changedCells,
                      bool whole) {
  if (!active_ || suspended_) return;
  const bool all = repaintAll_ || grid.cols() != shown_.cols() || grid.rows() != shown_.rows();
  // ncurses skips cells it believes the terminal shows already; after a resize or a resume the
  // terminal's content is unknown, so it repaints from a cleared screen.
  if (all) clearok(curscr, TRUE);
  const int cols = std::min(grid.cols(), cols_);
  const int rows = std::min(grid.rows(), rows_);
  bool changedAny = all;
  ownCells_.clear();
  if (all || whole) {
    for (int row = 0; row < rows; ++row) {
      int firstDirty = -1;
      for (int col = 0; col < cols; ++col) {
        if (drawCell(grid, col, row, all) && firstDirty < 0) firstDirty = col;
      }
      if (firstDirty >= 0) collectOwnCells(grid, row, firstDirty, cols, rows);
      changedAny = changedAny || firstDirty >= 0;
    }
  } else {
    // A wide character's half beside a changed cell shows differently too: one column more on
    // either side.
    for (const pm::CellRect& r : changedCells) {
      const int left = std::max(r.col - 1, 0);
      const int right = std::min(r.right() + 1, cols);
      for (int row = std::max(r.row, 0); row < std::min(r.bottom(), rows); ++row) {
        int firstDirty = -1;
        for (int col = left; col < right; ++col) {
          if (drawCell(grid, col, row, false) && firstDirty < 0) firstDirty = col;
        }
        if (firstDirty >= 0) collectOwnCells(grid, row, firstDirty, cols, rows);
        changedAny = changedAny || firstDirty >= 0;
        for (int col = left; col < right; ++col) shown_.at(col, row) = grid.at(col, row);
      }
    }
  }
  bool changed = changedAny;  // what doupdate() has to send
  const pm::Cursor& cursor = grid.cursor;
  const bool show = cursor.visible && cursor.col >= 0 && cursor.row >= 0 && cursor.col < cols &&
                    cursor.row < rows;
  if (show != curses_->cursorShown) {
    curs_set(show ? 1 : 0);
    // A hidden cursor may stay wherever the last change left it: fewer bytes per change.
    leaveok(stdscr, show ? FALSE : TRUE);
    curses_->cursorShown = show;
    changed = true;
  }
  if (show) {
    wmove(stdscr, cursor.row, cursor.col);
    if (!(cursor == shown_.cursor)) changed = true;
  }
  // ncurses writes what it can of the cells drawn by us, then stops with the cursor on a known
  // cell, from where those cells get their exact look.
  int parkCol = cursor.col;
  int parkRow = cursor.row;
  const bool own = !ownCells_.empty();
  if (own && !show) {
    std::tie(parkCol, parkRow) = ownCells_.front();
    leaveok(stdscr, FALSE);
    wmove(stdscr, parkRow, parkCol);
  }
  if (changed) {
    wnoutrefresh(stdscr);
    doupdate();
  }
  if (own) {
    if (!show) leaveok(stdscr, TRUE);
    writeOwnCells(grid, ownCells_, parkCol, parkRow);
  }
  if (all || whole) {
    shown_ = grid;
  } else {
    shown_.cursor = grid.cursor;
  }
  repaintAll_ = false;
}

void TermScreen::bell() noexcept {
  if (!active_ || suspended_) return;
  beep();
}

void TermScreen::writeAll(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(options_.outFd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a terminal that is gone takes nothing more
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace term

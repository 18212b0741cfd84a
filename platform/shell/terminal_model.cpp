// The command window's terminal model: libvterm's screen layer does the emulation; this file
// copies the cells it reports damaged into the grid, remembers cursor visibility and the bell,
// and collects the bytes libvterm writes for the pty. Used by the desktop shell's thread.
#include "platform/shell/terminal_model.h"

#include <vterm.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

namespace {

int clampRows(int rows) { return std::clamp(rows, 1, TerminalModel::kMaxSide); }
// libvterm 0.1.4 writes the right half of a wide character past a row of one column.
int clampCols(int cols) { return std::clamp(cols, 2, TerminalModel::kMaxSide); }

// A character the grid may hold: a Unicode scalar value that is no control code, so no cell can
// ever make the display write a control to the real terminal. Anything else shows as U+FFFD.
char32_t printable(std::uint32_t ch) {
  const bool control = ch < 0x20 || (ch >= 0x7F && ch < 0xA0);
  const bool surrogate = ch >= 0xD800 && ch <= 0xDFFF;
  if (control || surrogate || ch > 0x10FFFF) return U'\uFFFD';
  return static_cast<char32_t>(ch);
}

Colour colourOf(const VTermColor& c) {
  if (c.type & VTERM_COLOR_DEFAULT_MASK) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Colour::indexed(c.indexed.idx);
  return Colour::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

VTermKey vtermKey(Key key) {
  switch (key) {
    case Key::Enter:
      return VTERM_KEY_ENTER;
    case Key::Tab:
      return VTERM_KEY_TAB;
    case Key::Backspace:
      return VTERM_KEY_BACKSPACE;
    case Key::Escape:
      return VTERM_KEY_ESCAPE;
    case Key::Up:
      return VTERM_KEY_UP;
    case Key::Down:
      return VTERM_KEY_DOWN;
    case Key::Left:
      return VTERM_KEY_LEFT;
    case Key::Right:
      return VTERM_KEY_RIGHT;
    case Key::Insert:
      return VTERM_KEY_INS;
    case Key::Delete:
      return VTERM_KEY_DEL;
    case Key::Home:
      return VTERM_KEY_HOME;
    case Key::End:
      return VTERM_KEY_END;
    case Key::PageUp:
      return VTERM_KEY_PAGEUP;
    case Key::PageDown:
      return VTERM_KEY_PAGEDOWN;
    default:
      break;
  }
  const int function = static_cast<int>(key) - static_cast<int>(Key::F1) + 1;
  return static_cast<VTermKey>(VTERM_KEY_FUNCTION(function));
}

VTermModifier vtermModifiers(unsigned modifiers) {
  return static_cast<VTermModifier>(modifiers & VTERM_ALL_MODS_MASK);
}

}  // namespace

struct TerminalModel::Callbacks {
  static TerminalModel& model(void* user) { return *static_cast<TerminalModel*>(user); }

  static int damage(VTermRect rect, void* user) {
    model(user).markDamaged(rect.start_row, rect.end_row, rect.start_col, rect.end_col);
    return 1;
  }
  static int termProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) model(user).cursorVisible_ = val->boolean != 0;
    return 1;
  }
  static int bell(void* user) {
    model(user).bell_ = true;
    return 1;
  }
  static int resize(int rows, int cols, void* user) {
    model(user).adoptSize(rows, cols);
    return 1;
  }
  static void output(const char* bytes, std::size_t len, void* user) {
    std::string& out = model(user).output_;
    const std::size_t room = kMaxPendingOutput - std::min(out.size(), kMaxPendingOutput);
    out.append(bytes, std::min(len, room));
  }

  static constexpr VTermScreenCallbacks kScreen = {
      .damage = damage,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = termProp,
      .bell = bell,
      .resize = resize,
      .sb_pushline = nullptr,
      .sb_popline = nullptr,
  };
};

void TerminalModel::VTermDeleter::operator()(VTerm* vt) const { vterm_free(vt); }

TerminalModel::TerminalModel(int rows, int cols) {
  rows = clampRows(rows);
  cols = clampCols(cols);
  vt_.reset(vterm_new(rows, cols));
  if (!vt_) throw std::bad_alloc();
  adoptSize(rows, cols);
  vterm_set_utf8(vt_.get(), 1);
  vterm_output_set_callback(vt_.get(), &Callbacks::output, this);
  screen_ = vterm_obtain_screen(vt_.get());
  vterm_screen_set_callbacks(screen_, &Callbacks::kScreen, this);
  // Full-screen programs (less, an editor) leave the shell's screen as it was.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

TerminalModel::~TerminalModel() = default;

void TerminalModel::feed(std::span<const char> bytes) {
  // libvterm 0.1.4 takes a C1 control written in UTF-8 (U+0080 to U+009F: lead byte 0xC2, then
  // 0x80 to 0x9F, even with controls between them) for a character of width -1 and moves the
  // cursor left, past column 0 and out of its tables. So 0xC2 reaches it only right before the
  // byte that makes it U+00A0 to U+00BF, and is U+FFFD otherwise; at the end of the bytes it
  // waits for the next ones.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr char kLead = '\xC2';
  const auto completes = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xA0 && b <= 0xBF;
  };
  if (leadHeld_ && !bytes.empty()) {
    leadHeld_ = false;
    write(completes(bytes.front()) ? std::string_view(&kLead, 1) : kReplacement);
  }
  const std::string_view text(bytes.data(), bytes.size());
  std::size_t done = 0;
  for (std::size_t at = text.find(kLead); at != std::string_view::npos;
       at = text.find(kLead, at + 1)) {
    if (at + 1 == text.size()) {
      write(text.substr(done, at - done));
      leadHeld_ = true;
      return;
    }
    if (!completes(text[at + 1])) {
      write(text.substr(done, at - done));
      write(kReplacement);
      done = at + 1;
    }
  }
  write(text.substr(done));
}

void TerminalModel::write(std::string_view text) {
  filtered_.clear();
  vtermGuard_.filter(text, static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_),
                     charWidth_, filtered_);
  std::string_view bytes = filtered_;
  while (!bytes.empty()) {
    const std::size_t taken = vterm_input_write(vt_.get(), bytes.data(), bytes.size());
    if (taken == 0) break;
    bytes.remove_prefix(std::min(taken, bytes.size()));
  }
}

void TerminalModel::resize(int rows, int cols) {
  rows = clampRows(rows);
  cols = clampCols(cols);
  if (rows == rows_ && cols == cols_) return;
  vterm_set_size(vt_.get(), rows, cols);
  if (rows != rows_ || cols != cols_) adoptSize(rows, cols);
  // libvterm 0.1.4 keeps what a smaller screen no longer has room for, and then reads and
  // writes past its tables: scroll margins, the saved cursor (ESC 7, and the one the alternate
  // screen keeps), and the cursor itself, above the top when rows go while lines below it are in
  // use. So the margins go back to the whole screen (as xterm does on a resize; programs set
  // them again when told of the new size), the cursor goes back inside, and it is saved again.
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
  const std::string reset = "\x1b[r\x1b[s\x1b[" +
                            std::to_string(std::clamp(pos.row, 0, rows - 1) + 1) + ";" +
                            std::to_string(std::clamp(pos.col, 0, cols - 1) + 1) +
                            "H\x1b"
                            "7";
  write(reset);
}

void TerminalModel::adoptSize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  grid_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), Cell{});
  dirty_.assign(static_cast<std::size_t>(rows), DamageSpan{});
  allDirty_ = true;
}

void TerminalModel::markDamaged(int startRow, int endRow, int startCol, int endCol) {
  // A zero-width character comes as an empty rectangle, yet it changed its cell.
  endRow = std::max(endRow, startRow + 1);
  endCol = std::max(endCol, startCol + 1);
  startRow = std::max(startRow, 0);
  endRow = std::min(endRow, rows_);
  startCol = std::max(startCol, 0);
  endCol = std::min(endCol, cols_);
  if (startCol >= endCol) return;
  for (int row = startRow; row < endRow; ++row) {
    DamageSpan& d = dirty_[static_cast<std::size_t>(row)];
    if (d.startCol >= d.endCol) {
      d.startCol = startCol;
      d.endCol = endCol;
    } else {
      d.startCol = std::min(d.startCol, startCol);
      d.endCol = std::max(d.endCol, endCol);
    }
  }
}

// Every cell is exactly as wide as the character it shows, so the display can write cells one
// after the other: libvterm leaves half a wide character behind when a program overwrites or
// erases the other half, and such a half shows as a blank; a combining mark that had no character
// to go with shows over a blank.
Cell TerminalModel::readCell(int row, int col) {
  VTermScreenCell in{};
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &in);
  Cell out;
  out.bold = in.attrs.bold != 0;
  out.underline = in.attrs.underline != 0;
  out.reverse = in.attrs.reverse != 0;
  out.fg = colourOf(in.fg);
  out.bg = colourOf(in.bg);
  constexpr auto kRightHalf = static_cast<std::uint32_t>(-1);
  if (in.chars[0] == kRightHalf) {
    VTermScreenCell left{};
    if (col > 0 && vterm_screen_get_cell(screen_, VTermPos{row, col - 1}, &left) &&
        left.chars[0] != kRightHalf && left.chars[0] != 0 && charWidth_.width(left.chars[0]) == 2) {
      out.ch = 0;
      out.width = 0;
    }
    return out;
  }
  if (in.chars[0] == 0) return out;
  const int width = charWidth_.width(in.chars[0]);
  if (width == 2 && in.width != 2) return out;
  std::size_t mark = 0;
  if (width == 0) {
    out.combining[mark++] = printable(in.chars[0]);
  } else {
    out.ch = printable(in.chars[0]);
    out.width = static_cast<std::uint8_t>(width);
  }
  for (std::size_t i = 1; i < VTERM_MAX_CHARS_PER_CELL && mark < Cell::kMaxCombining; ++i) {
    if (in.chars[i] == 0) break;
    out.combining[mark++] = printable(in.chars[i]);
  }
  return out;
}

std::vector<DamageSpan> TerminalModel::takeDamage() {
  vterm_screen_flush_damage(screen_);
  std::vector<DamageSpan> spans;
  // Adds a run of changed cells, widened to whole wide characters so that every span can be
  // drawn on its own, and merged with the run before it where they touch.
  const auto addRun = [&](int row, int start, int end) {
    if (start > 0 && cell(row, start).width == 0) --start;
    if (end < cols_ && cell(row, end - 1).width == 2) ++end;
    if (!spans.empty() && spans.back().row == row && spans.back().endCol >= start) {
      spans.back().endCol = std::max(spans.back().endCol, end);
    } else {
      spans.push_back({row, start, end});
    }
  };
  for (int row = 0; row < rows_; ++row) {
    DamageSpan& d = dirty_[static_cast<std::size_t>(row)];
    // A cell's width depends on its neighbours, which libvterm does not report damaged with it.
    const bool damaged = d.startCol < d.endCol;
    const int start = allDirty_ ? 0 : std::max(d.startCol - 1, 0);
    const int end = allDirty_ ? cols_ : damaged ? std::min(d.endCol + 1, cols_) : 0;
    d = DamageSpan{};
    int runStart = -1;
    for (int col = start; col < end; ++col) {
      const Cell now = readCell(row, col);
      Cell& shown = grid_[index(row, col)];
      if (allDirty_ || now != shown) {
        shown = now;
        if (runStart < 0) runStart = col;
      } else if (runStart >= 0) {
        addRun(row, runStart, col);
        runStart = -1;
      }
    }
    if (runStart >= 0) addRun(row, runStart, end);
  }
  allDirty_ = false;
  return spans;
}

Cursor TerminalModel::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
  return {pos.row, pos.col, cursorVisible_};
}

bool TerminalModel::takeBell() { return std::exchange(bell_, false); }

void TerminalModel::pressChar(char32_t ch, unsigned modifiers) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return;
  // libvterm writes Alt+character as ESC and one byte, which cuts a non-ASCII character; ESC
  // followed by the character's UTF-8 is what programs expect.
  if ((modifiers & kAlt) && !(modifiers & kCtrl) && ch >= 0x80) {
    Callbacks::output("\x1b", 1, this);
    modifiers = kNoModifier;
  }
  vterm_keyboard_unichar(vt_.get(), ch, vtermModifiers(modifiers));
}

void TerminalModel::pressKey(Key key, unsigned modifiers) {
  vterm_keyboard_key(vt_.get(), vtermKey(key), vtermModifiers(modifiers));
}

std::string TerminalModel::takeOutput() { return std::exchange(output_, std::string()); }

}  // namespace shell

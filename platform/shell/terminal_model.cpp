// The command window's terminal model: libvterm's state layer parses and keeps the terminal's
// state, its callbacks put the cells into the screen store; this file also encodes keys, mouse
// events and pastes as xterm does, and collects the bytes libvterm writes for the pty. Used by the
// desktop shell's thread.
#include "platform/shell/terminal_model.h"

#include <string.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cp437/cp437.h"

namespace shell {

namespace {

int clampRows(int rows) { return std::clamp(rows, 1, TerminalModel::kMaxSide); }
// libvterm 0.1.4 writes the right half of a wide character past a row of one column.
int clampCols(int cols) { return std::clamp(cols, 2, TerminalModel::kMaxSide); }

// A character the store may hold: a Unicode scalar value that is no control code, so no cell can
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

Rect rectOf(VTermRect r) { return {r.start_row, r.end_row, r.start_col, r.end_col}; }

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

// The control character xterm sends for Ctrl with `ch`, or -1 where it has none.
int controlByte(char32_t ch) {
  if ((ch >= U'a' && ch <= U'z') || (ch >= U'@' && ch <= U'_')) return static_cast<int>(ch & 0x1F);
  switch (ch) {
    case U' ':
    case U'2':
      return 0x00;
    case U'3':
      return 0x1B;
    case U'4':
      return 0x1C;
    case U'5':
      return 0x1D;
    case U'6':
    case U'~':
      return 0x1E;
    case U'7':
    case U'/':
      return 0x1F;
    case U'8':
    case U'?':
      return 0x7F;
    default:
      return -1;
  }
}

}  // namespace

struct TerminalModel::Callbacks {
  static TerminalModel& model(void* user) { return *static_cast<TerminalModel*>(user); }

  static int putGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    std::array<char32_t, 1 + Cell::kMaxCombining> chars{};
    std::size_t n = 0;
    while (n < chars.size() && info->chars[n] != 0) {
      chars[n] = printable(info->chars[n]);
      ++n;
    }
    if (n == 0) return 1;
    TerminalModel& m = model(user);
    m.store_.putGlyph(pos.row, pos.col, std::span(chars.data(), n), info->width,
                      info->protected_cell != 0, m.pen_);
    return 1;
  }
  static int moveCursor(VTermPos, VTermPos, int, void* user) {
    model(user).store_.cursorMoved();
    return 1;
  }
  static int scrollRect(VTermRect rect, int downward, int rightward, void* user) {
    TerminalModel& m = model(user);
    m.store_.scroll(rectOf(rect), downward, rightward, m.pen_);
    return 1;
  }
  static int moveRect(VTermRect dest, VTermRect src, void* user) {
    model(user).store_.moveRect(rectOf(dest), rectOf(src));
    return 1;
  }
  static int erase(VTermRect rect, int selective, void* user) {
    TerminalModel& m = model(user);
    m.store_.erase(rectOf(rect), selective != 0, m.pen_);
    return 1;
  }
  static int initPen(void* user) {
    model(user).pen_ = Cell{};
    return 1;
  }
  static int setPenAttr(VTermAttr attr, VTermValue* val, void* user) {
    Cell& pen = model(user).pen_;
    switch (attr) {
      case VTERM_ATTR_BOLD:
        pen.bold = val->boolean != 0;
        break;
      case VTERM_ATTR_UNDERLINE:
        pen.underline = static_cast<Underline>(std::clamp(val->number, 0, 3));
        break;
      case VTERM_ATTR_ITALIC:
        pen.italic = val->boolean != 0;
        break;
      case VTERM_ATTR_BLINK:
        pen.blink = val->boolean != 0;
        break;
      case VTERM_ATTR_REVERSE:
        pen.reverse = val->boolean != 0;
        break;
      case VTERM_ATTR_STRIKE:
        pen.strike = val->boolean != 0;
        break;
      case VTERM_ATTR_FONT:
        pen.font = static_cast<std::uint8_t>(std::clamp(val->number, 0, 9));
        break;
      case VTERM_ATTR_FOREGROUND:
        pen.fg = colourOf(val->color);
        break;
      case VTERM_ATTR_BACKGROUND:
        pen.bg = colourOf(val->color);
        break;
      default:
        break;
    }
    return 1;
  }
  static int termProp(VTermProp prop, VTermValue* val, void* user) {
    TerminalModel& m = model(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        m.cursorVisible_ = val->boolean != 0;
        break;
      case VTERM_PROP_ALTSCREEN:
        m.store_.useAltScreen(val->boolean != 0);
        break;
      case VTERM_PROP_MOUSE:
        m.mouseMode_ = val->number == VTERM_PROP_MOUSE_CLICK  ? MouseMode::Click
                       : val->number == VTERM_PROP_MOUSE_DRAG ? MouseMode::Drag
                       : val->number == VTERM_PROP_MOUSE_MOVE ? MouseMode::Move
                                                              : MouseMode::None;
        break;
      default:
        break;
    }
    return 1;
  }
  static int bell(void* user) {
    model(user).bell_ = true;
    return 1;
  }
  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    TerminalModel& m = model(user);
    VTermPos pos;
    vterm_state_get_cursorpos(m.state_, &pos);
    delta->row += m.store_.resize(rows, cols, pos.row);
    return 1;
  }
  static int lineInfo(int row, const VTermLineInfo* now, const VTermLineInfo*, void* user) {
    model(user).store_.setLineAttrs(row, now->doublewidth != 0,
                                    static_cast<std::uint8_t>(now->doubleheight));
    return 1;
  }
  static void output(const char* bytes, std::size_t len, void* user) {
    std::string& out = *model(user).outputTo_;
    const std::size_t room = kMaxPendingOutput - std::min(out.size(), kMaxPendingOutput);
    out.append(bytes, std::min(len, room));
  }

  static constexpr VTermStateCallbacks kState = {
      .putglyph = putGlyph,
      .movecursor = moveCursor,
      .scrollrect = scrollRect,
      .moverect = moveRect,
      .erase = erase,
      .initpen = initPen,
      .setpenattr = setPenAttr,
      .settermprop = termProp,
      .bell = bell,
      .resize = resize,
      .setlineinfo = lineInfo,
  };
};

void TerminalModel::VTermDeleter::operator()(VTerm* vt) const { vterm_free(vt); }

TerminalModel::TerminalModel(int rows, int cols, std::size_t scrollbackLines,
                             std::size_t scrollbackBytes)
    : vt_(vterm_new(clampRows(rows), clampCols(cols))),
      store_(clampRows(rows), clampCols(cols), scrollbackLines, scrollbackBytes, charWidth_),
      outputTo_(&output_) {
  if (!vt_) throw std::bad_alloc();
  vterm_set_utf8(vt_.get(), 1);
  vterm_output_set_callback(vt_.get(), &Callbacks::output, this);
  state_ = vterm_obtain_state(vt_.get());
  vterm_state_set_callbacks(state_, &Callbacks::kState, this);
  vterm_state_reset(state_, 1);
  store_.damageAll();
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
  vtermGuard_.filter(text, static_cast<std::size_t>(rows()) * static_cast<std::size_t>(cols()),
                     charWidth_, filtered_);
  const std::string_view all = filtered_;
  std::size_t done = 0;
  // The saved lines go where the program erased them: what it wrote before then may still
  // scroll into the scrollback, what it writes after stays.
  for (const std::size_t at : vtermGuard_.scrollbackClears()) {
    input(all.substr(done, at - done));
    store_.clearScrollback();
    ++scrollbackClears_;
    done = at;
  }
  input(all.substr(done));
}

void TerminalModel::input(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t taken = vterm_input_write(vt_.get(), bytes.data(), bytes.size());
    if (taken == 0) break;
    bytes.remove_prefix(std::min(taken, bytes.size()));
  }
}

void TerminalModel::resize(int rows, int cols) {
  rows = clampRows(rows);
  cols = clampCols(cols);
  if (rows == this->rows() && cols == this->cols()) return;
  vterm_set_size(vt_.get(), rows, cols);
  // libvterm 0.1.4 keeps what a smaller screen no longer has room for, and then reads and
  // writes past its tables: scroll margins, the saved cursor (ESC 7, and the one the alternate
  // screen keeps), and the cursor itself, above the top when rows go while lines below it are in
  // use. So the margins go back to the whole screen (as xterm does on a resize; programs set
  // them again when told of the new size), the cursor goes back inside, and it is saved again.
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  const std::string reset = "\x1b[r\x1b[s\x1b[" +
                            std::to_string(std::clamp(pos.row, 0, rows - 1) + 1) + ";" +
                            std::to_string(std::clamp(pos.col, 0, cols - 1) + 1) +
                            "H\x1b"
                            "7";
  write(reset);
  store_.damageAll();
}

Cursor TerminalModel::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return {pos.row, pos.col, cursorVisible_};
}

bool TerminalModel::takeBell() { return std::exchange(bell_, false); }

void TerminalModel::pressChar(char32_t ch, unsigned modifiers) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return;
  encodeChar(ch, modifiers);
}

// As xterm sends a typed character: Ctrl makes the control character where there is one (Ctrl+I
// a tab, Ctrl+[ an escape, Ctrl+Space NUL, with Shift or not), Alt puts ESC before it, and the
// character goes as UTF-8 whatever the desktop's locale. Ctrl with a character that has no
// control character goes as libvterm encodes it (CSI u).
void TerminalModel::encodeChar(char32_t ch, unsigned modifiers) {
  std::string bytes;
  const bool alt = modifiers & kAlt;
  if (modifiers & kCtrl) {
    const int control = controlByte(ch);
    if (control < 0) {
      vterm_keyboard_unichar(vt_.get(), ch, vtermModifiers(modifiers));
      return;
    }
    bytes.push_back(static_cast<char>(control));
  } else {
    cp437::appendUtf8(bytes, ch);
  }
  if (alt) bytes.insert(bytes.begin(), '\x1b');
  Callbacks::output(bytes.data(), bytes.size(), this);
}

// Keys whose xterm encoding differs from libvterm 0.1.4's with modifiers: Enter, Tab and
// Backspace keep their byte with Ctrl (libvterm sends CSI u), Alt puts ESC before it. Cursor,
// editing and function keys are libvterm's, which match xterm's (CSI 1;5A, CSI 3;2~, CSI 1;2P).
void TerminalModel::pressKey(Key key, unsigned modifiers) {
  const bool alt = modifiers & kAlt;
  const auto withAlt = [&](std::string_view bytes) {
    std::string out = alt ? "\x1b" : "";
    out.append(bytes);
    Callbacks::output(out.data(), out.size(), this);
  };
  switch (key) {
    case Key::Enter:
      // Newline mode is libvterm's to know.
      vterm_keyboard_key(vt_.get(), VTERM_KEY_ENTER, alt ? VTERM_MOD_ALT : VTERM_MOD_NONE);
      return;
    case Key::Tab:
      if (modifiers & kShift) {
        vterm_keyboard_key(vt_.get(), VTERM_KEY_TAB, VTERM_MOD_SHIFT);
      } else {
        withAlt("\t");
      }
      return;
    case Key::Backspace:
      withAlt((modifiers & kCtrl) ? "\x08" : "\x7f");
      return;
    case Key::Escape:
      withAlt("\x1b");
      return;
    default:
      vterm_keyboard_key(vt_.get(), vtermKey(key), vtermModifiers(modifiers));
      return;
  }
}

std::string TerminalModel::takeOutput() {
  // Typed keys pass here (a password typed to a program): nothing of them stays behind.
  std::string out = output_;
  explicit_bzero(output_.data(), output_.capacity());
  output_.clear();
  return out;
}

void TerminalModel::line(long number, std::vector<Cell>& cells, LineAttrs& attrs) const {
  store_.readLine(number - firstLine(), cells, attrs);
  cells.resize(static_cast<std::size_t>(cols()), kBlankCell);
}

void TerminalModel::viewLine(long offset, int row, std::vector<Cell>& cells) const {
  LineAttrs attrs;
  line(screenTop() - offset + row, cells, attrs);
}

std::string TerminalModel::text(TextPoint from, TextPoint to) const {
  std::string out;
  if (to.line < from.line || (to.line == from.line && to.col <= from.col)) return out;
  std::vector<Cell> cells;
  LineAttrs attrs;
  const long first = firstLine();
  const long end = first + store_.viewLines();
  for (long line = std::max(from.line, first); line <= to.line && line < end; ++line) {
    store_.readLine(line - first, cells, attrs);
    const auto start = static_cast<std::size_t>(line == from.line ? std::max(from.col, 0) : 0);
    const std::size_t end =
        line == to.line ? std::min(cells.size(), static_cast<std::size_t>(std::max(to.col, 0)))
                        : cells.size();
    const std::size_t lineStart = out.size();
    for (std::size_t col = start; col < end; ++col) {
      const Cell& c = cells[col];
      if (c.width == 0) continue;
      cp437::appendUtf8(out, c.ch);
      for (char32_t mark : c.combining) {
        if (mark == 0) break;
        cp437::appendUtf8(out, mark);
      }
    }
    const bool joins = attrs.wrapped && line != to.line && end == cells.size();
    if (!joins) {
      const std::size_t kept = out.find_last_not_of(' ');
      out.resize(kept == std::string::npos || kept < lineStart ? lineStart : kept + 1);
      if (line != to.line) out.push_back('\n');
    }
  }
  return out;
}

bool TerminalModel::bracketedPaste() {
  // libvterm keeps the mode to itself and writes the opening bracket only when it is on.
  std::string probe;
  outputTo_ = &probe;
  vterm_keyboard_start_paste(vt_.get());
  outputTo_ = &output_;
  return !probe.empty();
}

// libvterm 0.1.4 reports buttons even to a program that asked for nothing, and a wheel's
// release, which xterm never sends; otherwise its reports are xterm's, in both encodings.
void TerminalModel::mouseMove(int row, int col, unsigned modifiers) {
  if (mouseMode_ == MouseMode::None || row < 0 || col < 0 || row >= rows() || col >= cols()) return;
  vterm_mouse_move(vt_.get(), row, col, vtermModifiers(modifiers));
}

void TerminalModel::mouseButton(int button, bool pressed, int row, int col, unsigned modifiers) {
  if (mouseMode_ == MouseMode::None || row < 0 || col < 0 || row >= rows() || col >= cols() ||
      button < 1 || button > 5 || (button > 3 && !pressed))
    return;
  vterm_mouse_move(vt_.get(), row, col, vtermModifiers(modifiers));
  vterm_mouse_button(vt_.get(), button, pressed, vtermModifiers(modifiers));
}

void TerminalModel::paste(std::string_view text, util::WipedBytes& out) {
  static constexpr std::string_view kStart = "\x1b[200~";
  static constexpr std::string_view kEnd = "\x1b[201~";
  const bool bracketed = bracketedPaste();
  if (bracketed) out.append(kStart);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x1b') continue;
    // U+0080 to U+009F, the C1 controls, among them CSI.
    if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(c == '\n' ? '\r' : c);
  }
  if (bracketed) out.append(kEnd);
}

}  // namespace shell

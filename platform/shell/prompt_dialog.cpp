// The prompt dialog's window and its one control. The control's picture is drawn whole on every
// change: it is a few rows, and it changes only when the person types.
#include "platform/shell/prompt_dialog.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/cp437/cp437.h"
#include "platform/pm/display.h"
#include "platform/pm/shell_hooks.h"
#include "platform/pmwin.h"

namespace shell {
namespace {

// Asks the person for one answer in a modal window and holds it until the owner has read it. The
// window procedure finds the dialog through the window's user pointer and hands keys to onKey,
// which edits the field, moves the focus or ends the dialog; after an edit or a move, draw builds
// a fresh grid of cells. The constructor and draw must wrap the text to the same width, because
// the window's height is computed from the line count. Once finish has run, further keys change
// nothing, and the answer stays readable until the destructor wipes it.
constexpr const char* kClass = "VelkoraPromptDialog";
constexpr const char* kTitle = "SES-Anmeldung";
constexpr int kMostTextCols = 60;
constexpr std::u32string_view kOk = U"[ OK ]";
constexpr std::u32string_view kCancel = U"[ Abbrechen ]";

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  while (!utf8.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(utf8);
    // A length of 0 means the decoder could not go on, so the whole rest is taken and stands as a
    // single '?'. Without this the loop would not advance.
    const std::size_t taken = d.length == 0 ? utf8.size() : d.length;
    out += d.length == 0 ? U'?' : d.ch;
    utf8.remove_prefix(taken);
  }
  return out;
}

// Columns a run of characters takes.
int columnsOf(std::u32string_view text, CharWidth& widths) {
  int cols = 0;
  for (char32_t ch : text) cols += widths.width(ch);
  return cols;
}

// Word-wrapped lines of at most `width` columns; words longer than a line are cut.
std::vector<std::u32string> wrap(std::u32string_view text, int width, CharWidth& widths) {
  std::vector<std::u32string> lines;
  std::u32string line;
  int lineCols = 0;
  // With width 10, "aaaa bbbbb cc" gives "aaaa bbbbb" (4 + 1 + 5 = 10 still fits) and then "cc".
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(U' ', at);
    std::u32string_view word = text.substr(at, space == text.npos ? text.npos : space - at);
    at = space == text.npos ? text.size() : space + 1;
    // Two spaces in a row give an empty word, so runs of spaces shrink to one.
    if (word.empty()) continue;
    int wordCols = columnsOf(word, widths);
    // With width 4, "abcdefghij" leaves "abcd" and "efgh" as lines of their own, and "ij" goes on
    // below as an ordinary word that later words may join.
    while (wordCols > width) {
      if (!line.empty()) lines.push_back(std::exchange(line, {}));
      lineCols = 0;
      std::size_t cut = 0;
      for (int cols = 0; cut < word.size() && cols + widths.width(word[cut]) <= width; ++cut)
        cols += widths.width(word[cut]);
      // Taking at least one character keeps the loop moving; that line is then wider than asked.
      if (cut == 0) cut = 1;  // a wide character where a line has one column
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      wordCols = columnsOf(word, widths);
    }
    if (word.empty()) continue;
    if (!line.empty() && lineCols + 1 + wordCols > width) {
      lines.push_back(std::exchange(line, {}));
      lineCols = 0;
    }
    if (!line.empty()) {
      line += U' ';
      ++lineCols;
    }
    line += word;
    lineCols += wordCols;
  }
  // An empty text still gives one empty line, so the result has at least one entry.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

int desktopCols() {
  RECTL desktop{};
  WinQueryWindowRect(HWND_DESKTOP, &desktop);
  return static_cast<int>(desktop.xRight / pm::kCellWidth);
}

int desktopRows() {
  RECTL desktop{};
  WinQueryWindowRect(HWND_DESKTOP, &desktop);
  return static_cast<int>(desktop.yTop / pm::kCellHeight);
}

// A desktop of 80 columns gives 70, cut to 60; one of 50 gives 40; one of 20 gives the floor of
// 16.
int textCols() { return std::clamp(desktopCols() - 10, 16, kMostTextCols); }

ULONG longOf(MPARAM mp) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(mp)); }

MRESULT clientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  auto* dialog = static_cast<PromptDialog*>(WinQueryWindowPtr(hwnd, QWL_USER));
  // The pointer is set only after the window exists and is cleared before it is destroyed, so
  // messages sent at either time arrive here without a dialog.
  if (dialog == nullptr) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case pm::WM_TERMKEY: {
      // The low 16 bits carry the KC_ flags and the high 16 the virtual key: 0x000F0002 splits
      // into flags 2 and key 15.
      const ULONG keys = longOf(mp2);
      dialog->onKey(static_cast<char32_t>(longOf(mp1)), keys & 0xFFFF, keys >> 16);
      return nullptr;
    }
    case pm::WM_CONTENTSIZE:
      dialog->draw();
      return nullptr;
    case WM_CLOSE:
      // Swallowed, so a close request does not reach the default procedure; the dialog ends
      // through finish.
      return nullptr;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), what);
}

}  // namespace

PromptDialog::PromptDialog(HAB hab, bool hidden, std::string_view text)
    : hidden_(hidden), text_(text) {
  if (!WinRegisterClass(hab, kClass, clientProc, 0, 0)) fail("prompt dialog class");
  ULONG flags = FCF_TITLEBAR | FCF_DLGBORDER | FCF_SYSMODAL;
  frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, kClass, kTitle, 0, NULLHANDLE, 0, &client_);
  if (frame_ == NULLHANDLE || client_ == NULLHANDLE || !WinSetWindowPtr(client_, QWL_USER, this) ||
      !pm::setClientContent(client_, true)) {
    // A constructor that throws gets no destructor call, so the frame has to be destroyed here.
    if (frame_ != NULLHANDLE) WinDestroyWindow(frame_);
    fail("prompt dialog");
  }
  // Inside: a blank row, the text, a blank row, the field, a blank row, the buttons, a blank row;
  // two columns either side. The border adds a cell all round.
  const int lines = static_cast<int>(wrap(decode(text_), textCols(), widths_).size());
  // Four columns of margin and two of border: the client is textCols() + 4 wide, and draw takes
  // the 4 off again before it wraps.
  const int cols = textCols() + 4 + 2;
  const int rows = lines + 6 + 2;
  // On a desktop of 80 by 25 cells, two lines of text give 66 by 10 cells at x = 7, y = 7. The
  // floor of 0 keeps the origin on a desktop smaller than the dialog.
  const int x = std::max(0, (desktopCols() - cols) / 2);
  const int y = std::max(0, (desktopRows() - rows) / 2);
  WinSetWindowPos(frame_, HWND_TOP, x * pm::kCellWidth, y * pm::kCellHeight, cols * pm::kCellWidth,
                  rows * pm::kCellHeight,
                  SWP_MOVE | SWP_SIZE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
  draw();
}

PromptDialog::~PromptDialog() {
  // Cleared before the window goes, so messages sent while it is being destroyed do not reach an
  // object that is ending.
  WinSetWindowPtr(client_, QWL_USER, nullptr);
  WinDestroyWindow(frame_);
  field_.wipe();
}

void PromptDialog::finish(bool given) {
  finished_ = true;
  given_ = given;
  // A cancelled answer is wiped at once; a given one has to stay for answer().
  if (!given) field_.wipe();
}

void PromptDialog::onKey(char32_t ch, unsigned flags, unsigned vk) {
  // The owner may take the result some time after finish, and keys arriving in between must not
  // alter it.
  if (finished_) return;
  const bool virtualKey = (flags & KC_VIRTUALKEY) != 0;
  if (virtualKey && vk == VK_ESC) return finish(false);
  // Enter in the field counts as OK; only the Cancel button turns it into a cancel.
  if (virtualKey && (vk == VK_ENTER || vk == VK_NEWLINE)) return finish(focus_ != Focus::Cancel);
  if (virtualKey && (vk == VK_TAB || vk == VK_BACKTAB)) {
    // Two steps forward among three places is one step back: from Ok, (1 + 2) % 3 = 0 is Field.
    const int step = vk == VK_TAB ? 1 : 2;
    focus_ = static_cast<Focus>((static_cast<int>(focus_) + step) % 3);
  } else if (virtualKey && vk == VK_SPACE && focus_ != Focus::Field) {
    return finish(focus_ == Focus::Ok);
  } else if (virtualKey && vk == VK_BACKSPACE && focus_ == Focus::Field) {
    // Back over one whole character: its continuation bytes and its lead.
    std::size_t size = field_.size();
    while (size > 0 && (static_cast<unsigned char>(field_.view()[size - 1]) & 0xC0) == 0x80) --size;
    // For "a" followed by a two-byte character the size is 3; the loop passes the continuation
    // byte to reach 2, and shrinking to 1 drops the lead. An empty field stays at 0.
    field_.shrink(size > 0 ? size - 1 : 0);
  } else if ((flags & KC_CHAR) != 0 && (flags & (KC_CTRL | KC_ALT)) == 0 && ch >= 0x20 &&
             !(ch >= 0x7F && ch <= 0x9F) && focus_ == Focus::Field) {
    // Control characters, DEL and 0x80 to 0x9F do not get here, nor do keys held with Ctrl or Alt.
    char bytes[4];
    const int length = cp437::encodeUtf8(ch, bytes);
    // What does not fit is not taken: PAM takes no more.
    (void)field_.append(std::string_view(bytes, static_cast<std::size_t>(length)));
    // The stack copy may be part of a password; explicit_bzero is not optimised away as a plain
    // memset could be.
    explicit_bzero(bytes, sizeof bytes);
  } else {
    return;
  }
  draw();
}

void PromptDialog::draw() {
  const auto [cols, rows] = pm::contentSize(client_);
  // A client without cells has nothing to draw into.
  if (cols <= 0 || rows <= 0) return;
  pm::CellGrid picture(cols, rows);
  // Places a character at (col, row) if it fits before column `end`: a wide one takes two cells
  // (the second its right half), a combining mark joins the character left of it. The columns
  // taken.
  const auto put = [&](int col, int row, char32_t ch, pm::Style style, int end) {
    const int width = ch == U' ' ? 1 : widths_.width(ch);
    if (width == 0) {
      if (col == 0 || !picture.contains(col - 1, row)) return 0;
      int base = col - 1;
      // A cell of width 0 is the right half of a wide character, so the mark belongs one cell
      // further left.
      if (picture.at(base, row).width == 0 && base > 0) --base;
      // The mark takes the first free slot; when all are taken it is dropped.
      for (char32_t& mark : picture.at(base, row).combining) {
        if (mark != 0) continue;
        mark = ch;
        break;
      }
      return 0;
    }
    // Returning 0 leaves the caller's column where it was. The row check also drops text lines
    // below the last row.
    if (col + width > std::min(end, cols) || !picture.contains(col, row)) return 0;
    pm::Cell& cell = picture.at(col, row);
    cell = pm::Cell{};
    cell.style = style;
    cell.ch = ' ';
    cell.text = ch == U' ' ? 0 : ch;
    cell.width = static_cast<std::uint8_t>(width);
    if (width == 2) {
      pm::Cell& right = picture.at(col + 1, row);
      right = pm::Cell{};
      right.style = style;
      right.ch = ' ';
      right.width = 0;
    }
    return width;
  };
  // Blanks go down first, so cells that get no text still carry the window's style.
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col) put(col, row, U' ', pm::Style::Window, cols);
  const auto lines = wrap(decode(text_), std::max(cols - 4, 1), widths_);
  int row = 1;
  for (const std::u32string& line : lines) {
    int col = 2;
    for (char32_t ch : line) col += put(col, row, ch, pm::Style::Window, cols - 2);
    ++row;
  }
  ++row;
  // The field: its last characters where they take more than the row, one column kept for the
  // cursor.
  const int fieldCols = std::max(cols - 4, 1);
  std::array<char32_t, auth::kAnswerCapacity> shown{};
  std::size_t count = 0;
  for (std::string_view rest = field_.view(); !rest.empty() && count < shown.size(); ++count) {
    const cp437::Decoded d = cp437::decodeUtf8(rest);
    // A hidden answer shows a star even for bytes that do not decode.
    shown[count] = hidden_ ? U'*' : (d.length == 0 ? U'?' : d.ch);
    rest.remove_prefix(d.length == 0 ? rest.size() : d.length);
  }
  std::size_t first = count;
  // Walks back from the end while the characters fit. With 60 field columns and 70 narrow
  // characters, 59 fit, so first is 11 and the cursor lands in the field's last column.
  for (int used = 0; first > 0 && used + widths_.width(shown[first - 1]) <= fieldCols - 1;)
    used += widths_.width(shown[--first]);
  for (int col = 0; col < fieldCols; ++col) put(2 + col, row, U' ', pm::Style::Field, cols);
  int cursorCol = 2;
  for (std::size_t at = first; at < count; ++at)
    cursorCol += put(cursorCol, row, shown[at], pm::Style::Field, 2 + fieldCols);
  // The array holds the typed characters when the prompt is not hidden, so it is cleared as soon
  // as they are placed.
  explicit_bzero(shown.data(), shown.size() * sizeof shown[0]);
  const int fieldRow = row;
  row += 2;
  // The labels are plain ASCII, so their sizes are also their columns: 6 + 2 + 13 = 21. In a
  // client of 64 columns OK starts at 21 and Abbrechen at 29.
  const int buttonsCols = static_cast<int>(kOk.size() + 2 + kCancel.size());
  const int okCol = std::max(0, (cols - buttonsCols) / 2);
  const int cancelCol = okCol + static_cast<int>(kOk.size()) + 2;
  for (std::size_t i = 0; i < kOk.size(); ++i)
    put(okCol + static_cast<int>(i), row, kOk[i],
        focus_ == Focus::Ok ? pm::Style::FocusButton : pm::Style::DefaultButton, cols);
  for (std::size_t i = 0; i < kCancel.size(); ++i)
    put(cancelCol + static_cast<int>(i), row, kCancel[i],
        focus_ == Focus::Cancel ? pm::Style::FocusButton : pm::Style::Button, cols);
  const pm::CellRect all{0, 0, cols, rows};
  std::optional<std::pair<int, int>> cursor;
  // No cursor is passed while a button has the focus.
  if (focus_ == Focus::Field) cursor = std::pair{std::min(cursorCol, cols - 1), fieldRow};
  pm::showContent(client_, picture, std::span(&all, 1), cursor);
  // The picture held what was shown; its copy in the window manager is the display's.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // This has to follow showContent, which reads the picture.
      picture.at(c, r).text = 0;
      picture.at(c, r).combining = {};
    }
}

}  // namespace shell

// WinMessageBox: a centred box with the text wrapped to lines (line feeds kept), an optional
// caption in its title and an OK button; modal to its owner, on the calling thread.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pm/controls.h"
#include "platform/pm/desktop.h"
#include "platform/pm/dialog.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/layout.h"

namespace pm {
namespace {

// Builds a message box as an ordinary modal frame with one static control per text line and an OK
// button. The text is wrapped first, because the line count and the longest line set the box's
// size, and the size sets its position. All windows are made under one hold of the desktop lock,
// so no other thread holding it sees a partly filled box. The modal loop then runs on the handle
// alone, after the lock is released.
constexpr int kMaxTextWidth = 60;

// Wraps each paragraph at word boundaries; words longer than a line are cut.
std::vector<std::string> wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view paragraph =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
    std::string line;
    std::size_t at = 0;
    bool any = false;
    while (at < paragraph.size()) {
      const std::size_t space = paragraph.find(' ', at);
      std::string_view word =
          paragraph.substr(at, space == std::string_view::npos ? paragraph.npos : space - at);
      at = space == std::string_view::npos ? paragraph.size() : space + 1;
      // Leading and repeated spaces give empty words, so runs of spaces shrink to the single one
      // added when words are joined.
      if (word.empty()) continue;
      // At width 10, a word of 23 letters becomes two full lines, and its last 3 letters begin a
      // line that later words may join.
      while (static_cast<int>(word.size()) > width) {
        if (!line.empty()) lines.push_back(std::exchange(line, {}));
        lines.emplace_back(word.substr(0, static_cast<std::size_t>(width)));
        word.remove_prefix(static_cast<std::size_t>(width));
        any = true;
      }
      if (word.empty()) continue;
      // The 1 is the joining space: at width 10, words of 5 and 4 letters share a line, while 5
      // and 5 would need 11 and are split.
      if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
        lines.push_back(std::exchange(line, {}));
      }
      if (!line.empty()) line += ' ';
      line += word;
      any = true;
    }
    // A paragraph without words still yields one empty line, which keeps blank lines and means
    // that empty text gives one line, not none.
    if (!line.empty() || !any) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

MRESULT messageBoxProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) {  // OK, Enter, Esc: all mean OK here
    WinDismissDlg(hwnd, MBID_OK);
    return nullptr;
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

}  // namespace
}  // namespace pm

using pm::Desktop;
using pm::Window;

ULONG WinMessageBox(HWND, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow, ULONG) {
  return pm::failSafe(ULONG{MBID_ERROR}, [&]() -> ULONG {
    Desktop& d = pm::desktop();
    HWND hwnd = NULLHANDLE;
    {
      std::lock_guard lock(d.mutex);
      pm::Queue* queue = d.currentQueue();
      if (!queue) return MBID_ERROR;
      const std::string caption = pszCaption ? pszCaption : "";
      // A terminal of 80 columns gives 60, one of 40 gives 34; below 14 columns the width stays at
      // 8.
      const int textWidth = std::clamp(d.cols - 6, 8, pm::kMaxTextWidth);
      const auto lines = pm::wrap(pszText ? pszText : "", textWidth);
      // The caption counts with a space either side, so a long one widens the box beyond the
      // wrapped text.
      int inner = static_cast<int>(caption.size()) + 2;
      for (const auto& line : lines) inner = std::max(inner, static_cast<int>(line.size()));
      inner = std::max(inner, 12);
      const int cols = inner + 4;                           // border and one space either side
      const int rows = static_cast<int>(lines.size()) + 5;  // borders, text, gap, button, gap
      // With 80 columns and a longest line of 30, cols is 34 and the box starts at column 23. The
      // vertical offset counts from the bottom, as window positions do.
      const int col = (d.cols - cols) / 2;
      const int fromBottom = (d.rows - rows) / 2;
      auto w = std::make_unique<Window>();
      // The handle is also kept outside the block, for the cleanup below and for runModal.
      w->hwnd = hwnd = d.newHandle();
      w->kind = pm::WindowKind::Frame;
      w->id = idWindow;
      w->style = FS_DLGBORDER;
      w->frameFlags = caption.empty() ? 0 : FCF_TITLEBAR;
      w->text = caption;
      w->proc = pm::messageBoxProc;
      w->queue = queue;
      w->modal = true;
      w->x = col * pm::kCellWidth;
      w->y = fromBottom * pm::kCellHeight;
      w->cx = cols * pm::kCellWidth;
      w->cy = rows * pm::kCellHeight;
      if (d.find(hwndOwner)) w->owner = hwndOwner;
      Window& box = d.add(std::move(w));
      try {
        // Rows counted from the box's bottom: border 0, gap 1, button 2, gap 3, text from 4 up.
        for (std::size_t i = 0; i < lines.size(); ++i) {
          // Text runs downwards while rows count upwards: 3 lines make 8 rows, so the lines land
          // on rows 6, 5 and 4, with the top border on 7.
          const LONG row = rows - 2 - static_cast<LONG>(i);
          pm::createChild(d, box, WC_STATIC, 0, lines[i].c_str(), 2 * pm::kCellWidth,
                          row * pm::kCellHeight, inner * pm::kCellWidth, pm::kCellHeight,
                          WS_VISIBLE | SS_TEXT | DT_LEFT);
        }
        const int buttonCols = 8;
        Window* ok = pm::createChild(
            d, box, WC_BUTTON, DID_OK, "OK", ((cols - buttonCols) / 2) * pm::kCellWidth,
            2 * pm::kCellHeight, buttonCols * pm::kCellWidth, pm::kCellHeight,
            WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT);
        box.focus = ok ? ok->hwnd : NULLHANDLE;
      } catch (...) {
        d.remove(hwnd);  // no half-made box stays behind
        throw;
      }
    }
    return pm::runModal(hwnd, false);
  });
}

// The status line's texts and their drawing.
#include "platform/pm/status_line.h"

#include <mutex>
#include <string>

#include "platform/pm/session_end.h"

namespace pm {
namespace {

struct StatusText {
  std::mutex mutex;
  std::string left;
  std::string right;
};

StatusText& status() {
  static StatusText* text = new StatusText;  // never destroyed: the display may draw at exit
  return *text;
}

void putText(CellGrid& grid, int col, std::string_view text, int limit) {
  for (std::size_t i = 0; i < text.size() && col < limit; ++i, ++col) {
    grid.put(col, 0, Cell{static_cast<std::uint8_t>(text[i]), Style::StatusLine});
  }
}

}  // namespace

bool storeStatusLine(std::string_view left, std::string_view right) {
  StatusText& s = status();
  std::lock_guard lock(s.mutex);
  if (s.left == left && s.right == right) return false;
  s.left.assign(left);
  s.right.assign(right);
  return true;
}

bool statusLineShown() {
  StatusText& s = status();
  std::lock_guard lock(s.mutex);
  return !s.left.empty() || !s.right.empty();
}

void drawStatusLine(CellGrid& grid, bool sessionEndHint) {
  StatusText& s = status();
  std::lock_guard lock(s.mutex);
  if ((s.left.empty() && s.right.empty()) || grid.rows() == 0) return;
  const int cols = grid.cols();
  for (int col = 0; col < cols; ++col) grid.put(col, 0, Cell{' ', Style::StatusLine});
  const int leftEnd = s.left.empty() ? 0 : 1 + static_cast<int>(s.left.size());
  putText(grid, 1, s.left, cols - 1);
  // The keys on the right are a hint; what the left says matters more, so it keeps its room. The
  // way out of a system-modal window matters more than keys that cannot pass it.
  const int firstFree = leftEnd == 0 ? 1 : leftEnd + 2;
  auto fits = [&](std::string_view right) {
    return !right.empty() && cols - 1 - static_cast<int>(right.size()) >= firstFree;
  };
  std::string right = s.right;
  if (sessionEndHint) {
    right = std::string(kSessionEndHint) + (s.right.empty() ? "" : "  ") + s.right;
    if (!fits(right)) right = kSessionEndHint;
  }
  if (fits(right)) putText(grid, cols - 1 - static_cast<int>(right.size()), right, cols - 1);
}

}  // namespace pm

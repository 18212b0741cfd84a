// A command window's session: pty output into the terminal model, keys and the emulator's
// answers out to the pty, the model's cells painted as terminal cells, and the client's size
// followed by the model and the pty. Used by the desktop shell's threads and the display.
#include "platform/shell/command_session.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/pmwin.h"
#include "platform/shell/window_cell.h"

namespace shell {

namespace {

std::optional<Key> keyOf(std::uint16_t vk) {
  switch (vk) {
    case VK_NEWLINE:
    case VK_ENTER:
      return Key::Enter;
    case VK_TAB:
    case VK_BACKTAB:
      return Key::Tab;
    case VK_BACKSPACE:
      return Key::Backspace;
    case VK_ESC:
      return Key::Escape;
    case VK_UP:
      return Key::Up;
    case VK_DOWN:
      return Key::Down;
    case VK_LEFT:
      return Key::Left;
    case VK_RIGHT:
      return Key::Right;
    case VK_INSERT:
      return Key::Insert;
    case VK_DELETE:
      return Key::Delete;
    case VK_HOME:
      return Key::Home;
    case VK_END:
      return Key::End;
    case VK_PAGEUP:
      return Key::PageUp;
    case VK_PAGEDOWN:
      return Key::PageDown;
    default:
      break;
  }
  if (vk >= VK_F1 && vk <= VK_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (vk - VK_F1));
  return std::nullopt;
}

void setPtySize(int pty, int rows, int cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (pty >= 0) ioctl(pty, TIOCSWINSZ, &size);
}

}  // namespace

CommandSession::CommandSession(int id, std::string user, util::UniqueFd pty, int wake, int rows,
                               int cols)
    : id_(id),
      user_(std::move(user)),
      pty_(std::move(pty)),
      wake_(wake),
      model_(rows, cols),
      appliedRows_(model_.rows()),
      appliedCols_(model_.cols()) {
  setPtySize(pty_.get(), model_.rows(), model_.cols());
}

void CommandSession::paint(pm::CellGrid& grid, int col, int row, int cols, int rows) {
  std::lock_guard lock(mutex_);
  if (cols != paintedCols_ || rows != paintedRows_) {
    paintedCols_ = cols;
    paintedRows_ = rows;
    if (cols != appliedCols_ || rows != appliedRows_) wakeLocked();
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      pm::Cell out;
      out.style = pm::Style::Terminal;
      out.text = U' ';
      if (r < model_.rows() && c < model_.cols()) {
        const Cell& in = model_.cell(r, c);
        // Half a wide character, where the other half falls outside, shows as a blank.
        const bool rightCut = in.width == 2 && (c + 1 >= cols || col + c + 1 >= grid.cols());
        const bool leftCut = in.width == 0 && (c == 0 || col + c <= 0);
        out = rightCut || leftCut ? windowCellStyle(in) : windowCell(in);
      }
      grid.put(col + c, row + r, out);
    }
  }
}

void CommandSession::desktopResized(int cols, int rows) {
  std::lock_guard lock(mutex_);
  if (placedCols_ != 0 && (cols != placedCols_ || rows != placedRows_)) {
    placementRequested_ = true;
    wakeLocked();
  }
}

std::optional<std::pair<int, int>> CommandSession::cursor() {
  std::lock_guard lock(mutex_);
  if (!cursor_.visible || cursor_.row >= paintedRows_ || cursor_.col >= paintedCols_)
    return std::nullopt;
  return std::pair{cursor_.col, cursor_.row};
}

CommandSession::Output CommandSession::readOutput(std::size_t budget) {
  char buffer[16 * 1024];
  while (budget > 0) {
    const ssize_t n = ::read(pty_.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(mutex_);
      model_.feed(std::span<const char>(buffer, static_cast<std::size_t>(n)));
      queueInputLocked(model_.takeOutput());  // the emulator's answers to queries
      budget -= std::min(budget, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Output::Drained;
    } else {
      return Output::Ended;  // EOF, or EIO once the session's side is closed
    }
  }
  return Output::More;
}

bool CommandSession::writeInput() {
  std::lock_guard lock(mutex_);
  while (!input_.empty() && pty_) {
    const ssize_t n = ::write(pty_.get(), input_.data(), input_.size());
    if (n > 0) {
      input_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    } else {
      input_.clear();  // the pty is gone: its end shows as the end of its output
    }
  }
  input_.clear();
  return true;
}

bool CommandSession::hasInput() {
  std::lock_guard lock(mutex_);
  return !input_.empty();
}

CommandSession::Redraw CommandSession::takeRedraw() {
  std::lock_guard lock(mutex_);
  Redraw redraw;
  redraw.changed = !model_.takeDamage().empty();
  const Cursor now = model_.cursor();
  redraw.changed = redraw.changed || now != cursor_;
  cursor_ = now;
  redraw.bell = model_.takeBell();
  return redraw;
}

bool CommandSession::followSize() {
  std::lock_guard lock(mutex_);
  if (paintedRows_ <= 0 || paintedCols_ <= 0) return false;
  if (paintedRows_ == appliedRows_ && paintedCols_ == appliedCols_) return false;
  appliedRows_ = paintedRows_;
  appliedCols_ = paintedCols_;
  model_.resize(appliedRows_, appliedCols_);
  setPtySize(pty_.get(), model_.rows(), model_.cols());
  return true;
}

bool CommandSession::takePlacementRequest() {
  std::lock_guard lock(mutex_);
  return std::exchange(placementRequested_, false);
}

void CommandSession::closePty() {
  std::lock_guard lock(mutex_);
  pty_.reset();
  input_.clear();
}

void CommandSession::detach() {
  std::lock_guard lock(mutex_);
  wake_ = -1;
}

void CommandSession::press(char32_t ch, std::uint16_t flags, std::uint16_t vk) {
  if (flags & KC_KEYUP) return;
  const unsigned mods = ((flags & KC_CTRL) ? kCtrl : 0u) | ((flags & KC_ALT) ? kAlt : 0u);
  const auto key = (flags & KC_VIRTUALKEY) ? keyOf(vk) : std::nullopt;
  if (ch == 0 && (flags & KC_VIRTUALKEY) && vk == VK_SPACE) ch = U' ';
  std::lock_guard lock(mutex_);
  if (key) {
    const bool shift = (flags & KC_SHIFT) || vk == VK_BACKTAB;
    model_.pressKey(*key, mods | (shift ? kShift : 0u));
  } else if (ch != 0) {
    model_.pressChar(ch, mods);
  } else {
    return;
  }
  queueInputLocked(model_.takeOutput());
}

void CommandSession::placedFor(int cols, int rows, int clientCols, int clientRows) {
  std::lock_guard lock(mutex_);
  placedCols_ = cols;
  placedRows_ = rows;
  if (clientCols != paintedCols_ || clientRows != paintedRows_) {
    paintedCols_ = clientCols;
    paintedRows_ = clientRows;
    wakeLocked();
  }
}

void CommandSession::setWindows(HWND frame, HWND client) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
  client_ = client;
}

HWND CommandSession::frame() {
  std::lock_guard lock(mutex_);
  return frame_;
}

HWND CommandSession::client() {
  std::lock_guard lock(mutex_);
  return client_;
}

void CommandSession::wakeLocked() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]]
    const ssize_t n = ::write(wake_, &one, sizeof one);
}

void CommandSession::queueInputLocked(std::string bytes) {
  if (bytes.empty() || !pty_) return;
  const std::size_t room = kMaxPendingInput - std::min(input_.size(), kMaxPendingInput);
  input_.append(bytes, 0, std::min(bytes.size(), room));
  wakeLocked();
}

}  // namespace shell

// A command window's session: pty output into the terminal model, keys and the emulator's
// answers out to the pty, the desktop's own keys for its view, the model's damage handed to the
// window manager as cells of the view, and the client's size followed by the model and the pty.
// Called on the desktop shell's thread only.
#include "platform/shell/command_session.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pm/shell_hooks.h"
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

// Keys that are the desktop's, never the program's: the view's and the clipboard's always, the
// copy mode's while the view is scrolled back.
enum class ViewKey {
  None,
  ScrollBack,
  ScrollForward,
  Paste,
  CursorUp,
  CursorDown,
  CursorLeft,
  CursorRight,
  PageUp,
  PageDown,
  StartSelection,
  Copy,
  Leave,
};

struct ViewKeyBinding {
  std::uint16_t vk;         // a virtual key, or 0
  char32_t ch;              // else a character as typed
  std::uint16_t modifiers;  // exactly these of KC_SHIFT, KC_CTRL, KC_ALT
  bool copyMode;            // only while the view is scrolled back
  ViewKey action;
};

constexpr ViewKeyBinding kViewKeys[] = {
    {VK_PAGEUP, 0, KC_SHIFT, false, ViewKey::ScrollBack},
    {VK_PAGEDOWN, 0, KC_SHIFT, false, ViewKey::ScrollForward},
    {VK_INSERT, 0, KC_SHIFT, false, ViewKey::Paste},
    {VK_UP, 0, 0, true, ViewKey::CursorUp},
    {VK_DOWN, 0, 0, true, ViewKey::CursorDown},
    {VK_LEFT, 0, 0, true, ViewKey::CursorLeft},
    {VK_RIGHT, 0, 0, true, ViewKey::CursorRight},
    {VK_PAGEUP, 0, 0, true, ViewKey::PageUp},
    {VK_PAGEDOWN, 0, 0, true, ViewKey::PageDown},
    {VK_SPACE, 0, 0, true, ViewKey::StartSelection},
    {VK_NEWLINE, 0, 0, true, ViewKey::Copy},
    {VK_ENTER, 0, 0, true, ViewKey::Copy},
    {VK_ESC, 0, 0, true, ViewKey::Leave},
    {0, U'q', 0, true, ViewKey::Leave},
};

ViewKey viewKeyOf(char32_t ch, std::uint16_t flags, std::uint16_t vk, bool copyMode) {
  const auto modifiers = static_cast<std::uint16_t>(flags & (KC_SHIFT | KC_CTRL | KC_ALT));
  const bool virtualKey = flags & KC_VIRTUALKEY;
  for (const ViewKeyBinding& b : kViewKeys) {
    if (b.modifiers != modifiers || (b.copyMode && !copyMode)) continue;
    if (b.vk != 0 ? virtualKey && b.vk == vk : !virtualKey && b.ch == ch) return b.action;
  }
  return ViewKey::None;
}

// The view's mark: reversed, so it stands out from any program's colours.
pm::Cell markCell(char ch) {
  pm::Cell out = windowCellStyle(kBlankCell);
  out.text = static_cast<char32_t>(ch);
  out.attrs = pm::kReverse;
  return out;
}

void setPtySize(int pty, int rows, int cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  ioctl(pty, TIOCSWINSZ, &size);
}

util::UniqueFd nonBlocking(util::UniqueFd pty) {
  const int flags = fcntl(pty.get(), F_GETFL);
  if (flags < 0 || fcntl(pty.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pty");
  return pty;
}

// Half a wide character, where the other half falls outside, shows as a blank of its style.
pm::Cell clippedCell(const Cell& in, int col, int cols) {
  const bool rightCut = in.width == 2 && col + 1 >= cols;
  const bool leftCut = in.width == 0 && col == 0;
  return rightCut || leftCut ? windowCellStyle(in) : windowCell(in);
}

}  // namespace

CommandSession::CommandSession(int id, const std::string& user, util::UniqueFd pty,
                               Clipboard& clipboard, std::size_t scrollbackLines, int number)
    : id_(id),
      pty_(nonBlocking(std::move(pty))),
      clipboard_(clipboard),
      window_(user, number, *this),
      model_(std::max(window_.size().second, 1), std::max(window_.size().first, 1),
             scrollbackLines) {
  setPtySize(pty_.get(), model_.rows(), model_.cols());
}

CommandSession::Output CommandSession::readOutput(std::size_t budget) {
  char buffer[16 * 1024];
  while (budget > 0) {
    const ssize_t n = ::read(pty_.get(), buffer, sizeof buffer);
    if (n > 0) {
      model_.feed(std::span<const char>(buffer, static_cast<std::size_t>(n)));
      changed_ = true;
      queueModelOutput();  // the emulator's answers to queries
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
  while (!input_.empty()) {
    const ssize_t n = ::write(pty_.get(), input_.data(), input_.size());
    if (n > 0) {
      input_.erasePrefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    } else {
      input_.clear();  // the pty is gone: its end shows as the end of its output
    }
  }
  return true;
}

void CommandSession::press(char32_t ch, std::uint16_t flags, std::uint16_t vk) {
  if (flags & KC_KEYUP) return;
  lastInput_ = std::chrono::steady_clock::now();
  const long page = ScrollView::page(model_);
  switch (viewKeyOf(ch, flags, vk, view_.copyMode())) {
    case ViewKey::ScrollBack:
      scrollView(page);
      return;
    case ViewKey::ScrollForward:
      scrollView(-page);
      return;
    case ViewKey::Paste:
      pasteClipboard();
      return;
    case ViewKey::CursorUp:
      view_.moveCursor(model_, -1, 0);
      break;
    case ViewKey::CursorDown:
      view_.moveCursor(model_, 1, 0);
      break;
    case ViewKey::CursorLeft:
      view_.moveCursor(model_, 0, -1);
      break;
    case ViewKey::CursorRight:
      view_.moveCursor(model_, 0, 1);
      break;
    case ViewKey::PageUp:
      view_.movePage(model_, 1);
      break;
    case ViewKey::PageDown:
      view_.movePage(model_, -1);
      break;
    case ViewKey::StartSelection:
      view_.startSelection();
      break;
    case ViewKey::Copy:
      copySelection();
      leaveView();
      return;
    case ViewKey::Leave:
      leaveView();
      return;
    case ViewKey::None:
      // Any other key returns the view to the bottom and goes to the program.
      leaveView();
      sendKey(ch, flags, vk);
      return;
  }
  viewChanged();
}

void CommandSession::sendKey(char32_t ch, std::uint16_t flags, std::uint16_t vk) {
  const unsigned mods = ((flags & KC_CTRL) ? kCtrl : 0u) | ((flags & KC_ALT) ? kAlt : 0u);
  const auto key = (flags & KC_VIRTUALKEY) ? keyOf(vk) : std::nullopt;
  if (ch == 0 && (flags & KC_VIRTUALKEY) && vk == VK_SPACE) ch = U' ';
  if (key) {
    const bool shift = (flags & KC_SHIFT) || vk == VK_BACKTAB;
    model_.pressKey(*key, mods | (shift ? kShift : 0u));
  } else if (ch != 0) {
    model_.pressChar(ch, mods);
  } else {
    return;
  }
  queueModelOutput();
  writeInput();  // what is left waits for the pty to take it (the shell watches for that)
}

void CommandSession::paste(std::string_view text) {
  lastInput_ = std::chrono::steady_clock::now();
  leaveView();         // as a key does
  queueModelOutput();  // what the emulator answered comes first
  util::WipedBytes bytes;
  model_.paste(text, bytes);
  queueInput(bytes.view());
  writeInput();
}

void CommandSession::mouse(const pm::MouseEvent& m) {
  lastInput_ = std::chrono::steady_clock::now();
  // A gesture stays with whoever took its press, whatever Shift does meanwhile. Scrolled back,
  // the rows shown are not the program's screen.
  const bool desktops =
      dragging_ ||
      (buttonsHeld_ == 0 &&
       ((m.flags & KC_SHIFT) || model_.mouseMode() == MouseMode::None || view_.copyMode()));
  if (desktops) {
    desktopMouse(m);
  } else {
    reportMouse(m);
  }
}

void CommandSession::desktopMouse(const pm::MouseEvent& m) {
  using M = pm::MouseEvent;
  const TextPoint at = pointAt(m.row, m.col);
  switch (m.action) {
    case M::Action::Press:
      if (m.button == M::kWheelUp || m.button == M::kWheelDown) {
        scrollView(m.button == M::kWheelUp ? kWheelLines : -kWheelLines);
      } else if (m.button == M::kMiddle) {
        pasteClipboard();
      } else if (m.button == M::kLeft) {
        const int clicks = clicks_.press(at, MultiClick::Clock::now());
        dragging_ = true;
        dragAnchor_ = at;
        dragUnit_ = clicks == 1   ? SelectionUnit::Cell
                    : clicks == 2 ? SelectionUnit::Word
                                  : SelectionUnit::Line;
        if (clicks == 1) {
          clearSelection();
        } else {
          select(at, at, dragUnit_);
        }
      }
      return;
    case M::Action::Motion:
      if (dragging_ && m.button == M::kLeft) {
        // A drag beyond the top or bottom edge takes the view along, a line for each row beyond
        // it, so a selection reaches lines not shown.
        if (m.row < 0) {
          scrollView(-m.row);
        } else if (m.row >= model_.rows()) {
          scrollView(model_.rows() - 1 - m.row);
        }
        select(dragAnchor_, pointAt(m.row, m.col), dragUnit_);
      }
      return;
    case M::Action::Release:
      if (dragging_ && (m.button == M::kLeft || m.button == M::kNoButton)) {
        dragging_ = false;
        copySelection();  // as X's primary selection: the middle button pastes it
      }
      return;
  }
}

void CommandSession::reportMouse(const pm::MouseEvent& m) {
  using Action = pm::MouseEvent::Action;
  const unsigned mods = ((m.flags & KC_CTRL) ? kCtrl : 0u) | ((m.flags & KC_ALT) ? kAlt : 0u);
  const int row = std::clamp(m.row, 0, model_.rows() - 1);
  const int col = std::clamp(m.col, 0, model_.cols() - 1);
  const auto bit = [](int button) { return static_cast<std::uint8_t>(1u << button); };
  switch (m.action) {
    case Action::Press:
      if (m.button == pm::MouseEvent::kWheelUp || m.button == pm::MouseEvent::kWheelDown) {
        model_.mouseButton(m.button == pm::MouseEvent::kWheelUp ? 4 : 5, true, row, col, mods);
      } else if (m.button != pm::MouseEvent::kNoButton) {
        model_.mouseButton(m.button, true, row, col, mods);
        buttonsHeld_ |= bit(m.button);
      }
      break;
    case Action::Release:
      // A terminal that reports in X10 form does not say which button it was: all of them.
      for (int button = pm::MouseEvent::kLeft; button <= pm::MouseEvent::kRight; ++button) {
        const bool named = m.button == button || m.button == pm::MouseEvent::kNoButton;
        if (named && (buttonsHeld_ & bit(button))) {
          model_.mouseButton(button, false, row, col, mods);
          buttonsHeld_ &= static_cast<std::uint8_t>(~bit(button));
        }
      }
      break;
    case Action::Motion:
      model_.mouseMove(row, col, mods);
      break;
  }
  queueModelOutput();
  writeInput();
}

void CommandSession::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0 || (cols == model_.cols() && rows == model_.rows())) return;
  model_.resize(rows, cols);
  setPtySize(pty_.get(), model_.rows(), model_.cols());
  changed_ = true;
}

TextPoint CommandSession::pointAt(int row, int col) const {
  return {view_.top(model_) + std::clamp(row, 0, model_.rows() - 1),
          std::clamp(col, 0, model_.cols() - 1)};
}

void CommandSession::scrollView(long lines) {
  if (view_.scroll(model_, lines)) viewChanged();
}

void CommandSession::select(TextPoint anchor, TextPoint head, SelectionUnit unit) {
  view_.select(Selection{anchor, head, unit});
  viewChanged();
}

void CommandSession::copySelection() {
  if (!view_.selection()) return;
  std::string text = selectedText(*view_.selection(), model_);
  if (!text.empty()) clipboard_.set(text);
  explicit_bzero(text.data(), text.size());
}

void CommandSession::pasteClipboard() {
  if (!clipboard_.text().empty()) paste(clipboard_.text());
}

void CommandSession::leaveView() {
  if (!view_.copyMode() && !view_.selection()) return;
  view_.leave();
  viewChanged();
}

void CommandSession::clearSelection() {
  if (!view_.selection()) return;
  view_.clearSelection();
  viewChanged();
}

void CommandSession::viewChanged() {
  viewChanged_ = true;
  changed_ = true;
}

bool CommandSession::show() {
  changed_ = false;
  const int rows = model_.rows();
  const int cols = model_.cols();
  bool whole = view_.follow(model_) || std::exchange(viewChanged_, false);
  if (picture_.cols() != cols || picture_.rows() != rows) {
    picture_.resize(cols, rows);
    whole = true;
  }
  std::optional<TextRange> selected;
  if (view_.selection()) selected = extentOf(*view_.selection(), model_);
  // Either may change with the text under it, beyond the cells that changed.
  whole = whole || selected != selected_;
  selected_ = selected;
  std::string mark = view_.mark(model_);
  const bool markMoved = mark != mark_;
  mark_ = std::move(mark);

  std::vector<pm::CellRect> changed;
  const std::vector<DamageSpan> damage = model_.takeDamage();
  if (whole) {
    for (int row = 0; row < rows; ++row) drawRow(row, 0, cols);
    changed.push_back(pm::CellRect{0, 0, cols, rows});
  } else {
    // The model's rows as the view shows them: scrolled back, most of them not at all.
    const long shift = model_.screenTop() - view_.top(model_);
    for (const DamageSpan& span : damage) {
      const long row = span.row + shift;
      if (row >= rows) continue;
      drawRow(static_cast<int>(row), span.startCol, span.endCol);
      changed.push_back(
          pm::CellRect{span.startCol, static_cast<int>(row), span.endCol - span.startCol, 1});
    }
    if (markMoved) {
      drawRow(0, 0, cols);
      changed.push_back(pm::CellRect{0, 0, cols, 1});
    }
  }

  Cursor now = model_.cursor();
  if (view_.copyMode()) {
    const TextPoint at = view_.cursor();
    now = Cursor{static_cast<int>(at.line - view_.top(model_)), at.col, true};
  }
  if (!changed.empty() || now != cursor_) {
    cursor_ = now;
    std::optional<std::pair<int, int>> at;
    if (now.visible) at = std::pair{now.col, now.row};
    pm::showContent(window_.client(), picture_, changed, at);
  }
  return model_.takeBell();
}

void CommandSession::drawRow(int row, int startCol, int endCol) {
  const int cols = model_.cols();
  const long line = view_.top(model_) + row;
  const long screenRow = line - model_.screenTop();
  const bool fromScreen = screenRow >= 0;
  if (!fromScreen) {
    LineAttrs attrs;
    model_.line(line, rowCells_, attrs);
  }
  const auto cellAt = [&](int col) -> const Cell& {
    return fromScreen ? model_.cell(static_cast<int>(screenRow), col)
                      : rowCells_[static_cast<std::size_t>(col)];
  };
  // The mark covers the end of the top row; a wide character it cuts shows as a blank.
  const int markStart =
      row == 0 && !mark_.empty() ? std::max(cols - static_cast<int>(mark_.size()), 0) : cols;
  for (int col = startCol; col < endCol; ++col) {
    if (col >= markStart) {
      picture_.at(col, row) = markCell(mark_[static_cast<std::size_t>(col - markStart)]);
      continue;
    }
    const Cell& in = cellAt(col);
    pm::Cell out =
        col == markStart - 1 && in.width == 2 ? windowCellStyle(in) : clippedCell(in, col, cols);
    if (selected_ && selected_->contains(line, col)) out.attrs ^= pm::kReverse;
    picture_.at(col, row) = out;
  }
}

// The model's answers and keys come as a string, wiped here once copied: a key may be a
// password's character.
void CommandSession::queueInput(std::string bytes) {
  queueInput(std::string_view(bytes));
  ::explicit_bzero(bytes.data(), bytes.size());
}

void CommandSession::queueModelOutput() {
  std::string bytes = model_.takeOutput();
  queueInput(bytes);
  explicit_bzero(bytes.data(), bytes.size());
}

void CommandSession::queueInput(std::string_view bytes) {
  const std::size_t room = kMaxPendingInput - std::min(input_.size(), kMaxPendingInput);
  input_.append(bytes.substr(0, std::min(bytes.size(), room)));
}

}  // namespace shell

// The headless display. Waiting is on a condition variable signalled by invalidate(), so a test
// that waits for the screen wakes exactly when the desktop changes.
#include "platform/pm/headless.h"

#include "platform/cp437/cp437.h"
#include "platform/pm/desktop.h"
#include "platform/pmwin.h"

namespace pm {

HeadlessDisplay::HeadlessDisplay(DesktopView& view) : view_(view) {}

std::unique_ptr<Display> makeHeadlessDisplay(DesktopView& view) {
  return std::make_unique<HeadlessDisplay>(view);
}

HeadlessDisplay& headless() {
  Display& display = desktop().watchingDisplay(
      [](Display& d) { return dynamic_cast<HeadlessDisplay*>(&d) != nullptr; },
      makeHeadlessDisplay);
  return static_cast<HeadlessDisplay&>(display);
}

void HeadlessDisplay::invalidate() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void HeadlessDisplay::bell() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++bells_;
    ++generation_;
  }
  changed_.notify_all();
}

int HeadlessDisplay::bells() const {
  std::lock_guard lock(mutex_);
  return bells_;
}

void HeadlessDisplay::resize(int cols, int rows) {
  {
    std::lock_guard lock(mutex_);
    cols_ = cols;
    rows_ = rows;
  }
  view_.resized(cols, rows);
}

void HeadlessDisplay::press(const KeyEvent& key) { view_.keyPressed(key); }

void HeadlessDisplay::key(std::uint16_t vk, std::uint16_t flags) {
  std::uint16_t ch = 0;
  switch (vk) {
    case VK_SPACE:
      ch = ' ';
      break;
    case VK_NEWLINE:
    case VK_ENTER:
      ch = '\r';
      break;
    case VK_TAB:
    case VK_BACKTAB:
      ch = '\t';
      break;
    case VK_ESC:
      ch = 0x1B;
      break;
    case VK_BACKSPACE:
      ch = 0x08;
      break;
    default:
      break;
  }
  press(KeyEvent{static_cast<std::uint16_t>(flags | KC_VIRTUALKEY | (ch ? KC_CHAR : 0)), ch, vk});
}

void HeadlessDisplay::ctrl(char ch) {
  press(KeyEvent{KC_CHAR | KC_CTRL, static_cast<std::uint8_t>(ch), 0});
}

void HeadlessDisplay::alt(char ch) {
  press(KeyEvent{KC_CHAR | KC_ALT, static_cast<std::uint8_t>(ch), 0});
}

void HeadlessDisplay::type(std::string_view utf8) {
  while (!utf8.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(utf8);
    utf8.remove_prefix(d.length ? d.length : utf8.size());
    switch (d.ch) {
      case '\n':
        key(VK_NEWLINE);
        continue;
      case '\t':
        key(VK_TAB);
        continue;
      case 0x1B:
        key(VK_ESC);
        continue;
      case ' ':
        key(VK_SPACE);
        continue;
      default:
        break;
    }
    if (auto byte = cp437::fromUnicode(d.ch); byte && *byte >= 0x20) {
      press(KeyEvent{KC_CHAR, *byte, 0});
    }
  }
}

void HeadlessDisplay::click(int col, int row) { view_.mouseClicked(col, row); }

CellGrid HeadlessDisplay::grid() {
  int cols;
  int rows;
  {
    std::lock_guard lock(mutex_);
    cols = cols_;
    rows = rows_;
  }
  CellGrid g(cols, rows);
  view_.compose(g);
  return g;
}

Cursor HeadlessDisplay::cursor() { return grid().cursor; }

std::string HeadlessDisplay::text() {
  const CellGrid g = grid();
  std::string out;
  for (int row = 0; row < g.rows(); ++row) {
    std::string line;
    for (int col = 0; col < g.cols(); ++col)
      cp437::appendUtf8(line, cp437::toUnicode(g.at(col, row).ch));
    line.erase(line.find_last_not_of(' ') + 1);
    if (row > 0) out += '\n';
    out += line;
  }
  return out;
}

bool HeadlessDisplay::waitUntil(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

bool HeadlessDisplay::waitForInputTaken(std::chrono::milliseconds timeout) {
  return waitUntil(
      [] {
        Desktop& d = desktop();
        std::lock_guard lock(d.mutex);
        return d.input.empty();
      },
      timeout);
}

bool HeadlessDisplay::waitForText(std::string_view utf8, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return text().find(utf8) != std::string::npos; }, timeout);
}

bool HeadlessDisplay::waitWithoutText(std::string_view utf8, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return text().find(utf8) == std::string::npos; }, timeout);
}

}  // namespace pm

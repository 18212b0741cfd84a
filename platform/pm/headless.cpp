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
  // The predicate accepts a display only if it really is a HeadlessDisplay, and the factory passed
  // beside it creates one, so the static_cast below holds in both cases.
  Display& display = desktop().watchingDisplay(
      [](Display& d) { return dynamic_cast<HeadlessDisplay*>(&d) != nullptr; },
      makeHeadlessDisplay);
  return static_cast<HeadlessDisplay&>(display);
}

void HeadlessDisplay::invalidate() noexcept {
  {
    std::lock_guard lock(mutex_);
    // The count changes under mutex_ because waitUntil compares it under the same lock; a bump
    // made outside could fall between a waiter's check and its sleep and be missed. Notifying
    // after the unlock keeps the woken thread from blocking on a mutex still held here.
    ++generation_;
  }
  changed_.notify_all();
}

void HeadlessDisplay::bell() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++bells_;
    // Counted as a change too, so that a waitUntil condition that reads bells() is checked again.
    ++generation_;
  }
  changed_.notify_all();
}

void HeadlessDisplay::endSession() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++sessionEnds_;
    ++generation_;
  }
  changed_.notify_all();
}

void HeadlessDisplay::reportAllMotion(bool on) noexcept {
  {
    std::lock_guard lock(mutex_);
    allMotion_ = on;
    ++generation_;
  }
  changed_.notify_all();
}

bool HeadlessDisplay::reportsAllMotion() const {
  std::lock_guard lock(mutex_);
  return allMotion_;
}

int HeadlessDisplay::sessionEnds() const {
  std::lock_guard lock(mutex_);
  return sessionEnds_;
}

int HeadlessDisplay::bells() const {
  std::lock_guard lock(mutex_);
  return bells_;
}

std::uint64_t HeadlessDisplay::changes() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void HeadlessDisplay::resize(int cols, int rows) {
  {
    std::lock_guard lock(mutex_);
    cols_ = cols;
    rows_ = rows;
  }
  // Called after mutex_ is released: it is not recursive, so a call back into invalidate() or
  // grid() from the view would otherwise deadlock.
  view_.resized(cols, rows);
}

void HeadlessDisplay::press(const KeyEvent& key) { view_.keyPressed(key); }

void HeadlessDisplay::key(std::uint16_t vk, std::uint16_t flags) {
  // The character each key carries, as the terminal's key decoder gives it.
  std::uint16_t ch = 0;
  char32_t typed = 0;
  switch (vk) {
    case VK_SPACE:
      ch = typed = ' ';
      break;
    case VK_NEWLINE:
    case VK_ENTER:
      ch = typed = '\r';
      break;
    case VK_TAB:
    case VK_BACKTAB:
      ch = typed = '\t';
      break;
    case VK_ESC:
      ch = typed = 0x1B;
      break;
    case VK_BACKSPACE:
      ch = typed = 0x08;
      break;
    default:
      break;
  }
  // KC_CHAR is set only where the key has a character: VK_TAB goes out with ch 9 and both flags,
  // while a key from the default case has ch 0 and KC_VIRTUALKEY alone, besides the caller's
  // flags.
  press(KeyEvent{static_cast<std::uint16_t>(flags | KC_VIRTUALKEY | (ch ? KC_CHAR : 0)), ch, vk, 0,
                 typed});
}

void HeadlessDisplay::ctrl(char ch) {
  // Through an unsigned byte first, since a plain char may be signed: 0x82 would otherwise widen
  // to 0xFF82 in the event.
  const auto byte = static_cast<std::uint8_t>(ch);
  press(KeyEvent{KC_CHAR | KC_CTRL, byte, 0, 0, cp437::toUnicode(byte)});
}

void HeadlessDisplay::alt(char ch) {
  const auto byte = static_cast<std::uint8_t>(ch);
  press(KeyEvent{KC_CHAR | KC_ALT, byte, 0, 0, cp437::toUnicode(byte)});
}

void HeadlessDisplay::type(std::string_view utf8) {
  while (!utf8.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(utf8);
    // A decoded length of 0 drops the rest of the text, so the loop ends even where the decoder
    // makes no progress.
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
    // Other control characters, DEL and the replacement character U+FFFD type nothing. This
    // includes '\r', so "\r\n" gives one Enter.
    if (d.ch < 0x20 || d.ch == 0x7F || d.ch == 0xFFFD) continue;
    // A character outside the code page still reaches a command window, with no byte of its own.
    const std::optional<std::uint8_t> byte = cp437::fromUnicode(d.ch);
    press(KeyEvent{KC_CHAR, static_cast<std::uint16_t>(byte.value_or(0)), 0, 0, d.ch});
  }
}

void HeadlessDisplay::click(int col, int row) { view_.mouseClicked(col, row); }

void HeadlessDisplay::mouse(const MouseEvent& m) { view_.mouseEvent(m); }

void HeadlessDisplay::paste(std::string_view text) { view_.pasted(text); }

CellGrid HeadlessDisplay::grid() {
  int cols;
  int rows;
  {
    // The size is copied and mutex_ released before compose, which runs desktop code that may call
    // back into this display. A resize in between leaves this grid at the old size.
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
    for (int col = 0; col < g.cols(); ++col) {
      const Cell& cell = g.at(col, row);
      if (cell.width == 0) continue;  // a wide character's right half
      cp437::appendUtf8(line, cell.text != 0 ? cell.text : cp437::toUnicode(cell.ch));
    }
    // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased. The row still adds its '\n', which keeps line numbers equal to grid rows.
    line.erase(line.find_last_not_of(' ') + 1);
    if (row > 0) out += '\n';
    out += line;
  }
  return out;
}

bool HeadlessDisplay::waitUntil(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
  // Fixed once, so repeated changes to the desktop can't stretch the wait beyond the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // Read before pred runs, so a change during the check isn't lost: with seen at 7 and a bump
      // to 8 while pred is returning false, the wait below ends at once and pred is tried again.
      // pred itself runs without mutex_, since conditions such as text() and bells() lock it.
      seen = generation_;
    }
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      // Time is up without a change; pred gets a last look, again unlocked, for conditions that
      // came true without a signal.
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
        // Empty means the events have left the queue, not that the window procedures have finished
        // handling them.
        return d.input.empty();
      },
      timeout);
}

bool HeadlessDisplay::waitForText(std::string_view utf8, std::chrono::milliseconds timeout) {
  // The search runs over text(), so a match across rows needs the '\n', and spaces at the end of a
  // row are not found.
  return waitUntil([&] { return text().find(utf8) != std::string::npos; }, timeout);
}

bool HeadlessDisplay::waitWithoutText(std::string_view utf8, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return text().find(utf8) == std::string::npos; }, timeout);
}

}  // namespace pm

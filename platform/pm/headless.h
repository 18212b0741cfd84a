// The headless display: the desktop's grid in memory, for tests and for running without a
// terminal. It is the desktop's display when no display factory is set. Keys, clicks, mouse
// reports and pastes are injected through DesktopView, the same path the terminal display feeds,
// and the screen comes back as UTF-8 text. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/pm/display.h"

namespace pm {

class HeadlessDisplay final : public Display {
 public:
  explicit HeadlessDisplay(DesktopView& view);

  void invalidate() noexcept override;
  void bell() noexcept override;
  // Waiters look again: their conditions may depend on what a procedure did without drawing.
  void activity() noexcept override { invalidate(); }
  // Nothing to end in a test process: counted, and waiters look again.
  void endSession() noexcept override;
  // Kept for tests to read (reportsAllMotion), and waiters look again.
  void reportAllMotion(bool on) noexcept override;

  // The display now measures cols by rows cells (80 by 24 at first).
  void resize(int cols, int rows);

  // Input, as a terminal would deliver it.
  void press(const KeyEvent& key);
  // Types text: '\n' is Enter, '\t' Tab, '\x1b' Esc, ' ' Space, other characters are typed as
  // characters in Unicode with their code page 437 form (none for ones outside the code page,
  // which only a command window takes).
  void type(std::string_view utf8);
  // A virtual key, with its character where it has one (Space, Enter, Tab, Esc, Backspace).
  void key(std::uint16_t vk, std::uint16_t flags = 0);
  // Ctrl or Alt with a character (code page 437 byte): Ctrl+a is 'a' with KC_CTRL.
  void ctrl(char ch);
  void alt(char ch);
  void click(int col, int row);
  // A mouse report (desktop cells) and a bracketed paste, as the terminal display passes them on.
  void mouse(const MouseEvent& m);
  void paste(std::string_view text);

  // The screen: rows joined by '\n', trailing spaces of each row removed, as UTF-8; a command
  // window's cells show their Unicode characters, a wide one once.
  std::string text();
  CellGrid grid();
  Cursor cursor();
  // How often the bell rang.
  int bells() const;
  // How often the session's end key ended the session.
  int sessionEnds() const;
  // Whether the desktop last asked for every mouse motion (Display::reportAllMotion).
  bool reportsAllMotion() const;
  // How often the desktop told this display to redraw (or rang its bell) so far.
  std::uint64_t changes() const;

  // Waits until `pred` holds, checking it again each time the desktop changes. False if the
  // time ran out first.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every injected key and click has been taken by the thread it was for.
  bool waitForInputTaken(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the screen shows `utf8` (or no longer shows it).
  bool waitForText(std::string_view utf8,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitWithoutText(std::string_view utf8,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  DesktopView& view_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  int cols_ = 80;
  int rows_ = 24;
  int bells_ = 0;
  int sessionEnds_ = 0;
  bool allMotion_ = false;
};

// The desktop's display where no display factory is set.
std::unique_ptr<Display> makeHeadlessDisplay(DesktopView& view);

// The process's headless display, creating the desktop if there is none yet: the desktop's own
// display, or one that watches it beside the terminal.
HeadlessDisplay& headless();

}  // namespace pm

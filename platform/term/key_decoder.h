// Decoding of the bytes a terminal sends into keystrokes and mouse clicks.
//
// Input is raw: control codes are keys, not signals. Each decoder looks at the front of the
// pending bytes and answers Complete (it took `length` bytes, maybe yielding an event), NotMine
// (another decoder must try) or Partial (the bytes start a sequence that needs more input). A
// partial sequence waits for more bytes or for the escape timeout, after which decodeExpired()
// settles it (a lone ESC is the Esc key). Keys come as the window manager's WM_CHAR expects them:
// characters in code page 437 with KC_CHAR; Enter, Esc, Tab, Backspace and Space as virtual keys
// that also carry their character; Ctrl+letter as the small letter with KC_CTRL. Every character
// also comes in Unicode as typed (KeyEvent::unicode); one that code page 437 lacks has ch 0 and
// reaches only a command window. Text is UTF-8, or in a terminal whose locale is not UTF-8 one
// byte per character of the locale's set. Mouse cells are terminal coordinates: column 0 at the
// left, row 0 at the top.
//
// Called by TermDisplay on its own thread; pure functions, so tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pm/display.h"

namespace term {

struct InputEvent {
  enum class Kind : std::uint8_t { Key, Click };
  Kind kind = Kind::Key;
  pm::KeyEvent key{};
  int col = 0;
  int row = 0;
  bool operator==(const InputEvent&) const = default;
};

enum class DecodeStatus : std::uint8_t { Complete, NotMine, Partial };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NotMine;
  std::size_t length = 0;  // bytes taken; at least 1 when Complete
  bool hasEvent = false;   // false: the bytes were understood and dropped
  InputEvent event{};
  // A sequence too long for any key was dropped before its final byte came; the rest of it,
  // whichever read brings it, is dropped too (InputDecoder does that).
  bool overlong = false;
};

// Decodes the front of `bytes` (not empty). Answers Complete or Partial, never NotMine: bytes
// nobody understands are dropped as Complete, so every call either makes progress or waits.
DecodeResult decodeInput(std::string_view bytes, bool utf8 = true);

// Settles the front of `bytes` once the escape timeout has passed: like decodeInput, but never
// Partial (a waiting ESC becomes the Esc key, a cut-off character is dropped).
DecodeResult decodeExpired(std::string_view bytes, bool utf8 = true);

// The pending input of one terminal: bytes go in, events come out, and what is left is a
// partial sequence waiting for more bytes or for expire().
class InputDecoder {
 public:
  // Longest sequence kept waiting; anything longer is noise and is dropped.
  static constexpr std::size_t kMaxPending = 64;

  // Room for the longest wait plus one read, so the bytes (maybe a password) never move.
  explicit InputDecoder(bool utf8 = true) : utf8_(utf8) { pending_.reserve(kMaxPending + 512); }
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  void expire(std::vector<InputEvent>& out);
  bool waiting() const { return !pending_.empty(); }

 private:
  void drain(std::vector<InputEvent>& out, bool expired);
  std::string pending_;
  bool utf8_;
  bool discarding_ = false;  // inside the rest of an over-long sequence
};

}  // namespace term

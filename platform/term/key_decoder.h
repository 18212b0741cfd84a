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
// reaches only a command window. NUL is Ctrl+Space. Text is UTF-8, or where the locale names an
// 8-bit set of its own one byte per character of that set (terminalSendsUtf8()). Mouse reports
// (SGR 1006 and X10) come as pm::MouseEvent in terminal coordinates: column 0 at the left, row 0
// at the top. A bracketed paste (ESC[200~ ... ESC[201~) is one Paste event whose bytes are never
// keys; only InputDecoder knows pastes, since one spans any number of reads.
//
// Called by TermDisplay on its own thread; pure functions, so tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pm/display.h"
#include "platform/util/wiped_bytes.h"

namespace term {

struct InputEvent {
  enum class Kind : std::uint8_t { Key, Mouse, Paste };
  Kind kind = Kind::Key;
  pm::KeyEvent key{};
  pm::MouseEvent mouse{};
  std::uint32_t paste = 0;  // with Kind::Paste: which of InputDecoder's pastes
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
  // The bytes were ESC[200~: what follows up to ESC[201~ is pasted text (InputDecoder).
  bool pasteStarts = false;
};

// Whether the person's terminal sends UTF-8, by the locale: yes unless the locale names an 8-bit
// character set of its own. A C or POSIX locale says nothing about the terminal, and terminals
// send UTF-8, so typed ä does not vanish where velkora runs without the person's locale.
bool terminalSendsUtf8();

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

  // A paste longer than this keeps its first bytes only.
  static constexpr std::size_t kMaxPaste = 1 << 20;

  // Room for the longest wait plus one read, so the bytes (maybe a password) never move.
  explicit InputDecoder(bool utf8 = true) : utf8_(utf8) { pending_.reserve(kMaxPending + 512); }
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  void expire(std::vector<InputEvent>& out);
  // A partial key waits for the escape timeout; a paste waits for its end however long it takes.
  bool waiting() const { return !pending_.empty() && !pasting_; }

  // The text of a Paste event from the last feed() or expire(), until wipePastes().
  std::string_view pasteText(const InputEvent& event) const;
  // Wipes and forgets every finished paste: call once they are delivered.
  void wipePastes();

 private:
  void drain(std::vector<InputEvent>& out, bool expired);
  // Takes pasted bytes from pending_ at `at` up to the paste's end, or all but what may start
  // that end; returns where decoding goes on.
  std::size_t takePaste(std::size_t at, std::vector<InputEvent>& out);
  std::string pending_;
  bool pasting_ = false;
  // Each wiped wherever its bytes leave, also when it grows; the last one grows while pasting_.
  std::vector<util::WipedBytes> pastes_;
  bool utf8_;
  bool discarding_ = false;  // inside the rest of an over-long sequence
};

}  // namespace term

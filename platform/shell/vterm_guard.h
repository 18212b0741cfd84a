// Keeps what crashes or hangs libvterm 0.1.4 from reaching it; every byte on its way into
// libvterm passes this filter.
//  - The repeat control (CSI n b: print the last character n times more): libvterm places a wide
//    character in the last column without wrapping and writes past the row, and loops for ever
//    when no character came before. A repeat of a character known to be narrow goes through, a
//    repeat of a character known to be wide becomes the character written again (libvterm's
//    ordinary path, which wraps), and a repeat of anything uncertain is dropped.
//  - A status request (DCS $ q ... ST) for a setting libvterm does not know: it formats its
//    answer from an argument that is not there. It also reads every piece of a device control
//    string that comes in another write as the string's start, so a string held back and passed
//    on whole, and only the status requests it answers; it acts on no other such string.
//  - A control sequence with more than 16 arguments: libvterm writes past its table of them. It
//    is dropped.
//  - Combining marks past the fourth after a character: libvterm keeps all of them, growing a
//    buffer it searches from the start for every new mark, so a flood of marks costs memory and
//    quadratic time. The screen keeps four; the rest are dropped here.
// It also notes what libvterm 0.1.4 does not report: erase of the saved lines (CSI 3 J, which
// `clear` sends), so that the model clears its scrollback at that point of the output.
// Escape sequences are followed only as far as needed to know which bytes are text; a control
// sequence and a status request are held back until their end.
//
// Used by TerminalModel for each byte that reaches libvterm; keeps state across calls, so a
// sequence may be cut anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/char_width.h"

namespace shell {

class VtermGuard {
 public:
  // Combining marks kept after one character.
  static constexpr int kMaxMarks = 4;

  // Appends what libvterm may see of `bytes` to `out`. A repeat written out is capped at
  // `maxRepeat` characters (a screenful: more changes nothing on it).
  // `widths` says how wide libvterm makes a character.
  void filter(std::string_view bytes, std::size_t maxRepeat, CharWidth& widths, std::string& out);
  // Where in what the last filter() call appended the program erased the saved lines: offsets
  // into `out`, in order, the bytes before each to be parsed before the scrollback is cleared.
  const std::vector<std::size_t>& scrollbackClears() const { return clears_; }

 private:
  enum class State {
    Text,
    Escape,      // ESC and intermediates held back: a control sequence or request may follow
    Control,     // a control sequence held back until its final byte
    Overlong,    // a control sequence too long to hold, dropped up to its final byte
    Request,     // a device control string, held back whole
    RequestEnd,  // ESC in such a string: its end if a backslash follows
    String,      // an operating system command or another string, passed on
    StringEnd,   // ESC in such a string: it ends there
  };

  // Handles one byte of an escape or control sequence; false when the byte is text after all.
  bool sequenceByte(char byte, std::size_t maxRepeat, CharWidth& widths, std::string& out);
  void noteText(std::string_view text);
  // Passes text on, whole characters only, without the marks past kMaxMarks.
  void passText(std::string_view text, CharWidth& widths, std::string& out);
  void flushPending(std::string& out);
  void finishControl(char final, std::size_t maxRepeat, CharWidth& widths, std::string& out);
  // The held device control string ends with `end` (ST or BEL): passed on whole if it is a
  // status request that libvterm answers, else dropped.
  void finishRequest(std::string_view end, std::string& out);

  State state_ = State::Text;
  std::string held_;  // the control sequence so far, from ESC on
  // Where its body starts in held_: after ESC, any intermediates and the byte of its kind.
  std::size_t bodyStart_ = 0;
  bool overlong_ = false;  // the device control string outgrew held_
  // The last few bytes of text (controls between them included), enough to decode the last
  // character, which may have been cut between two calls.
  std::string tail_;
  std::string pending_;  // the first bytes of a character cut between two calls
  int marks_ = 0;        // combining marks passed since the last character
  std::vector<std::size_t> clears_;
};

}  // namespace shell

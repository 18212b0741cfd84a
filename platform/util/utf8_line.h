// One line of text from outside (what a PAM module says, a reason for the log) made safe to show
// and to log: valid UTF-8 only (a byte that starts no valid sequence becomes '?'), no control
// characters (C0, DEL and C1 go; a line break or a tab becomes a space, so words stay apart), cut
// to at most `limit` bytes at a character's boundary. Used by the worker protocol and the desktop
// channel, on both of their ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437/cp437.h"

namespace util {

inline std::string utf8Line(std::string_view text, std::size_t limit) {
  std::string out;
  while (!text.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(text);
    // A sequence cut short, or one that decodes to nothing valid (U+FFFD from one byte).
    const std::size_t size = d.length == 0 || (d.ch == 0xFFFD && d.length == 1) ? 0 : d.length;
    const char32_t code = d.ch;
    std::string_view piece = text.substr(0, size == 0 ? 1 : size);
    if (size == 0) {
      piece = "?";
    } else if (code == '\n' || code == '\t' || code == '\r') {
      piece = " ";
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      piece = {};
    }
    text.remove_prefix(size == 0 ? 1 : size);
    if (out.size() + piece.size() > limit) break;
    out += piece;
  }
  return out;
}

}  // namespace util

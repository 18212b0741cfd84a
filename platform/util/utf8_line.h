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

namespace util {

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4), and its code point in
// `code`; 0 when it starts no valid sequence (overlong, a surrogate, beyond U+10FFFF, cut short).
inline std::size_t utf8Sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t size = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return size;
}

inline std::string utf8Line(std::string_view text, std::size_t limit) {
  std::string out;
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t size = utf8Sequence(text, code);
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

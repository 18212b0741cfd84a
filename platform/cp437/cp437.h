// Code page 437, the encoding of every text inside the window manager and of the SES records,
// and its conversion to and from UTF-8 at the edges (terminal, service, account tool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cp437 {

// The Unicode character a code page 437 byte stands for. Bytes below 0x20 are the control codes
// themselves (only the printable range is ever drawn).
char32_t toUnicode(std::uint8_t byte);

// The code page 437 byte for a Unicode character, if the code page has it.
std::optional<std::uint8_t> fromUnicode(char32_t ch);

// A readable ASCII stand-in for a byte, for terminals that cannot show the character itself:
// box drawing becomes + - | and letters lose their accents.
char toAscii(std::uint8_t byte);

// Converts code page 437 text to UTF-8.
std::string toUtf8(std::string_view text);

// Converts UTF-8 text to code page 437; nothing if the text is not valid UTF-8 or holds a
// character outside the code page.
std::optional<std::string> fromUtf8(std::string_view utf8);

// Decodes one UTF-8 character from the front of `utf8`. Returns the character and the bytes it
// took, 0 bytes if more input is needed to decide, or U+FFFD with 1 byte for an invalid sequence.
struct Decoded {
  char32_t ch;
  std::size_t length;
};
Decoded decodeUtf8(std::string_view utf8);

// Writes the UTF-8 form of `ch` to `out` and returns how many bytes it took (1 to 4).
int encodeUtf8(char32_t ch, char out[4]);
// Appends the UTF-8 form of `ch` to `out`.
void appendUtf8(std::string& out, char32_t ch);

}  // namespace cp437

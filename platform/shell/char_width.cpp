// libvterm's width of a character, found by a one-row libvterm of our own. Used by
// TerminalModel on the desktop shell's thread.
#include "platform/shell/char_width.h"

#include <vterm.h>

#include <new>

namespace shell {

namespace {

// Below this, past the controls, every character takes one column.
constexpr char32_t kFirstAsked = 0xA0;

int encodeUtf8(char32_t ch, char* out) {
  if (ch < 0x80) {
    out[0] = static_cast<char>(ch);
    return 1;
  }
  if (ch < 0x800) {
    out[0] = static_cast<char>(0xC0 | (ch >> 6));
    out[1] = static_cast<char>(0x80 | (ch & 0x3F));
    return 2;
  }
  if (ch < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (ch >> 12));
    out[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (ch & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (ch >> 18));
  out[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (ch & 0x3F));
  return 4;
}

}  // namespace

void CharWidth::VTermDeleter::operator()(VTerm* vt) const { vterm_free(vt); }

CharWidth::CharWidth() : vt_(vterm_new(1, 4)) {
  if (!vt_) throw std::bad_alloc();
  vterm_set_utf8(vt_.get(), 1);
  vterm_state_reset(vterm_obtain_state(vt_.get()), 1);
}

CharWidth::~CharWidth() = default;

int CharWidth::width(char32_t ch) {
  if (ch < kFirstAsked || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return 1;
  if (ch >= 0x10000) return probe(ch);
  if (!known_[ch]) {
    const int w = probe(ch);
    zero_[ch] = w == 0;
    wide_[ch] = w == 2;
    known_[ch] = true;
  }
  return zero_[ch] ? 0 : wide_[ch] ? 2 : 1;
}

int CharWidth::probe(char32_t ch) {
  // From the first column, the character moves the cursor by its width.
  char bytes[8] = {'\r'};
  const int length = 1 + encodeUtf8(ch, bytes + 1);
  vterm_input_write(vt_.get(), bytes, static_cast<std::size_t>(length));
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
  return pos.col == 0 ? 0 : pos.col >= 2 ? 2 : 1;
}

}  // namespace shell

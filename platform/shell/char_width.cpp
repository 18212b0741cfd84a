// libvterm's width of a character, found by a one-row libvterm of our own. Used by
// TerminalModel on the desktop shell's thread.
#include "platform/shell/char_width.h"

#include <vterm.h>

#include <new>
#include <string>

#include "platform/cp437/cp437.h"

namespace shell {

namespace {

// Below this, past the controls, every character takes one column.
constexpr char32_t kFirstAsked = 0xA0;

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
  std::string bytes = "\r";
  cp437::appendUtf8(bytes, ch);
  vterm_input_write(vt_.get(), bytes.data(), bytes.size());
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
  return pos.col == 0 ? 0 : pos.col >= 2 ? 2 : 1;
}

}  // namespace shell

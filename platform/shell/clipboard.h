// The desktop's clipboard: one per desktop shell, holding UTF-8 text that only the person puts
// there, by copying a selection from a command window; no program in a window can set it (the
// terminal model passes no OSC 52 on). What it held is wiped when it is replaced and at the end,
// since a copied text may be a password. The desktop shell's thread's own.
#pragma once

#include <string.h>

#include <string>
#include <string_view>

namespace shell {

class Clipboard {
 public:
  Clipboard() = default;
  ~Clipboard() { clear(); }
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  void set(std::string_view text) {
    clear();
    text_.assign(text);
  }
  std::string_view text() const { return text_; }
  void clear() {
    text_.resize(text_.capacity());  // the whole buffer, never reallocated by this
    explicit_bzero(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace shell

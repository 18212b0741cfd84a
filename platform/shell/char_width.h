// How many columns libvterm gives a character: 0 (a combining mark or another zero-width
// character), 1 or 2. libvterm keeps its width table to itself, so a one-row emulator of its own
// is asked: it places the character and says how far its cursor went. Answers for the Basic
// Multilingual Plane are kept; the rest are asked each time (rare).
//
// Used by TerminalModel to keep every cell exactly as wide as its character, and by the prompt
// dialog to lay out a module's words the same way. Not safe to share between threads.
#pragma once

#include <bitset>
#include <memory>

struct VTerm;

namespace shell {

class CharWidth {
 public:
  CharWidth();
  ~CharWidth();
  CharWidth(const CharWidth&) = delete;
  CharWidth& operator=(const CharWidth&) = delete;

  int width(char32_t ch);

 private:
  struct VTermDeleter {
    void operator()(VTerm* vt) const;
  };
  int probe(char32_t ch);

  std::unique_ptr<VTerm, VTermDeleter> vt_;
  std::bitset<0x10000> known_;
  std::bitset<0x10000> zero_;
  std::bitset<0x10000> wide_;
};

}  // namespace shell

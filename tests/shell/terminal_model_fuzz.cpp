// libFuzzer target for the command window's terminal model (clang builds only), which reads every
// byte a program in the session writes: any bytes, cut into reads anywhere, with a resize between
// them, leave the cursor inside the terminal, every cell a character the display can write, wide
// characters in whole pairs, and damage inside the grid.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/shell/terminal_model.h"

namespace {

bool printable(char32_t ch) {
  return ch >= 0x20 && !(ch >= 0x7F && ch < 0xA0) && !(ch >= 0xD800 && ch <= 0xDFFF) &&
         ch <= 0x10FFFF;
}

void check(shell::TerminalModel& model) {
  const shell::Cursor cursor = model.cursor();
  if (cursor.row < 0 || cursor.row >= model.rows() || cursor.col < 0 || cursor.col >= model.cols())
    std::abort();
  for (const shell::DamageSpan& s : model.takeDamage()) {
    if (s.row < 0 || s.row >= model.rows() || s.startCol < 0 || s.startCol >= s.endCol ||
        s.endCol > model.cols())
      std::abort();
  }
  for (int row = 0; row < model.rows(); ++row) {
    for (int col = 0; col < model.cols(); ++col) {
      const shell::Cell& c = model.cell(row, col);
      if (c.width == 0) {
        if (col == 0 || model.cell(row, col - 1).width != 2) std::abort();
      } else if (!printable(c.ch) || c.width > 2 ||
                 (c.width == 2 &&
                  (col + 1 == model.cols() || model.cell(row, col + 1).width != 0))) {
        std::abort();
      }
    }
  }
  model.takeOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first bytes choose the size, how the rest is cut into reads, and the size it changes to.
  shell::TerminalModel model(1 + data[0] % 40, 1 + data[1] % 100);
  const std::size_t chunk = 1 + data[2] % 64;
  const int newRows = 1 + data[3] % 40;
  const int newCols = 1 + (data[3] * 7) % 100;
  const auto bytes = std::span(reinterpret_cast<const char*>(data + 4), size - 4);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    model.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    check(model);
    if (at / chunk == 2) {
      model.resize(newRows, newCols);
      check(model);
    }
  }
  return 0;
}

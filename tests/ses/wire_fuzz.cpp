// libFuzzer target for the wire decoders (clang builds only): any input must be refused or
// encode back to itself, as a request and as a reply to every op.
#include <cstdlib>

#include "tests/ses/wire_reencode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  using ses::wire::Op;
  if (!sestest::requestReencodes(bytes)) std::abort();
  for (Op sent : {Op::None, Op::Register, Op::Wait, Op::Return, Op::Start, Op::Notify})
    if (!sestest::replyReencodes(bytes, sent)) std::abort();
  return 0;
}

// The decoders' strongest property, shared by the random-packet test and the libFuzzer target:
// whatever a decoder accepts encodes back to exactly the bytes it came from, so a decoder can
// neither accept slack nor lose anything it read.
#pragma once

#include <algorithm>
#include <span>

#include "platform/ses/wire.h"

namespace sestest {

inline bool sameBytes(const ses::wire::Packet& packet, std::span<const std::uint8_t> bytes) {
  return std::ranges::equal(packet.bytes(), bytes);
}

// True when `bytes` is refused by decodeRequest, or accepted and encodes back to itself.
inline bool requestReencodes(std::span<const std::uint8_t> bytes) {
  using namespace ses::wire;
  const Decoded<Request> decoded = decodeRequest(bytes);
  if (!decoded) return decoded.error == kMalformed;
  const Request& r = decoded.value;
  switch (r.op) {
    case Op::Register:
      return sameBytes(encodeRegisterRequest(r.arg), bytes);
    case Op::Wait:
      return sameBytes(encodeWaitRequest(r.event, r.arg), bytes);
    case Op::Return:
      return sameBytes(encodeReturnRequest(r.event), bytes);
    case Op::Start:
      return sameBytes(encodeStartRequest(r.start), bytes);
    case Op::Notify:
      return sameBytes(encodeNotifyRequest(r.arg), bytes);
    case Op::None:
      return false;
  }
  return false;
}

// True when `bytes` is refused by decodeReply for `sent`, or accepted and encodes back to itself.
inline bool replyReencodes(std::span<const std::uint8_t> bytes, ses::wire::Op sent) {
  using namespace ses::wire;
  const Decoded<Reply> decoded = decodeReply(bytes, sent);
  if (!decoded) return decoded.error == kMalformed;
  const Reply& r = decoded.value;
  if (r.op != sent && !(r.op == Op::None && r.rc != 0)) return false;
  if (r.rc == 0 && sent == Op::Register) return sameBytes(encodeRegisterReply(r.daemonId), bytes);
  if (r.rc == 0 && sent == Op::Wait) return sameBytes(encodeWaitReply(r.event), bytes);
  return sameBytes(encodeReply(r.op, r.rc), bytes);
}

}  // namespace sestest

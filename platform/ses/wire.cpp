// Encoding and strict decoding of SES wire packets. Header words are written byte by byte in
// little-endian order; records are copied as the byte image of their fixed 32-bit layout, which is
// the wire format itself on a little-endian host (asserted below).
#include "platform/ses/wire.h"

#include <string.h>  // explicit_bzero

#include <bit>
#include <cstring>
#include <type_traits>

namespace ses::wire {

// Turns requests and replies into packets and back. Encoders go through makePacket, which writes
// the 12-byte header of magic, op and argument word, then copies the payload. The decoders compare
// the whole length with the one their op allows before touching a payload, so no copy reads past
// the span. Both start from a result whose error is kMalformed and set it to 0 only as their last
// step, so each early return is a rejection. A Packet wipes its own buffer, while a decoded
// Request or Reply keeps its bytes until its holder calls wipe.
static_assert(std::endian::native == std::endian::little,
              "records travel as their in-memory image; a big-endian host needs per-field swaps");
static_assert(std::is_trivially_copyable_v<SESEVENT> &&
              std::is_trivially_copyable_v<SESSTARTEVENT>);

namespace {

void putU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

// Each byte is widened to unsigned before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit. Bytes 53 45 53 31 give 0x31534553.
std::uint32_t getU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The copy is not bounded here, so callers must pass at most kEventSize (340) bytes; setSize
// clamps only the recorded length, and after the copy.
Packet makePacket(Op op, std::uint32_t arg, const void* payload, std::size_t payloadSize) {
  Packet packet;
  std::uint8_t* out = packet.buffer().data();
  putU32(out, kMagic);
  putU32(out + 4, static_cast<std::uint32_t>(op));
  putU32(out + 8, arg);
  if (payloadSize > 0) std::memcpy(out + kHeaderSize, payload, payloadSize);
  packet.setSize(kHeaderSize + payloadSize);
  return packet;
}

// Tests the raw word before it is cast to Op. Zero is left out so that Op::None never passes as a
// request; a new op needs this range widened and a case in requestSize.
bool isRequestOp(std::uint32_t op) { return op >= 1 && op <= 5; }

std::size_t requestSize(Op op) {
  switch (op) {
    case Op::Register:
      return kRegisterRequestSize;
    case Op::Wait:
      return kWaitRequestSize;
    case Op::Return:
      return kReturnRequestSize;
    case Op::Start:
      return kStartRequestSize;
    case Op::Notify:
      return kNotifyRequestSize;
    case Op::None:
      break;
  }
  return 0;
}

std::size_t successReplySize(Op op) {
  switch (op) {
    case Op::Register:
      return kRegisterReplySize;
    case Op::Wait:
      return kWaitReplySize;
    default:
      return kPlainReplySize;
  }
}

}  // namespace

Packet::Packet(const Packet& other) : size_(other.size_) {
  std::memcpy(data_.data(), other.data_.data(), size_);
}

Packet& Packet::operator=(const Packet& other) {
  if (this != &other) {
    // Clearing first matters when the new packet is shorter: 12 bytes over 352 would otherwise
    // leave 340 old ones behind the end.
    clear();
    size_ = other.size_;
    std::memcpy(data_.data(), other.data_.data(), size_);
  }
  return *this;
}

Packet::~Packet() { explicit_bzero(data_.data(), data_.size()); }

void Packet::setSize(std::size_t size) { size_ = size <= data_.size() ? size : data_.size(); }

void Packet::clear() {
  explicit_bzero(data_.data(), data_.size());
  size_ = 0;
}

Packet encodeRegisterRequest(ULONG eventList) {
  return makePacket(Op::Register, eventList, nullptr, 0);
}

Packet encodeWaitRequest(const SESEVENT& event, ULONG timeoutMs) {
  return makePacket(Op::Wait, timeoutMs, &event, kEventSize);
}

Packet encodeReturnRequest(const SESEVENT& event) {
  return makePacket(Op::Return, 0, &event, kEventSize);
}

Packet encodeStartRequest(const SESSTARTEVENT& start) {
  return makePacket(Op::Start, 0, &start, kStartEventSize);
}

Packet encodeNotifyRequest(ULONG event) { return makePacket(Op::Notify, event, nullptr, 0); }

Packet encodeReply(Op op, APIRET rc) { return makePacket(op, rc, nullptr, 0); }

Packet encodeRegisterReply(ULONG daemonId) {
  std::uint8_t id[4];
  putU32(id, daemonId);
  return makePacket(Op::Register, 0, id, sizeof id);
}

Packet encodeWaitReply(const SESEVENT& event) {
  return makePacket(Op::Wait, 0, &event, kEventSize);
}

Decoded<Request> decodeRequest(std::span<const std::uint8_t> packet) {
  Decoded<Request> result;
  if (packet.size() < kHeaderSize || getU32(packet.data()) != kMagic) return result;
  const std::uint32_t rawOp = getU32(packet.data() + 4);
  if (!isRequestOp(rawOp)) return result;
  Request& request = result.value;
  // Stored before the length check, so that a Wait packet of the wrong length is still rejected
  // but tells the caller which op to answer with.
  request.op = static_cast<Op>(rawOp);
  if (packet.size() != requestSize(request.op)) return result;
  request.arg = getU32(packet.data() + 8);
  const std::uint8_t* payload = packet.data() + kHeaderSize;
  switch (request.op) {
    case Op::Wait:
      std::memcpy(&request.event, payload, kEventSize);
      break;
    case Op::Return:
      if (request.arg != 0) return result;
      std::memcpy(&request.event, payload, kEventSize);
      break;
    case Op::Start:
      if (request.arg != 0) return result;
      std::memcpy(&request.start, payload, kStartEventSize);
      break;
    case Op::Register:
    case Op::Notify:
    case Op::None:
      break;
  }
  result.error = 0;
  return result;
}

Decoded<Reply> decodeReply(std::span<const std::uint8_t> packet, Op sent) {
  Decoded<Reply> result;
  if (packet.size() < kHeaderSize || getU32(packet.data()) != kMagic) return result;
  const std::uint32_t rawOp = getU32(packet.data() + 4);
  const APIRET rc = getU32(packet.data() + 8);
  const bool answersSent = rawOp == static_cast<std::uint32_t>(sent) && sent != Op::None;
  const bool answersNothing = rawOp == static_cast<std::uint32_t>(Op::None) && rc != 0;
  if (!answersSent && !answersNothing) return result;
  // With rc 0 the op is known to equal `sent`, because Op::None needs a nonzero rc. A register
  // reply is therefore 16 bytes on success and 12 with an error, and a payload beside an error is
  // rejected.
  const std::size_t expected = rc == 0 ? successReplySize(sent) : kPlainReplySize;
  if (packet.size() != expected) return result;
  Reply& reply = result.value;
  reply.op = static_cast<Op>(rawOp);
  reply.rc = rc;
  if (rc == 0 && sent == Op::Register) reply.daemonId = getU32(packet.data() + kHeaderSize);
  if (rc == 0 && sent == Op::Wait)
    std::memcpy(&reply.event, packet.data() + kHeaderSize, kEventSize);
  result.error = 0;
  return result;
}

// Zero is also Op::None, so a wiped request reads as naming no op.
void wipe(Request& request) { explicit_bzero(&request, sizeof request); }

void wipe(Reply& reply) { explicit_bzero(&reply, sizeof reply); }

}  // namespace ses::wire

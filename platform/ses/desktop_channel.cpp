// Encoding and decoding the desktop channel's packets by the table of shapes, and passing the
// pty's descriptor along. Packet buffers are wiped when they go, since an answer may pass through
// them.
#include "platform/ses/desktop_channel.h"

#include <string.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/util/packet_socket.h"
#include "platform/util/utf8_line.h"

namespace ses::desktop {
namespace {

// Starts zeroed and is cleared in the destructor with explicit_bzero, which the compiler may not
// drop as a dead store the way it could a memset. Copying is deleted so that no second buffer
// holds the bytes.
struct Packet : std::array<std::uint8_t, kMaxPacketSize> {
  Packet() : std::array<std::uint8_t, kMaxPacketSize>{} {}
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() { explicit_bzero(data(), size()); }
};

// Writes the low byte first whatever the host's byte order: kMagic 0x31534544 goes out as 44 45 53
// 31, which reads "DES1". The index is unchecked, so the caller keeps `at` + 4 within the packet.
void putWord(Packet& packet, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) packet[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t word(const Packet& packet, std::size_t at) {
  std::uint32_t value = 0;
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(packet[at + i]) << (8 * i);
  return value;
}

// Takes the raw number, so a kind read from a packet is looked up before it is treated as a Kind.
// Null means no row has it.
const Shape* shapeOf(std::uint32_t kind) {
  for (const Shape& shape : kShapes) {
    if (static_cast<std::uint32_t>(shape.kind) == kind) return &shape;
  }
  return nullptr;
}

// The result is a view into `message`, to be used only while that message lives unchanged.
std::string_view payloadOf(const Message& message, Payload payload) {
  switch (payload) {
    case Payload::UserName:
      return message.user;
    case Payload::Text:
      return message.text;
    case Payload::Answer:
      return message.answer.view();
    case Payload::None:
      break;
  }
  return {};
}

std::uint32_t argOf(const Shape& shape, const Message& message) {
  switch (shape.arg) {
    case Arg::Seconds:
      return message.delaySeconds;
    case Arg::Flag:
      return message.flag ? 1 : 0;
    case Arg::Windows:
      return message.mostWindows;
    case Arg::None:
      break;
  }
  return 0;
}

// Whether `message` has exactly the fields its kind's shape allows.
bool fits(const Shape& shape, const Message& message) {
  // A field that is not this kind's payload must be empty. The one that is needs 1 to maxPayload
  // bytes, except that an answer may be empty: a Prompt text of 512 bytes passes, one of 0 or 513
  // does not.
  const auto sized = [&](Payload payload, std::string_view field) {
    if (shape.payload != payload) return field.empty();
    return (payload == Payload::Answer || !field.empty()) && field.size() <= shape.maxPayload;
  };
  return sized(Payload::UserName, message.user) && sized(Payload::Text, message.text) &&
         sized(Payload::Answer, message.answer.view()) &&
         (shape.arg == Arg::Seconds || message.delaySeconds == 0) &&
         (shape.arg == Arg::Flag || !message.flag) &&
         (shape.arg == Arg::Windows || message.mostWindows == 0) &&
         (shape.payload != Payload::Answer || message.flag || message.answer.empty()) &&
         static_cast<bool>(message.pty) == shape.fd;
}

// One packet of `way` from `socket`, decoded by its kind's shape into `out`.
Received receiveOne(int socket, Way way, Message& out, pid_t* sender) {
  Packet packet;
  std::size_t size = 0;
  util::UniqueFd passed;
  switch (util::receivePacket(socket, packet, size, passed, MSG_DONTWAIT, sender)) {
    case util::PacketReceived::Packet:
      break;
    case util::PacketReceived::Nothing:
      return Received::Nothing;
    case util::PacketReceived::Malformed:
      return Received::Malformed;
    case util::PacketReceived::Closed:
      return Received::Closed;
  }
  // A descriptor where none belongs is closed with `passed`.
  if (size < kHeaderSize || word(packet, 0) != kMagic) return Received::Malformed;
  const Shape* shape = shapeOf(word(packet, 4));
  if (shape == nullptr || shape->way != way) return Received::Malformed;
  const std::uint32_t arg = word(packet, 8);
  // Cannot wrap, because packets shorter than the header were turned away above.
  const std::size_t payload = size - kHeaderSize;
  const std::size_t leastPayload =
      shape->payload == Payload::None || shape->payload == Payload::Answer ? 0 : 1;
  const bool payloadFits = shape->payload == Payload::None
                               ? payload == 0
                               : payload >= leastPayload && payload <= shape->maxPayload;
  // Seconds and window counts may be any number, a flag only 0 or 1, and an unused arg must be 0.
  const bool argFits = shape->arg == Arg::Seconds || shape->arg == Arg::Windows || arg == 0 ||
                       (shape->arg == Arg::Flag && arg == 1);
  // An answer not given carries nothing.
  const bool answerFits = shape->payload != Payload::Answer || arg == 1 || payload == 0;
  if (!payloadFits || !argFits || !answerFits || static_cast<bool>(passed) != shape->fd)
    return Received::Malformed;
  // `out` is untouched until the shape checks pass. From here each field is set or cleared, so a
  // reused Message carries nothing over from the packet before.
  out.kind = shape->kind;
  out.delaySeconds = shape->arg == Arg::Seconds ? arg : 0;
  out.mostWindows = shape->arg == Arg::Windows ? arg : 0;
  out.flag = shape->arg == Arg::Flag && arg == 1;
  out.user.clear();
  out.text.clear();
  out.answer.wipe();
  // Points into `packet`, which is wiped on return, so the cases below copy out what they keep.
  const std::string_view bytes(reinterpret_cast<const char*>(packet.data()) + kHeaderSize, payload);
  switch (shape->payload) {
    case Payload::UserName:
      out.user.assign(bytes);
      break;
    case Payload::Text:
      out.text = util::utf8Line(bytes, shape->maxPayload);
      // Nothing left of it (only control characters) is no message.
      if (out.text.empty()) return Received::Malformed;
      break;
    case Payload::Answer:
      out.answer.append(bytes);
      break;
    case Payload::None:
      break;
  }
  out.pty = std::move(passed);
  // Stays 0 for the desktop's end; receiveRequest fills it in afterwards.
  out.sender = 0;
  return Received::Message;
}

}  // namespace

bool send(int socket, const Message& message) {
  const Shape* shape = shapeOf(static_cast<std::uint32_t>(message.kind));
  if (shape == nullptr || !fits(*shape, message)) {
    errno = EINVAL;
    return false;
  }
  const std::string_view payload = payloadOf(message, shape->payload);
  Packet packet;
  putWord(packet, 0, kMagic);
  putWord(packet, 4, static_cast<std::uint32_t>(message.kind));
  putWord(packet, 8, argOf(*shape, message));
  // A kind without payload has no storage for it either, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(packet.data() + kHeaderSize, payload.data(), payload.size());
  // Only the used part goes out: LoggedOff is 12 bytes, SessionOpened for a four-letter user 16
  // plus the descriptor. The message keeps its own pty, as it is only borrowed here.
  return util::sendPacket(socket, std::span(packet.data(), kHeaderSize + payload.size()),
                          shape->fd ? message.pty.get() : -1, MSG_DONTWAIT);
}

Received receive(int socket, Message& out) {
  return receiveOne(socket, Way::ToDesktop, out, nullptr);
}

Received receiveRequest(int socket, Message& out) {
  pid_t sender = 0;
  const Received got = receiveOne(socket, Way::ToService, out, &sender);
  if (got != Received::Message) return got;
  // By now `out` is already filled, so its contents count only when Message is returned.
  if (sender <= 0) return Received::Malformed;
  out.sender = sender;
  return got;
}

}  // namespace ses::desktop

// Encoding and decoding the desktop channel's packets by the table of shapes, and passing the
// pty's descriptor along.
#include "platform/ses/desktop_channel.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/util/packet_socket.h"

namespace ses::desktop {
namespace {

using Packet = std::array<std::uint8_t, kMaxPacketSize>;

void putWord(Packet& packet, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) packet[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t word(const Packet& packet, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(packet[at + i]) << (8 * i);
  return value;
}

const Shape* shapeOf(std::uint32_t kind) {
  for (const Shape& shape : kShapes) {
    if (static_cast<std::uint32_t>(shape.kind) == kind) return &shape;
  }
  return nullptr;
}

std::string& payloadOf(Message& message, Payload payload) {
  return payload == Payload::Text ? message.text : message.user;
}

// Whether `message` has exactly the fields its kind's shape allows.
bool fits(const Shape& shape, const Message& message) {
  const auto sized = [&](Payload payload, const std::string& field) {
    return shape.payload == payload ? !field.empty() && field.size() <= shape.maxPayload
                                    : field.empty();
  };
  return sized(Payload::UserName, message.user) && sized(Payload::Text, message.text) &&
         (shape.arg || message.delaySeconds == 0) && static_cast<bool>(message.pty) == shape.fd;
}

// One packet of `way` from `socket`, decoded by its kind's shape into `out`.
Received receiveOne(int socket, Way way, Message& out, pid_t* sender) {
  Packet packet{};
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
  const std::size_t payload = size - kHeaderSize;
  const bool payloadFits =
      shape->payload == Payload::None ? payload == 0 : payload >= 1 && payload <= shape->maxPayload;
  if (!payloadFits || (!shape->arg && arg != 0) || static_cast<bool>(passed) != shape->fd)
    return Received::Malformed;
  out.kind = shape->kind;
  out.delaySeconds = arg;
  out.user.clear();
  out.text.clear();
  if (shape->payload != Payload::None) {
    payloadOf(out, shape->payload)
        .assign(reinterpret_cast<const char*>(packet.data()) + kHeaderSize, payload);
  }
  out.pty = std::move(passed);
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
  const std::string& payload = shape->payload == Payload::Text ? message.text : message.user;
  Packet packet{};
  putWord(packet, 0, kMagic);
  putWord(packet, 4, static_cast<std::uint32_t>(message.kind));
  putWord(packet, 8, message.delaySeconds);
  std::memcpy(packet.data() + kHeaderSize, payload.data(), payload.size());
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
  if (sender <= 0) return Received::Malformed;
  out.sender = sender;
  return got;
}

}  // namespace ses::desktop

// Encoding and decoding the desktop channel's packets, and passing the pty's descriptor along.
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

bool knownKind(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(Kind::LoggedOff) &&
         kind <= static_cast<std::uint32_t>(Kind::Notice);
}

}  // namespace

bool send(int socket, const Message& message) {
  const bool opened = message.kind == Kind::SessionOpened;
  const bool notice = message.kind == Kind::Notice;
  const std::string& payload = notice ? message.text : message.user;
  if (!knownKind(static_cast<std::uint32_t>(message.kind)) ||
      (opened && (message.user.empty() || message.user.size() > kMaxUserName || !message.pty)) ||
      (notice && (message.text.empty() || message.text.size() > kMaxUserName || message.pty)) ||
      (!opened && !message.user.empty()) || (!notice && !message.text.empty()) ||
      (message.kind != Kind::Refused && message.delaySeconds != 0)) {
    errno = EINVAL;
    return false;
  }
  Packet packet{};
  putWord(packet, 0, kMagic);
  putWord(packet, 4, static_cast<std::uint32_t>(message.kind));
  putWord(packet, 8, message.delaySeconds);
  std::memcpy(packet.data() + kHeaderSize, payload.data(), payload.size());

  return util::sendPacket(socket, std::span(packet.data(), kHeaderSize + payload.size()),
                          opened ? message.pty.get() : -1, MSG_DONTWAIT);
}

Received receive(int socket, Message& out) {
  Packet packet{};
  std::size_t size = 0;
  util::UniqueFd passed;
  switch (util::receivePacket(socket, packet, size, passed, MSG_DONTWAIT)) {
    case util::PacketReceived::Packet:
      break;
    case util::PacketReceived::Nothing:
      return Received::Nothing;
    case util::PacketReceived::Malformed:
      return Received::Malformed;
    case util::PacketReceived::Closed:
      return Received::Closed;
  }
  if (size < kHeaderSize || word(packet, 0) != kMagic || !knownKind(word(packet, 4)))
    return Received::Malformed;
  const auto kind = static_cast<Kind>(word(packet, 4));
  const std::uint32_t arg = word(packet, 8);
  const std::size_t payload = size - kHeaderSize;
  if (kind == Kind::SessionOpened || kind == Kind::Notice) {
    if (payload == 0 || static_cast<bool>(passed) != (kind == Kind::SessionOpened) || arg != 0)
      return Received::Malformed;
  } else if (payload != 0 || passed || (kind != Kind::Refused && arg != 0)) {
    return Received::Malformed;
  }
  out.kind = kind;
  out.delaySeconds = arg;
  out.user.clear();
  out.text.clear();
  (kind == Kind::Notice ? out.text : out.user)
      .assign(reinterpret_cast<const char*>(packet.data()) + kHeaderSize, payload);
  out.pty = std::move(passed);
  return Received::Message;
}

bool greet(int socket) {
  Packet packet{};
  putWord(packet, 0, kMagic);
  putWord(packet, 4, kGreeting);
  return util::sendPacket(socket, std::span(packet.data(), kHeaderSize), -1, MSG_DONTWAIT);
}

Received receiveGreeting(int socket, pid_t& pid) {
  Packet packet{};
  std::size_t size = 0;
  util::UniqueFd carried;
  pid_t sender = 0;
  switch (util::receivePacket(socket, packet, size, carried, MSG_DONTWAIT, &sender)) {
    case util::PacketReceived::Nothing:
      return Received::Nothing;
    case util::PacketReceived::Closed:
      return Received::Closed;
    case util::PacketReceived::Malformed:
      return Received::Malformed;
    case util::PacketReceived::Packet:
      break;
  }
  // A descriptor does not belong in a greeting: `carried` closes it.
  if (carried || size != kHeaderSize || word(packet, 0) != kMagic || word(packet, 4) != kGreeting ||
      word(packet, 8) != 0 || sender <= 0)
    return Received::Malformed;
  pid = sender;
  return Received::Message;
}

}  // namespace ses::desktop

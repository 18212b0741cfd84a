// Encoding and decoding the desktop channel's packets, and passing the pty's descriptor along.
#include "platform/ses/desktop_channel.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ses::desktop {
namespace {

void putWord(std::array<char, kMaxPacketSize>& packet, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) packet[at + i] = static_cast<char>(value >> (8 * i));
}

std::uint32_t word(const std::array<char, kMaxPacketSize>& packet, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at + i])) << (8 * i);
  return value;
}

bool knownKind(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(Kind::LoggedOff) &&
         kind <= static_cast<std::uint32_t>(Kind::SessionOpened);
}

}  // namespace

bool send(int socket, const Message& message) {
  const bool opened = message.kind == Kind::SessionOpened;
  if (!knownKind(static_cast<std::uint32_t>(message.kind)) ||
      (opened && (message.user.empty() || message.user.size() > kMaxUserName || !message.pty)) ||
      (!opened && !message.user.empty()) ||
      (message.kind != Kind::Refused && message.delaySeconds != 0)) {
    errno = EINVAL;
    return false;
  }
  std::array<char, kMaxPacketSize> packet{};
  putWord(packet, 0, kMagic);
  putWord(packet, 4, static_cast<std::uint32_t>(message.kind));
  putWord(packet, 8, message.delaySeconds);
  std::memcpy(packet.data() + kHeaderSize, message.user.data(), message.user.size());

  iovec iov{packet.data(), kHeaderSize + message.user.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (opened) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = message.pty.get();
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(iov.iov_len);
}

Received receive(int socket, Message& out) {
  std::array<char, kMaxPacketSize> packet{};
  iovec iov{packet.data(), packet.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  // Room for more descriptors than a message carries, so extra ones are received (and closed)
  // rather than left to the kernel's truncation.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(8 * sizeof(int))> control{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  const ssize_t n = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::Nothing
                                                                     : Received::Closed;
  }
  if (n == 0) return Received::Closed;

  util::UniqueFd passed;
  bool extra = false;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      if (passed) {
        extra = true;
        ::close(fd);
      } else {
        passed.reset(fd);
      }
    }
  }

  const auto size = static_cast<std::size_t>(n);
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || extra || size < kHeaderSize ||
      word(packet, 0) != kMagic || !knownKind(word(packet, 4)))
    return Received::Malformed;
  const auto kind = static_cast<Kind>(word(packet, 4));
  const std::uint32_t arg = word(packet, 8);
  const std::size_t payload = size - kHeaderSize;
  if (kind == Kind::SessionOpened) {
    if (payload == 0 || !passed || arg != 0) return Received::Malformed;
  } else if (payload != 0 || passed || (kind != Kind::Refused && arg != 0)) {
    return Received::Malformed;
  }
  out.kind = kind;
  out.delaySeconds = arg;
  out.user.assign(packet.data() + kHeaderSize, payload);
  out.pty = std::move(passed);
  return Received::Message;
}

}  // namespace ses::desktop

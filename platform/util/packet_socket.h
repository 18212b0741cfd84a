// One packet with at most one descriptor over a SOCK_SEQPACKET socket (SCM_RIGHTS): the one
// framing under the protocols of platform/ses (the SES wire protocol, the desktop channel, the
// worker protocol), and how a session's pty travels from its runner to the service to the desktop
// shell. Descriptors arrive close-on-exec; a packet that carried more than one, or was cut, is
// refused with everything it carried closed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/util/unique_fd.h"

namespace util {

// Sends `bytes` and, when `fd` >= 0, a copy of that descriptor. `flags` adds to MSG_NOSIGNAL
// (MSG_DONTWAIT, say). True when the whole packet went out; errno says why not.
inline bool sendPacket(int socket, std::span<const std::uint8_t> bytes, int fd, int flags = 0) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 && sent != static_cast<ssize_t>(bytes.size())) errno = EMSGSIZE;
  return sent == static_cast<ssize_t>(bytes.size());
}

enum class PacketReceived {
  Packet,     // `size` bytes in the buffer, and `passed` holds the descriptor if one came
  Nothing,    // no packet waiting (EAGAIN)
  Malformed,  // cut to the buffer, or more than one descriptor; all of it dropped
  Closed,     // end of file, or the socket failed
};

// Receives one packet into `buffer`. `flags` adds to MSG_CMSG_CLOEXEC (MSG_DONTWAIT, say).
// `sender`, where given, gets the pid the kernel names (SO_PASSCRED on the socket), else 0.
inline PacketReceived receivePacket(int socket, std::span<std::uint8_t> buffer, std::size_t& size,
                                    UniqueFd& passed, int flags = 0, pid_t* sender = nullptr) {
  size = 0;
  passed.reset();
  if (sender != nullptr) *sender = 0;
  iovec iov{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  // Room for more descriptors than a packet may carry, so extra ones are received (and closed)
  // rather than left to the kernel's truncation.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(8 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))>
      control{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t n;
  do {
    n = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? PacketReceived::Nothing
                                                   : PacketReceived::Closed;
  }
  bool extra = false;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET) continue;
    if (cmsg->cmsg_type == SCM_CREDENTIALS && cmsg->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(cmsg), sizeof credentials);
      if (sender != nullptr) *sender = credentials.pid;
      continue;
    }
    if (cmsg->cmsg_type != SCM_RIGHTS) continue;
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
  // An empty packet is no message; only end of file reads as zero bytes without a descriptor.
  if (n == 0 && !passed && (header.msg_flags & MSG_CTRUNC) == 0) return PacketReceived::Closed;
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || extra) {
    passed.reset();
    return PacketReceived::Malformed;
  }
  size = static_cast<std::size_t>(n);
  return PacketReceived::Packet;
}

}  // namespace util

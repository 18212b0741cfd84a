// Socket handling of a client connection, over the one packet helper: sends never raise SIGPIPE
// (MSG_NOSIGNAL); calls interrupted by a signal are repeated; a receive blocks in the kernel, never
// polls.
#include "platform/ses/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ses/address.h"
#include "platform/util/packet_socket.h"
#include "platform/util/peer.h"

namespace ses::client {

std::optional<Connection> Connection::open(APIRET& rc) {
  rc = SES_RC_NOT_REACHABLE;
  sockaddr_un address;
  if (!serviceAddress(address)) return std::nullopt;
  Connection connection(util::UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)));
  if (!connection.fd_) return std::nullopt;
  int result;
  do {
    result =
        connect(connection.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::nullopt;
  if (!util::isTrustedPeer(connection.fd_.get())) {
    rc = SES_RC_NOT_PERMITTED;
    return std::nullopt;
  }
  rc = 0;
  return connection;
}

APIRET Connection::exchange(const wire::Packet& request, wire::Packet& reply) {
  reply.clear();
  if (!util::sendPacket(fd_.get(), request.bytes(), -1)) {
    if (errno == EMSGSIZE) return SES_RC_NOT_REACHABLE;  // not sent whole
    // The service may have answered before closing (a refused peer): read what it left.
    return receive(reply, MSG_DONTWAIT) == 0 ? 0 : SES_RC_NOT_REACHABLE;
  }
  return receive(reply, 0);
}

APIRET Connection::receive(wire::Packet& reply, int flags) {
  const auto buffer = reply.buffer();
  std::size_t size = 0;
  util::UniqueFd passed;  // no reply carries one; closed with this
  errno = 0;
  util::PacketReceived got = util::receivePacket(fd_.get(), buffer, size, passed, flags);
  if (got == util::PacketReceived::Closed && errno == ECONNRESET) {
    // A service that closed without reading our request reports the reset first; a packet it
    // sent before closing (a refusal) may still be queued behind it.
    got = util::receivePacket(fd_.get(), buffer, size, passed, MSG_DONTWAIT);
  }
  if (got == util::PacketReceived::Malformed) {
    reply.clear();
    return SES_RC_MALFORMED;
  }
  if (got != util::PacketReceived::Packet || size == 0) return SES_RC_NOT_REACHABLE;
  reply.setSize(size);
  return 0;
}

}  // namespace ses::client

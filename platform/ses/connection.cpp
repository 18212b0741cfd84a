// Socket handling of a client connection. Sends never raise SIGPIPE (MSG_NOSIGNAL); calls
// interrupted by a signal are repeated; a receive blocks in the kernel, never polls.
#include "platform/ses/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ses/address.h"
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
  const auto bytes = request.bytes();
  ssize_t sent;
  do {
    sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // The service may have answered before closing (a refused peer): read what it left.
    return receive(reply, MSG_DONTWAIT) == 0 ? 0 : SES_RC_NOT_REACHABLE;
  }
  if (static_cast<std::size_t>(sent) != bytes.size()) return SES_RC_NOT_REACHABLE;
  return receive(reply, 0);
}

APIRET Connection::receive(wire::Packet& reply, int flags) {
  const auto buffer = reply.buffer();
  ssize_t received;
  do {
    // MSG_TRUNC makes recv report the packet's real length, so an oversized one is seen as such.
    received = recv(fd_.get(), buffer.data(), buffer.size(), flags | MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0 && errno == ECONNRESET) {
    // A service that closed without reading our request reports the reset first; a packet it
    // sent before closing (a refusal) may still be queued behind it.
    received = recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  }
  if (received <= 0) return SES_RC_NOT_REACHABLE;
  if (static_cast<std::size_t>(received) > buffer.size()) {
    reply.clear();
    return SES_RC_MALFORMED;
  }
  reply.setSize(static_cast<std::size_t>(received));
  return 0;
}

}  // namespace ses::client

// Who is at the other end of a Unix socket, and the one rule for trusting it: the same user as
// this process (its effective user, the one its files and sockets belong to) or root. Used by
// the service for every client it accepts and by the client for the service it reaches.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace util {

// The peer's credentials, as the kernel recorded them at connect time; false if unknown.
inline bool peerCredentials(int socket, ucred& peer) {
  peer = ucred{};
  socklen_t length = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
}

inline bool isTrustedUid(uid_t uid) { return uid == geteuid() || uid == 0; }

// Known and trusted: what the service asks of a client and the client of the service.
inline bool isTrustedPeer(int socket) {
  ucred peer{};
  return peerCredentials(socket, peer) && isTrustedUid(peer.uid);
}

}  // namespace util

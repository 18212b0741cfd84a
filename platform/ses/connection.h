// One client connection to the SES service: a SOCK_SEQPACKET socket that carries one request
// and then its reply at a time. Owns the socket. Used by the four calls (calls.cpp); every
// function fits the program's 32 KiB thread stacks and blocks only in the kernel.
#pragma once

#include <optional>

#include "platform/ses/wire.h"
#include "platform/util/unique_fd.h"

namespace ses::client {

class Connection {
 public:
  // Connects to the service and checks that it runs as this (effective) user or root. On failure
  // `rc` is SES_RC_NOT_REACHABLE (nothing listens, or the path is unusable) or SES_RC_NOT_PERMITTED
  // (the listener is another user's).
  static std::optional<Connection> open(APIRET& rc);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Sends `request` and blocks until one packet comes back into `reply`. Returns 0, or
  // SES_RC_NOT_REACHABLE when the service has gone, or SES_RC_MALFORMED when the packet
  // received is longer than any valid reply. A service that refused this peer and closed may
  // have left its answer behind; that answer is returned as the reply.
  APIRET exchange(const wire::Packet& request, wire::Packet& reply);

 private:
  explicit Connection(util::UniqueFd fd) : fd_(std::move(fd)) {}
  APIRET receive(wire::Packet& reply, int flags);

  util::UniqueFd fd_;
};

}  // namespace ses::client

// The service's listening socket: AF_UNIX SOCK_SEQPACKET at a path in a private folder (0700,
// owned by the service's user). Refuses to start beside a running instance, removes a stale
// socket, binds under a tight umask and then sets the socket's final mode. Used by main.cpp.
#pragma once

#include <string>

#include "platform/util/unique_fd.h"

namespace sesd {

enum class ListenError { None, AlreadyRunning, Unusable };

struct Listening {
  util::UniqueFd fd;
  ListenError error = ListenError::None;
  std::string message;  // why it failed
};

Listening openListener(const std::string& path);

}  // namespace sesd

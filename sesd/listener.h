// The service's listening socket: AF_UNIX SOCK_SEQPACKET at a path in a private folder (0700,
// owned by the service's user). One service per folder: a lock on "sesd.lock" in the folder is
// held for the service's whole life, and a service that answers on the path without it is
// refused too. Removes a stale socket, binds under a tight umask and then sets the socket's
// final mode; at exit removes the socket only if it is still its own. Used by main.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/util/unique_fd.h"

namespace sesd {

enum class ListenError { None, AlreadyRunning, Unusable };

struct Listening {
  util::UniqueFd fd;
  util::UniqueFd lock;  // held while the service runs
  ListenError error = ListenError::None;
  std::string message;  // why it failed
  dev_t device = 0;     // the socket file bound, to know it again at exit
  ino_t inode = 0;
};

Listening openListener(const std::string& path);

// Removes the socket at `path` if it is still the one `listening` bound (another service may
// have put its own there since).
void removeOwnSocket(const Listening& listening, const std::string& path);

}  // namespace sesd

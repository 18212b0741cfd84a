// The process-wide table of registered daemons: daemon id -> the connection that registered it.
// A daemon's wait and return go over that connection. Entries are shared, so a connection stays
// open while a call is using it even if a new registration with the same id replaces it.
// Used by calls.cpp; the lock is held only for a lookup, never during I/O.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ses/connection.h"

namespace ses::client {

class DaemonTable {
 public:
  // The one table of this process.
  static DaemonTable& instance();

  // Binds `id` to `connection`, replacing a previous binding of the same id.
  void bind(ULONG id, std::shared_ptr<Connection> connection);

  // The connection that registered `id`, or null.
  std::shared_ptr<Connection> find(ULONG id);

 private:
  std::mutex mutex_;
  std::vector<std::pair<ULONG, std::shared_ptr<Connection>>> entries_;
};

}  // namespace ses::client

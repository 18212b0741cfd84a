// The daemon table; a handful of entries at most, so a vector searched in order.
#include "platform/ses/daemons.h"

#include <algorithm>

namespace ses::client {

DaemonTable& DaemonTable::instance() {
  static DaemonTable table;
  return table;
}

void DaemonTable::bind(ULONG id, std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [id](const auto& candidate) { return candidate.first == id; });
  if (entry != entries_.end())
    entry->second = std::move(connection);
  else
    entries_.emplace_back(id, std::move(connection));
}

std::shared_ptr<Connection> DaemonTable::find(ULONG id) {
  std::lock_guard lock(mutex_);
  for (const auto& [boundId, connection] : entries_)
    if (boundId == id) return connection;
  return nullptr;
}

}  // namespace ses::client

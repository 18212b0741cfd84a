// Whether this session has the key that ends it from a system-modal window; see session_end.h.
#include "platform/pm/session_end.h"

#include <atomic>

#include "platform/pm/desktop.h"

namespace pm {
namespace {

std::atomic<bool>& endKeyOn() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

void setSessionEndKey(bool on) noexcept {
  if (endKeyOn().exchange(on) == on) return;
  if (Desktop* d = existingDesktop()) d->invalidateDisplays();
}

bool sessionEndKey() noexcept { return endKeyOn().load(); }

}  // namespace pm

// The system input queue's storage and its wiping.
#include "platform/pm/input_queue.h"

#include <algorithm>

namespace pm {

void InputQueue::take(QueuedInput& out) {
  out = events_.front();
  drop();
}

void InputQueue::drop() {
  explicit_bzero(&events_.front(), sizeof(QueuedInput));
  events_.pop_front();
}

bool InputQueue::storageHolds(std::span<const std::byte> bytes) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [bytes](const auto& block) {
    const std::span<const std::byte> b(block.first, block.second);
    return std::search(b.begin(), b.end(), bytes.begin(), bytes.end()) != b.end();
  });
}

}  // namespace pm

// The system input queue's storage and its wiping.
#include "platform/pm/input_queue.h"

#include <algorithm>

namespace pm {

void InputQueue::pushPaste(std::string_view text) {
  // The text goes in before its event, and comes out again if the event can't be stored, so
  // pastes_ and the Paste events stay paired one to one.
  pastes_.emplace_back(text);
  try {
    events_.push_back(QueuedInput{.kind = QueuedInput::Kind::Paste});
  } catch (...) {
    pastes_.pop_back();
    throw;
  }
}

void InputQueue::take(QueuedInput& out, util::WipedBytes& paste) {
  out = events_.front();
  if (out.kind == QueuedInput::Kind::Paste) {
    paste = std::move(pastes_.front());
    pastes_.pop_front();
  }
  // explicit_bzero, because an ordinary memset just before the pop could be optimised away. The
  // queue must not be empty here.
  explicit_bzero(&events_.front(), sizeof(QueuedInput));
  events_.pop_front();
}

void InputQueue::drop() {
  // The kind must be read before the wipe, which zeroes it.
  if (events_.front().kind == QueuedInput::Kind::Paste) pastes_.pop_front();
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

// The system input queue: keystrokes, clicks, mouse events and pastes from the display, waiting
// for the thread whose window takes them, in the order they came. Keystrokes are a password's
// characters while the logon dialog is up, so an event is wiped the moment it leaves, and every
// block of storage is wiped before it goes back to the heap; a paste's text waits beside its
// event in a buffer that wipes itself. Owned by Desktop and used under its lock.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pm/display.h"
#include "platform/pmwin.h"
#include "platform/util/wiped_bytes.h"

namespace pm {

// An input event waiting in the system input queue. Keys and pastes find their window when they
// are taken (the focus may move between two keys); clicks and mouse events for a client with
// content name theirs when they happen. Activate (a clicked frame) and BringUp (the window list's
// choice, also shown) are taken by no thread: the frame becomes active once everything typed
// before has been taken, so keys typed ahead still reach the window they were typed in.
struct QueuedInput {
  // DoubleClick: the second of two quick clicks on a frame's title, for that frame.
  enum class Kind : std::uint8_t { Key, Click, DoubleClick, Mouse, Paste, Activate, BringUp };
  Kind kind = Kind::Key;
  KeyEvent key{};
  HWND hwnd = NULLHANDLE;
  int col = 0;  // Click, DoubleClick: desktop cell
  int row = 0;
  MouseEvent mouse{};  // Mouse: cells relative to the client's top-left
};

class InputQueue {
 public:
  InputQueue() = default;
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  bool empty() const { return events_.empty(); }
  const QueuedInput& front() const { return events_.front(); }
  void push(const QueuedInput& event) { events_.push_back(event); }
  // A paste of `text` (not empty), which the queue keeps until its event leaves.
  void pushPaste(std::string_view text);
  // Copies the front event into `out` and wipes it before it leaves the queue; a paste's text
  // moves into `paste`.
  void take(QueuedInput& out, util::WipedBytes& paste);
  // Drops the front event, wiped, and its text.
  void drop();

  // For tests: whether the queue's storage (every block it holds now) contains `bytes`.
  bool storageHolds(std::span<const std::byte> bytes) const;

 private:
  using Blocks = std::vector<std::pair<const std::byte*, std::size_t>>;

  // Allocates through the heap, keeps a list of live blocks and wipes each block it returns.
  template <typename T>
  struct WipingAllocator {
    using value_type = T;
    Blocks* blocks;
    explicit WipingAllocator(Blocks* b) noexcept : blocks(b) {}
    template <typename U>
    WipingAllocator(const WipingAllocator<U>& other) noexcept : blocks(other.blocks) {}
    T* allocate(std::size_t n) {
      T* p = std::allocator<T>().allocate(n);
      try {
        blocks->emplace_back(reinterpret_cast<const std::byte*>(p), n * sizeof(T));
      } catch (...) {
        std::allocator<T>().deallocate(p, n);
        throw;
      }
      return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
      explicit_bzero(p, n * sizeof(T));
      std::erase_if(
          *blocks, [p](const auto& b) { return b.first == reinterpret_cast<const std::byte*>(p); });
      std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>& other) const noexcept {
      return blocks == other.blocks;
    }
  };

  Blocks blocks_;
  std::deque<QueuedInput, WipingAllocator<QueuedInput>> events_{
      WipingAllocator<QueuedInput>(&blocks_)};
  std::deque<util::WipedBytes> pastes_;  // one per paste event, in the same order
};

}  // namespace pm

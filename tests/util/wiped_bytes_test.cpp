// The wiped byte buffer: what it holds through appends, takes from the front, moves and clears,
// and that no block it gives back to the heap still holds a byte of what it held.
#include "platform/util/wiped_bytes.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>

namespace {

// Freed array blocks are searched for this while a test watches; the buffer allocates arrays.
constexpr std::string_view kMarker = "pw-4711-geheim";
std::atomic<bool> watching{false};
std::atomic<int> leftBehind{0};

void checkFreed(void* p) noexcept {
  if (!p || !watching) return;
  const std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  if (block.find(kMarker) != std::string_view::npos) ++leftBehind;
}

}  // namespace

void operator delete[](void* p) noexcept {
  checkFreed(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  checkFreed(p);
  std::free(p);
}
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

TEST(WipedBytes, HoldsWhatWentInAndLeavesNothingBehindInTheHeap) {
  watching = true;
  std::mt19937 random(18);
  std::string model;
  {
    util::WipedBytes bytes;
    for (int step = 0; step < 4000; ++step) {
      switch (random() % 6) {
        case 0:
        case 1:
        case 2: {
          std::string more;
          for (unsigned i = random() % 5; i > 0; --i) more += kMarker;
          more.append(random() % 40, 'x');
          bytes.append(more);
          model += more;
          break;
        }
        case 3: {
          const std::size_t n = model.empty() ? 0 : random() % (model.size() + 8);
          bytes.erasePrefix(n);
          model.erase(0, std::min(n, model.size()));
          // What was taken from the front is wiped at once, not only when the block goes.
          if (!model.empty() && n > 0 && n < 64) {
            const std::string_view before(bytes.data() - n, n);
            EXPECT_EQ(before.find_first_not_of('\0'), std::string_view::npos) << "step " << step;
          }
          break;
        }
        case 4: {
          util::WipedBytes moved(std::move(bytes));
          EXPECT_TRUE(bytes.empty());
          bytes = std::move(moved);
          break;
        }
        default:
          if (random() % 8 == 0) {
            bytes.clear();
            model.clear();
          }
          break;
      }
      ASSERT_EQ(bytes.view(), model) << "step " << step;
    }
  }
  watching = false;
  EXPECT_EQ(leftBehind, 0);
}

}  // namespace

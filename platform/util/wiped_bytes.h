// A byte buffer for what may be secret (pasted text, keys on their way to a pty): every byte it
// gives up is wiped, whether it is taken from the front, cleared, left behind when the buffer
// grows into a new block, or freed with the buffer. Header only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace util {

class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::string_view bytes) { append(bytes); }
  ~WipedBytes() { release(); }
  WipedBytes(WipedBytes&& other) noexcept { take(other); }
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  const char* data() const { return data_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    makeRoom(bytes.size());
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

  // Drops the first `n` bytes (all of them where there are fewer), wiped.
  void erasePrefix(std::size_t n) {
    n = std::min(n, size());
    if (n == 0) return;
    ::explicit_bzero(data_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() noexcept {
    if (data_) ::explicit_bzero(data_.get(), capacity_);
    begin_ = end_ = 0;
  }

 private:
  // Room for `more` bytes after end_: the live bytes move to the front of the block where that
  // makes room, else into a new block; either way nothing is left behind unwiped.
  void makeRoom(std::size_t more) {
    if (end_ + more <= capacity_) return;
    const std::size_t live = size();
    if (live + more <= capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, live);
      ::explicit_bzero(data_.get() + live, capacity_ - live);
    } else {
      const std::size_t capacity = std::max({live + more, capacity_ * 2, std::size_t{64}});
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (live > 0) std::memcpy(grown.get(), data_.get() + begin_, live);
      release();
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = live;
  }
  void release() noexcept {
    clear();
    data_.reset();
    capacity_ = 0;
  }
  void take(WipedBytes& other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace util

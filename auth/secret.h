// Fixed-size buffers for user names, passwords and answers to PAM's prompts on their way to an
// authority. They never grow (so no copy is left behind in freed memory) and wipe themselves when
// they go. Used by the service's logon check, its logon worker, the desktop channel and the
// account tool.
#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace auth {

// Room for 31 code page 437 characters converted to UTF-8 (at most 3 bytes each) and a NUL.
inline constexpr std::size_t kSecretCapacity = 128;
// Room for an answer to a PAM prompt: PAM_MAX_RESP_SIZE, which counts the NUL.
inline constexpr std::size_t kAnswerCapacity = 512;

template <std::size_t Capacity>
class BasicSecret {
 public:
  BasicSecret() = default;
  BasicSecret(const BasicSecret& other) : bytes_(other.bytes_), size_(other.size_) {}
  BasicSecret& operator=(const BasicSecret& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
      size_ = other.size_;
    }
    return *this;
  }
  ~BasicSecret() { wipe(); }

  // Appends bytes; false (and nothing appended) when they would not fit with the final NUL.
  bool append(std::string_view text) {
    if (text.size() >= bytes_.size() - size_) return false;
    memcpy(bytes_.data() + size_, text.data(), text.size());
    size_ += text.size();
    bytes_[size_] = '\0';
    return true;
  }

  // Drops the bytes from `size` on, wiping them.
  void shrink(std::size_t size) {
    if (size >= size_) return;
    explicit_bzero(bytes_.data() + size, size_ - size);
    size_ = size;
  }

  void wipe() {
    explicit_bzero(bytes_.data(), bytes_.size());
    size_ = 0;
  }

  std::string_view view() const { return {bytes_.data(), size_}; }
  const char* c_str() const { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<char, Capacity> bytes_{};
  std::size_t size_ = 0;
};

using Secret = BasicSecret<kSecretCapacity>;
// What the person typed into a prompt of the platform's own (below kAnswerCapacity bytes).
using AnswerSecret = BasicSecret<kAnswerCapacity>;

}  // namespace auth

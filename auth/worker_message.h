// The messages between the service and its logon worker, one per SOCK_SEQPACKET packet: the
// service asks for one check (user name and password), the worker answers with the outcome and a
// reason for the log, and later the service says it is done with an accepted worker. Encoded by
// both sides (sesd/logon_worker.cpp, logon_worker/main.cpp); the same machine, so native order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/authority.h"
#include "auth/secret.h"

namespace auth::worker {

inline constexpr std::size_t kMaxMessage = 512;
inline constexpr std::size_t kMaxReason = 200;

// One message's bytes, wiped when it goes (a check holds a password).
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // All the room there is, for a receive; then resize() to what arrived.
  std::span<std::uint8_t> buffer() { return bytes_; }
  void resize(std::size_t size) { size_ = size < bytes_.size() ? size : bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

  bool put(const void* data, std::size_t size);
  bool putWord(std::uint32_t value) { return put(&value, sizeof value); }

 private:
  std::array<std::uint8_t, kMaxMessage> bytes_{};
  std::size_t size_ = 0;
};

struct Answer {
  Outcome outcome = Outcome::TemporaryFailure;
  std::string why;  // never secret
};

void encodeCheck(const Secret& user, const Secret& password, Message& out);
// False for anything but a well-formed check; `user` and `password` are left empty then.
bool decodeCheck(std::span<const std::uint8_t> bytes, Secret& user, Secret& password);

void encodeAnswer(const Answer& answer, Message& out);
std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes);

void encodeDone(Message& out);
bool isDone(std::span<const std::uint8_t> bytes);

}  // namespace auth::worker

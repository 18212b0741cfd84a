// Encoding and strict decoding of the worker's messages: a magic word, a kind, then fields with
// their lengths; anything else is not a message.
#include "auth/worker_message.h"

#include <string.h>

namespace auth::worker {
namespace {

constexpr std::uint32_t kMagic = 0x57534553;  // "SESW"
enum Kind : std::uint32_t { kCheck = 1, kAnswer = 2, kDone = 3 };

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool word(std::uint32_t& value) {
    if (bytes_.size() < sizeof value) return false;
    memcpy(&value, bytes_.data(), sizeof value);
    bytes_ = bytes_.subspan(sizeof value);
    return true;
  }
  bool text(std::size_t size, std::string_view& out) {
    if (bytes_.size() < size) return false;
    out = {reinterpret_cast<const char*>(bytes_.data()), size};
    bytes_ = bytes_.subspan(size);
    return true;
  }
  bool header(Kind kind) {
    std::uint32_t magic = 0;
    std::uint32_t got = 0;
    return word(magic) && magic == kMagic && word(got) && got == kind;
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

Message::~Message() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool Message::put(const void* data, std::size_t size) {
  if (size > bytes_.size() - size_) return false;
  memcpy(bytes_.data() + size_, data, size);
  size_ += size;
  return true;
}

void encodeCheck(const Secret& user, const Secret& password, Message& out) {
  // Two secrets of at most kSecretCapacity bytes always fit.
  static_assert(4 * sizeof(std::uint32_t) + 2 * kSecretCapacity <= kMaxMessage);
  out.putWord(kMagic);
  out.putWord(kCheck);
  out.putWord(static_cast<std::uint32_t>(user.size()));
  out.putWord(static_cast<std::uint32_t>(password.size()));
  out.put(user.view().data(), user.size());
  out.put(password.view().data(), password.size());
}

bool decodeCheck(std::span<const std::uint8_t> bytes, Secret& user, Secret& password) {
  Reader reader(bytes);
  std::uint32_t userSize = 0;
  std::uint32_t passwordSize = 0;
  std::string_view userText;
  std::string_view passwordText;
  const bool ok = reader.header(kCheck) && reader.word(userSize) && reader.word(passwordSize) &&
                  reader.text(userSize, userText) && reader.text(passwordSize, passwordText) &&
                  reader.atEnd() && user.append(userText) && password.append(passwordText);
  if (!ok) {
    user.wipe();
    password.wipe();
  }
  return ok;
}

void encodeAnswer(const Answer& answer, Message& out) {
  const std::string_view why = std::string_view(answer.why).substr(0, kMaxReason);
  out.putWord(kMagic);
  out.putWord(kAnswer);
  out.putWord(static_cast<std::uint32_t>(answer.outcome));
  out.putWord(static_cast<std::uint32_t>(why.size()));
  out.put(why.data(), why.size());
}

std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t outcome = 0;
  std::uint32_t whySize = 0;
  std::string_view why;
  if (!reader.header(kAnswer) || !reader.word(outcome) || !reader.word(whySize) ||
      whySize > kMaxReason || !reader.text(whySize, why) || !reader.atEnd())
    return std::nullopt;
  Answer answer;
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::Accepted:
    case Outcome::Refused:
    case Outcome::TemporaryFailure:
      answer.outcome = static_cast<Outcome>(outcome);
      break;
    default:
      return std::nullopt;
  }
  // The reason goes into the log: printable ASCII only.
  for (char c : why) answer.why += (c >= ' ' && c <= '~') ? c : '?';
  return answer;
}

void encodeDone(Message& out) {
  out.putWord(kMagic);
  out.putWord(kDone);
}

bool isDone(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  return reader.header(kDone) && reader.atEnd();
}

}  // namespace auth::worker

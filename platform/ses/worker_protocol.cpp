// Encoding and strict decoding of the worker protocol's messages, and the packets that carry them
// (with the pty's descriptor for Started).
#include "platform/ses/worker_protocol.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/util/utf8_line.h"

namespace ses::worker {
namespace {

// Builds worker messages field by field and takes them apart with a Reader, a cursor whose span
// shrinks as it reads. Encoders append magic, kind and fields at the Message's current end, so
// they need an empty one. Decoders chain Reader calls with &&: the first field that does not fit
// stops the chain, and atEnd at its end rejects trailing bytes. Texts come out as views into the
// caller's packet and are copied into strings or secrets before a decoder returns. Descriptors
// travel beside the bytes, and decodeReport matches them to the kind.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool word(std::uint32_t& value) {
    if (bytes_.size() < sizeof value) return false;
    // A word may start at an odd offset, so it is copied, not read through a cast pointer: after a
    // 5-byte `why`, the length of `shown` starts at byte 21.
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
  bool header(std::uint32_t& kind) {
    std::uint32_t magic = 0;
    return word(magic) && magic == kMagic && word(kind);
  }
  bool header(Kind kind) {
    std::uint32_t got = 0;
    return header(got) && got == static_cast<std::uint32_t>(kind);
  }
  // A length-prefixed text of at most kMaxText bytes.
  bool text(std::string_view& out) {
    std::uint32_t size = 0;
    return word(size) && size <= kMaxText && text(size, out);
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

void putWord(Kind kind, Message& out) { out.putWord(static_cast<std::uint32_t>(kind)); }

void putText(std::string_view text, Message& out) {
  // The prefix counts the cleaned line, not `text`, since utf8Line may cut it to kMaxText bytes;
  // the reader would otherwise take the wrong number of bytes.
  const std::string line = util::utf8Line(text, kMaxText);
  out.putWord(static_cast<std::uint32_t>(line.size()));
  out.put(line.data(), line.size());
}

// Every text, for the log and for the screen alike: one line that can neither forge another log
// line nor steer a terminal.
std::string oneLine(std::string_view text) { return util::utf8Line(text, kMaxText); }

}  // namespace

Message::~Message() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool Message::put(const void* data, std::size_t size) {
  // Subtracting cannot wrap, because size_ never exceeds the buffer, whereas size_ + size could.
  // With 1100 of 1152 bytes used, 52 more fit and 53 leave the message unchanged.
  if (size > bytes_.size() - size_) return false;
  // An empty text may come without storage (a null pointer), which memcpy must not be given.
  if (size == 0) return true;
  memcpy(bytes_.data() + size_, data, size);
  size_ += size;
  return true;
}

void encodeCheck(const auth::Secret& user, const auth::Secret& password, Message& out) {
  // Two secrets of at most kSecretCapacity bytes always fit.
  static_assert(4 * sizeof(std::uint32_t) + 2 * auth::kSecretCapacity <= kMaxMessage);
  out.putWord(kMagic);
  putWord(Kind::Check, out);
  out.putWord(static_cast<std::uint32_t>(user.size()));
  out.putWord(static_cast<std::uint32_t>(password.size()));
  out.put(user.view().data(), user.size());
  out.put(password.view().data(), password.size());
}

bool decodeCheck(std::span<const std::uint8_t> bytes, auth::Secret& user, auth::Secret& password) {
  Reader reader(bytes);
  std::uint32_t userSize = 0;
  std::uint32_t passwordSize = 0;
  std::string_view userText;
  std::string_view passwordText;
  // The appends come last, so nothing from a badly shaped packet reaches the secrets. If the
  // password is then not accepted, the user already stored is wiped with it.
  const bool ok = reader.header(Kind::Check) && reader.word(userSize) &&
                  reader.word(passwordSize) && reader.text(userSize, userText) &&
                  reader.text(passwordSize, passwordText) && reader.atEnd() &&
                  user.append(userText) && password.append(passwordText);
  if (!ok) {
    user.wipe();
    password.wipe();
  }
  return ok;
}

void encodeAnswer(const Answer& answer, Message& out) {
  // Magic, kind, outcome and two lengths make 20 bytes, the two texts at most 1024: 1044 of 1152,
  // so the puts below cannot fail on an empty message.
  static_assert(5 * sizeof(std::uint32_t) + 2 * kMaxText <= kMaxMessage);
  out.putWord(kMagic);
  putWord(Kind::Answer, out);
  out.putWord(static_cast<std::uint32_t>(answer.outcome));
  putText(answer.why, out);
  putText(answer.shown, out);
}

std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t outcome = 0;
  std::string_view why;
  std::string_view shown;
  if (!reader.header(Kind::Answer) || !reader.word(outcome) || !reader.text(why) ||
      !reader.text(shown) || !reader.atEnd())
    return std::nullopt;
  Answer answer;
  switch (static_cast<auth::Outcome>(outcome)) {
    case auth::Outcome::Accepted:
    case auth::Outcome::Refused:
    case auth::Outcome::TemporaryFailure:
      answer.outcome = static_cast<auth::Outcome>(outcome);
      break;
    default:
      return std::nullopt;
  }
  // Reader checked only the length of these texts, so the receiving side cleans them itself and
  // does not rely on the sender having done so.
  answer.why = oneLine(why);
  answer.shown = oneLine(shown);
  return answer;
}

void encodePrompt(const Prompt& prompt, Message& out) {
  out.putWord(kMagic);
  putWord(Kind::Prompt, out);
  out.putWord(prompt.hidden ? 1 : 0);
  putText(prompt.text, out);
}

std::optional<Prompt> decodePrompt(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t hidden = 0;
  std::string_view text;
  if (!reader.header(Kind::Prompt) || !reader.word(hidden) || hidden > 1 || !reader.text(text) ||
      !reader.atEnd())
    return std::nullopt;
  return Prompt{hidden == 1, oneLine(text)};
}

void encodePromptAnswer(bool given, const auth::AnswerSecret& answer, Message& out) {
  static_assert(4 * sizeof(std::uint32_t) + auth::kAnswerCapacity <= kMaxMessage);
  out.putWord(kMagic);
  putWord(Kind::PromptAnswer, out);
  out.putWord(given ? 1 : 0);
  out.putWord(static_cast<std::uint32_t>(given ? answer.size() : 0));
  if (given) out.put(answer.view().data(), answer.size());
}

std::optional<bool> decodePromptAnswer(std::span<const std::uint8_t> bytes,
                                       auth::AnswerSecret& answer) {
  Reader reader(bytes);
  std::uint32_t given = 0;
  std::uint32_t size = 0;
  std::string_view text;
  // Wiped before parsing, so that an earlier answer is neither kept nor added to by append.
  answer.wipe();
  const bool ok = reader.header(Kind::PromptAnswer) && reader.word(given) && given <= 1 &&
                  reader.word(size) && (given == 1 || size == 0) && reader.text(size, text) &&
                  reader.atEnd() && answer.append(text);
  if (!ok) {
    answer.wipe();
    return std::nullopt;
  }
  // False here is a valid message saying that no answer was given; a malformed packet is the empty
  // optional, so callers must test for a value first.
  return given == 1;
}

void encodeOrder(Kind order, Message& out) {
  out.putWord(kMagic);
  // A kind that is no order is sent as End, so a wrong argument cannot open a session or a window.
  putWord(order == Kind::Open || order == Kind::More ? order : Kind::End, out);
}

std::optional<Kind> decodeOrder(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t kind = 0;
  if (!reader.header(kind) || !reader.atEnd()) return std::nullopt;
  if (kind == static_cast<std::uint32_t>(Kind::Open)) return Kind::Open;
  if (kind == static_cast<std::uint32_t>(Kind::End)) return Kind::End;
  if (kind == static_cast<std::uint32_t>(Kind::More)) return Kind::More;
  return std::nullopt;
}

void encodeReport(Kind kind, std::string_view text, Message& out) {
  out.putWord(kMagic);
  putWord(kind, out);
  putText(text, out);
}

// `passed` is held by value, so an early return closes it on the way out; only a fully valid
// report moves it on to the caller.
std::optional<Report> decodeReport(std::span<const std::uint8_t> bytes, util::UniqueFd passed) {
  Reader reader(bytes);
  std::uint32_t raw = 0;
  std::string_view text;
  if (!reader.header(raw) || !reader.text(text) || !reader.atEnd()) return std::nullopt;
  const auto kind = static_cast<Kind>(raw);
  switch (kind) {
    case Kind::Started:
    case Kind::MoreStarted:
      if (!passed) return std::nullopt;
      break;
    case Kind::StartFailed:
    case Kind::Ended:
    case Kind::Note:
    case Kind::Notice:
    case Kind::MoreRefused:
    case Kind::MoreFailed:
    case Kind::WindowEnded:
      if (passed) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  Report report;
  report.kind = kind;
  report.text = oneLine(text);
  report.pty = std::move(passed);
  return report;
}

bool sendPacket(int socket, const Message& message, int fd, int flags) {
  return util::sendPacket(socket, message.bytes(), fd, flags);
}

Received receivePacket(int socket, Message& message, util::UniqueFd& passed, int flags) {
  std::size_t size = 0;
  const Received got = util::receivePacket(socket, message.buffer(), size, passed, flags);
  // Writing through buffer() leaves the old length in place, so bytes() is wrong until this call.
  message.resize(size);
  return got;
}

}  // namespace ses::worker

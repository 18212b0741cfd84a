// Encoding and strict decoding of the worker's messages, and the packets that carry them (with
// the pty's descriptor for Started).
#include "auth/worker_message.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>

namespace auth::worker {
namespace {

constexpr std::uint32_t kMagic = 0x57534553;  // "SESW"
// These values travel in the packets, so both ends must use the same ones. Orders, answers and
// reports share one numbering, which lets each decoder refuse a kind meant for another.
enum Kind : std::uint32_t {
  kCheck = 1,
  kAnswer = 2,
  kEnd = 3,
  kOpen = 4,
  kStarted = 5,
  kStartFailed = 6,
  kEnded = 7,
  kNote = 8,
  kNotice = 9,
};

// Takes fields off the front of a packet, checking each against the bytes that remain. A failed
// read may already have consumed earlier fields, so the decoders give up at the first false. The
// texts it hands out point into the packet and must not outlive it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool word(std::uint32_t& value) {
    if (bytes_.size() < sizeof value) return false;
    // Copied rather than read through a cast pointer, since a word after a text can start at any
    // offset.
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
    return header(got) && got == kind;
  }
  // A length-prefixed text of at most kMaxReason bytes.
  bool reason(std::string_view& out) {
    std::uint32_t size = 0;
    // The limit is the one putReason cuts to: a size of 200 passes, 201 is refused even if the
    // bytes are there.
    return word(size) && size <= kMaxReason && text(size, out);
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

void putReason(std::string_view text, Message& out) {
  const std::string_view cut = text.substr(0, kMaxReason);
  out.putWord(static_cast<std::uint32_t>(cut.size()));
  out.put(cut.data(), cut.size());
}

// Reasons and notes go into the log: printable ASCII only, so no line can be forged.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= ' ' && c <= '~') ? c : '?';
  return out;
}

// A text for the person's screen: UTF-8 kept, control characters (a line break, an escape)
// become spaces, so it stays one line that cannot steer a terminal.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below ' '
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < ' ' || byte == 0x7F ? ' ' : c;
  }
  return out;
}

}  // namespace

// Wipes the whole array, not just size_ bytes: resize() can lower size_ while older bytes remain
// behind it.
Message::~Message() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool Message::put(const void* data, std::size_t size) {
  // size_ never exceeds the array's size, so the subtraction cannot wrap. Text that does not fit
  // is left out whole.
  if (size > bytes_.size() - size_) return false;
  // An empty text may come without storage (a null pointer), which memcpy must not be given.
  if (size == 0) return true;
  memcpy(bytes_.data() + size_, data, size);
  size_ += size;
  return true;
}

// Like the other encoders, this appends, so `out` must start empty. Both sizes precede both texts:
// a 4-byte name and an 8-byte password make 16 + 4 + 8 = 28 bytes.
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
  // The order matters: sizes before the texts they measure, and the secrets filled only once the
  // whole packet has the right shape. append() adds to what is there, so both must come in empty;
  // it takes 127 bytes and refuses 128, which would leave no room for the NUL.
  const bool ok = reader.header(kCheck) && reader.word(userSize) && reader.word(passwordSize) &&
                  reader.text(userSize, userText) && reader.text(passwordSize, passwordText) &&
                  reader.atEnd() && user.append(userText) && password.append(passwordText);
  // The name may already be stored when the password turns out too long, so both are wiped.
  if (!ok) {
    user.wipe();
    password.wipe();
  }
  return ok;
}

void encodeAnswer(const Answer& answer, Message& out) {
  // At most 20 + 400 = 420 bytes, which is why the results of the puts below need no check.
  static_assert(5 * sizeof(std::uint32_t) + 2 * kMaxReason <= kMaxMessage);
  out.putWord(kMagic);
  out.putWord(kAnswer);
  out.putWord(static_cast<std::uint32_t>(answer.outcome));
  putReason(answer.why, out);
  putReason(answer.shown, out);
}

std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t outcome = 0;
  std::string_view why;
  std::string_view shown;
  if (!reader.header(kAnswer) || !reader.word(outcome) || !reader.reason(why) ||
      !reader.reason(shown) || !reader.atEnd())
    return std::nullopt;
  Answer answer;
  // Only the listed outcomes get through; any other number in the packet makes it no answer at
  // all.
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::Accepted:
    case Outcome::Refused:
    case Outcome::TemporaryFailure:
      answer.outcome = static_cast<Outcome>(outcome);
      break;
    default:
      return std::nullopt;
  }
  // Filtered on the receiving side, so the result does not depend on what the sender put in. `why`
  // is reduced to ASCII for the log, while `shown` keeps its umlauts for the screen.
  answer.why = printable(why);
  answer.shown = oneLine(shown);
  return answer;
}

void encodeOrder(Order order, Message& out) {
  out.putWord(kMagic);
  out.putWord(order == Order::Open ? kOpen : kEnd);
}

std::optional<Order> decodeOrder(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint32_t kind = 0;
  // An order has no fields, so exactly the two header words, 8 bytes, are accepted.
  if (!reader.header(kind) || !reader.atEnd()) return std::nullopt;
  if (kind == kOpen) return Order::Open;
  if (kind == kEnd) return Order::End;
  return std::nullopt;
}

void encodeReport(ReportKind kind, std::string_view text, Message& out) {
  out.putWord(kMagic);
  switch (kind) {
    case ReportKind::Started:
      out.putWord(kStarted);
      break;
    case ReportKind::StartFailed:
      out.putWord(kStartFailed);
      break;
    case ReportKind::Ended:
      out.putWord(kEnded);
      break;
    case ReportKind::Note:
      out.putWord(kNote);
      break;
    case ReportKind::Notice:
      out.putWord(kNotice);
      break;
  }
  // Written for every kind, even when empty: a Started without a line still carries a size of 0,
  // which decodeReport expects. The largest report is 12 + 200 = 212 bytes.
  putReason(text, out);
}

// Owns `passed` from the call on, so every return that has not moved it into the report closes it.
std::optional<Report> decodeReport(std::span<const std::uint8_t> bytes, util::UniqueFd passed) {
  Reader reader(bytes);
  std::uint32_t kind = 0;
  if (!reader.header(kind)) return std::nullopt;
  Report report;
  // Started is handled apart because it is the one kind that must bring a descriptor; below,
  // having one is grounds for refusal.
  if (kind == kStarted) {
    std::string_view line;
    if (!passed || !reader.reason(line) || !reader.atEnd()) return std::nullopt;
    report.kind = ReportKind::Started;
    report.text = printable(line);
    report.pty = std::move(passed);
    return report;
  }
  std::string_view text;
  if (passed || !reader.reason(text) || !reader.atEnd()) return std::nullopt;
  // Kinds of the other messages, such as kCheck or kOpen, end in the default even if their fields
  // happen to parse as a reason.
  switch (kind) {
    case kStartFailed:
      report.kind = ReportKind::StartFailed;
      break;
    case kEnded:
      report.kind = ReportKind::Ended;
      break;
    case kNote:
      report.kind = ReportKind::Note;
      break;
    case kNotice:
      report.kind = ReportKind::Notice;
      break;
    default:
      return std::nullopt;
  }
  report.text = printable(text);
  return report;
}

bool sendPacket(int socket, const Message& message, int fd, int flags) {
  // Only the bytes put so far are sent, not the whole array.
  return util::sendPacket(socket, message.bytes(), fd, flags);
}

Received receivePacket(int socket, Message& message, util::UniqueFd& passed, int flags) {
  std::size_t size = 0;
  // The receive gets the full 512 bytes of room and writes from the start, whatever the message
  // held before. The size must then be set by resize(), or bytes() would still show the old
  // length.
  const Received got = util::receivePacket(socket, message.buffer(), size, passed, flags);
  message.resize(size);
  return got;
}

}  // namespace auth::worker

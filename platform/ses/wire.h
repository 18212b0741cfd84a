// The SES wire protocol v1, shared by the client (platform/ses) and the service (sesd).
// Every message is one SOCK_SEQPACKET packet, little-endian. A request is magic, op, arg and the
// op's payload; a reply is magic, op, rc and a payload only when rc is 0. Each message type has
// exactly one valid length, and the decoders accept nothing else. Records travel as the byte image
// of their 32-bit layout (ses/ses.h asserts it on every build). Sizes are in bytes.
//
// Replies carry the op of the request they answer. A reply sent when there was no valid request
// to answer (a peer refused at accept, a packet whose op is unknown) carries Op::None and a nonzero
// rc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ses/ses.h"

namespace ses::wire {

inline constexpr std::uint32_t kMagic = 0x31534553;  // "SES1"

enum class Op : std::uint32_t {
  None = 0,  // only in replies, see above
  Register = 1,
  Wait = 2,
  Return = 3,
  Start = 4,
  Notify = 5,  // answered once the daemon has handed the event back; 0x8B06 (busy) at once while
               // this connection's last notify is unanswered or the service holds a few others
};

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kEventSize = sizeof(SESEVENT);              // 340
inline constexpr std::size_t kStartEventSize = sizeof(SESSTARTEVENT);    // 296
inline constexpr std::size_t kMaxPacketSize = kHeaderSize + kEventSize;  // 352

// The one valid length of each request, and of each reply with rc 0 (a reply with another rc is
// the header alone).
inline constexpr std::size_t kRegisterRequestSize = kHeaderSize;
inline constexpr std::size_t kWaitRequestSize = kHeaderSize + kEventSize;
inline constexpr std::size_t kReturnRequestSize = kHeaderSize + kEventSize;
inline constexpr std::size_t kStartRequestSize = kHeaderSize + kStartEventSize;
inline constexpr std::size_t kNotifyRequestSize = kHeaderSize;
inline constexpr std::size_t kRegisterReplySize = kHeaderSize + 4;
inline constexpr std::size_t kWaitReplySize = kHeaderSize + kEventSize;
inline constexpr std::size_t kPlainReplySize = kHeaderSize;

// Args with a fixed value: return and start carry 0 (anything else is malformed); notify names
// the event it sends (the service decides which it supports).
inline constexpr std::uint32_t kNotifyArg = SES_EVENTNUM_NOTIFY;

// What a decoder answers when a packet is not exactly a valid message.
inline constexpr APIRET kMalformed = SES_RC_MALFORMED;

// One packet, in a fixed buffer that fits on a small thread stack. Its bytes may hold a password,
// so every packet wipes its buffer when it goes away.
class Packet {
 public:
  Packet() = default;
  Packet(const Packet& other);
  Packet& operator=(const Packet& other);
  ~Packet();

  std::span<const std::uint8_t> bytes() const { return {data_.data(), size_}; }
  std::size_t size() const { return size_; }

  // The whole buffer, for receiving into; then setSize with the length received (at most
  // kMaxPacketSize).
  std::span<std::uint8_t> buffer() { return data_; }
  void setSize(std::size_t size);

  // Wipes the bytes and empties the packet.
  void clear();

 private:
  std::array<std::uint8_t, kMaxPacketSize> data_{};
  std::size_t size_ = 0;
};

// Requests.
Packet encodeRegisterRequest(ULONG eventList);
Packet encodeWaitRequest(const SESEVENT& event, ULONG timeoutMs);
Packet encodeReturnRequest(const SESEVENT& event);
Packet encodeStartRequest(const SESSTARTEVENT& start);
Packet encodeNotifyRequest(ULONG event = kNotifyArg);

// Replies. encodeReply makes the header-only reply: any nonzero rc, or rc 0 for return, start and
// notify; register and wait with rc 0 have their own encoders.
Packet encodeReply(Op op, APIRET rc);
Packet encodeRegisterReply(ULONG daemonId);
Packet encodeWaitReply(const SESEVENT& event);

// A decoder's verdict: `error` is 0 and `value` holds the message, or `error` is kMalformed.
template <typename T>
struct Decoded {
  APIRET error = kMalformed;
  T value{};
  explicit operator bool() const { return error == 0; }
};

struct Request {
  // For a malformed packet: its op if it names one, else Op::None; the op to answer with.
  Op op = Op::None;
  std::uint32_t arg = 0;  // event list (register), timeout in ms (wait), event (notify)
  SESEVENT event{};       // wait, return
  SESSTARTEVENT start{};  // start
};

struct Reply {
  Op op = Op::None;
  APIRET rc = 0;       // the service's result
  ULONG daemonId = 0;  // register with rc 0
  SESEVENT event{};    // wait with rc 0
};

// Checks magic, op, the op's exact length and the fixed args, then reads the payload. The service
// answers a malformed request with kMalformed and closes the connection.
Decoded<Request> decodeRequest(std::span<const std::uint8_t> packet);

// Checks that `packet` is a valid reply to a request of `sent`: magic, op (`sent`, or Op::None with
// a nonzero rc), and the length that op and rc allow; then reads the payload.
Decoded<Reply> decodeReply(std::span<const std::uint8_t> packet, Op sent);

// Explicit wipe of a decoded message that may hold a password.
void wipe(Request& request);
void wipe(Reply& reply);

}  // namespace ses::wire

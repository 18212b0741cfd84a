// The SES wire codec: byte layout of what it encodes, round trips, and a table of packets it must
// refuse (each one a single fault in an otherwise valid message).
#include "platform/ses/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ses::wire;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes into a vector because the tests go on to patch, cut and grow them, and because
// the packet passed in is often a temporary.
Bytes bytesOf(const Packet& packet) { return {packet.bytes().begin(), packet.bytes().end()}; }

// Puts the word together from its lowest byte up, so the result does not depend on the host's byte
// order. The top byte is cast before the shift because a plain byte is promoted to int, where 0x80
// or more shifted by 24 would reach the sign bit. The caller must make sure that offset + 3 lies
// inside the vector.
std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The inverse of u32At: 0x31534554 is stored as 54 45 53 31. It overwrites in place and never
// grows the vector.
void setU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Cuts the tail when size is smaller and pads with 0xAB when it is larger. The argument is taken
// by value, so the caller's valid packet stays intact for the next case.
Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0xAB);
  return bytes;
}

// The fields get mostly different values so that two swapped fields show up, and ReqPID has four
// different bytes so that a wrong byte order does too. Each string is copied with its terminating
// zero while its length leaves that out: "Anna" copies 5 bytes and counts 4, the token copies 8
// and counts 7.
SESEVENT sampleEvent() {
  SESEVENT event{};
  event.DaemonID = 7;
  event.ReqPID = 0x01020304;
  event.ReqTID = 5;
  event.SCH.CUH = 0xCAFE;
  event.EventID = 42;
  event.Event = SES_EVENT_LOGON_REQUEST;
  event.EventStatus = SES_STATUS_LOGON_ENTERED;
  std::memcpy(event.EventData.Logon.UserName, "Anna", 5);
  event.EventData.Logon.UserNameLen = 4;
  std::memcpy(event.EventData.Logon.UserToken, "geheim\x94", 8);
  event.EventData.Logon.UserTokenLen = 7;
  event.EventData.Logon.CUHandle = 0x11;
  event.EventData.Logon.AuthoritySource = 0x22;
  return event;
}

SESSTARTEVENT sampleStart() {
  SESSTARTEVENT start{};
  start.Event = SES_EVENTNUM_SHUTDOWN;
  // A mark at index 259 shows whether the far end of the name survives, which a record copied only
  // up to the first zero byte would lose.
  start.EventData.ProcessCreation.ProgramName[259] = 'z';
  return start;
}

TEST(WireLayout, HeaderIsLittleEndianAndRecordsSitAtTheirFixedOffsets) {
  const Bytes wait = bytesOf(encodeWaitRequest(sampleEvent(), 0x0A0B0C0D));
  // A 12-byte header followed by a 340-byte event record.
  ASSERT_EQ(wait.size(), 352u);
  // The header is three words: the magic, the op (2 for a wait) and the argument, whose lowest
  // byte 0x0D comes first.
  EXPECT_EQ((Bytes{wait.begin(), wait.begin() + 12}),
            (Bytes{0x53, 0x45, 0x53, 0x31, 2, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
  // The 12 in each offset below is the header and the second number is the place inside the
  // record. A change to the record's layout therefore fails here even if encoder and decoder still
  // agree with each other.
  EXPECT_EQ(u32At(wait, 12 + 0), 7u);            // DaemonID
  EXPECT_EQ(u32At(wait, 12 + 4), 0x01020304u);   // ReqPID
  EXPECT_EQ(u32At(wait, 12 + 12), 0xCAFEu);      // SCH.CUH
  EXPECT_EQ(u32At(wait, 12 + 40), 42u);          // EventID
  EXPECT_EQ(u32At(wait, 12 + 44), 0x20000004u);  // Event
  EXPECT_EQ(u32At(wait, 12 + 48), 1u);           // EventStatus
  EXPECT_EQ(u32At(wait, 12 + 52), 4u);           // Logon.UserNameLen
  EXPECT_EQ(wait[12 + 56], 'A');                 // Logon.UserName
  EXPECT_EQ(u32At(wait, 12 + 88), 7u);           // Logon.UserTokenLen
  // Index 6 is the last of the token's seven bytes. It is above 0x7F, so it also shows that the
  // token travels as raw bytes and is not converted to UTF-8.
  EXPECT_EQ(wait[12 + 92 + 6], 0x94);            // Logon.UserToken, code page 437 byte
  EXPECT_EQ(u32At(wait, 12 + 124), 0x11u);       // Logon.CUHandle
  EXPECT_EQ(u32At(wait, 12 + 128), 0x22u);       // Logon.AuthoritySource

  const Bytes start = bytesOf(encodeStartRequest(sampleStart()));
  ASSERT_EQ(start.size(), 308u);
  EXPECT_EQ(u32At(start, 4), 4u);
  // The start record begins right after the header, and its first word is the event number.
  EXPECT_EQ(u32At(start, 12), 16u);
  EXPECT_EQ(start[12 + 8 + 259], 'z');

  const Bytes registerReply = bytesOf(encodeRegisterReply(0x12345678));
  // In a reply the third header word is the return code, here 0, and the daemon id follows as the
  // only payload, which makes 16 bytes.
  EXPECT_EQ(registerReply,
            (Bytes{0x53, 0x45, 0x53, 0x31, 1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}));
}

TEST(WireRoundTrip, EveryRequestDecodesToWhatWasEncoded) {
  const SESEVENT event = sampleEvent();
  const SESSTARTEVENT start = sampleStart();
  struct Case {
    Packet packet;
    Op op;
    std::uint32_t arg;
  };
  // The last column is the argument expected after decoding. Return and start requests must come
  // back with 0, and a notify request encoded without an argument must come back with
  // SES_EVENTNUM_NOTIFY.
  const Case cases[] = {
      {encodeRegisterRequest(SES_DAEMON_EVENTS), Op::Register, SES_DAEMON_EVENTS},
      {encodeWaitRequest(event, SES_WAIT_FOREVER), Op::Wait, SES_WAIT_FOREVER},
      {encodeReturnRequest(event), Op::Return, 0},
      {encodeStartRequest(start), Op::Start, 0},
      {encodeNotifyRequest(), Op::Notify, SES_EVENTNUM_NOTIFY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const Decoded<Request> decoded = decodeRequest(c.packet.bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value.op, c.op);
    EXPECT_EQ(decoded.value.arg, c.arg);
    if (c.op == Op::Wait || c.op == Op::Return) {
      // Compares the whole record, including bytes that no field above assigned. This works
      // because the sample starts out zeroed and the codec has to carry every byte across.
      EXPECT_EQ(std::memcmp(&decoded.value.event, &event, sizeof event), 0);
    }
    if (c.op == Op::Start) {
      EXPECT_EQ(std::memcmp(&decoded.value.start, &start, sizeof start), 0);
    }
  }
}

TEST(WireRoundTrip, EveryReplyDecodesAsAnAnswerToItsOwnOp) {
  const SESEVENT event = sampleEvent();
  {
    const Decoded<Reply> reply = decodeReply(encodeRegisterReply(9).bytes(), Op::Register);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value.rc, 0u);
    EXPECT_EQ(reply.value.daemonId, 9u);
  }
  {
    // The encoded packet is a temporary that is gone after this statement, so the check below also
    // depends on the reply holding its own event.
    const Decoded<Reply> reply = decodeReply(encodeWaitReply(event).bytes(), Op::Wait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::memcmp(&reply.value.event, &event, sizeof event), 0);
  }
  struct Plain {
    Op op;
    APIRET rc;
  };
  // These replies are a header and nothing more. Register and wait appear only with failure codes,
  // because their successes carry an id or an event and are checked above.
  const Plain plain[] = {
      {Op::Register, SES_RC_NOT_SUPPORTED},
      {Op::Wait, SES_RC_TIMEOUT},
      {Op::Return, 0},
      {Op::Return, SES_RC_RETURNED_FAILED},
      {Op::Start, 0},
      {Op::Start, SES_RC_NOTHING_TO_START},
      {Op::Notify, 0},
      {Op::Wait, SES_RC_MALFORMED},
  };
  for (const Plain& p : plain) {
    SCOPED_TRACE(std::to_string(static_cast<int>(p.op)) + " rc " + std::to_string(p.rc));
    const Decoded<Reply> reply = decodeReply(encodeReply(p.op, p.rc).bytes(), p.op);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value.op, p.op);
    EXPECT_EQ(reply.value.rc, p.rc);
  }
  // A refusal before any request carries no op; it answers whatever was sent.
  for (Op sent : {Op::Register, Op::Wait, Op::Return, Op::Start, Op::Notify}) {
    const Decoded<Reply> reply =
        decodeReply(encodeReply(Op::None, SES_RC_NOT_PERMITTED).bytes(), sent);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value.rc, SES_RC_NOT_PERMITTED);
  }
}

TEST(WireDecodeRequest, RefusesEveryPacketThatIsNotExactlyAValidRequest) {
  const Bytes registerRequest = bytesOf(encodeRegisterRequest(SES_DAEMON_EVENTS));
  const Bytes wait = bytesOf(encodeWaitRequest(sampleEvent(), SES_WAIT_FOREVER));
  const Bytes ret = bytesOf(encodeReturnRequest(sampleEvent()));
  const Bytes start = bytesOf(encodeStartRequest(sampleStart()));
  const Bytes notify = bytesOf(encodeNotifyRequest());
  // Works on its own copy, so each case differs from a valid packet only in the word it names.
  auto withU32 = [](Bytes bytes, std::size_t offset, std::uint32_t value) {
    setU32(bytes, offset, value);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes packet;
    Op answerOp;  // the op a 0x8B02 reply should carry
  };
  // The expected op shows how far decoding got. Until the length, magic and op have been accepted
  // it is None, so a wrong magic gives None even though the op word still says register. After
  // that the op is kept: a wait cut to 351 bytes still answers as Wait. The sizes 308 and 352 are
  // the full start and event packets, so those two rows give a request the length of the other
  // record.
  const Case cases[] = {
      {"empty", {}, Op::None},
      {"header cut short", resized(registerRequest, 11), Op::None},
      {"wrong magic", withU32(registerRequest, 0, 0x31534554), Op::None},
      {"magic in big-endian order", withU32(registerRequest, 0, 0x53455331), Op::None},
      {"op 0", withU32(registerRequest, 4, 0), Op::None},
      {"op 6", withU32(registerRequest, 4, 6), Op::None},
      {"op with a high bit", withU32(registerRequest, 4, 0x80000001), Op::None},
      {"register with a payload", resized(registerRequest, 16), Op::Register},
      {"wait one byte short", resized(wait, 351), Op::Wait},
      {"wait one byte long", resized(wait, 353), Op::Wait},
      {"wait without its record", resized(wait, 12), Op::Wait},
      {"wait carrying a start record", resized(wait, 308), Op::Wait},
      {"return one byte short", resized(ret, 351), Op::Return},
      {"return one byte long", resized(ret, 353), Op::Return},
      {"return with a nonzero arg", withU32(ret, 8, 1), Op::Return},
      {"start one byte short", resized(start, 307), Op::Start},
      {"start one byte long", resized(start, 309), Op::Start},
      {"start carrying an event record", resized(start, 352), Op::Start},
      {"start with a nonzero arg", withU32(start, 8, 16), Op::Start},
      {"notify with a payload", resized(notify, 13), Op::Notify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded<Request> decoded = decodeRequest(c.packet);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.error, SES_RC_MALFORMED);
    // The op is filled in even though the packet is refused, so whoever answers can name the
    // request that the error belongs to.
    EXPECT_EQ(decoded.value.op, c.answerOp);
  }
}

TEST(WireDecodeReply, RefusesEveryPacketThatIsNotExactlyAValidReplyToWhatWasSent) {
  const Bytes registerReply = bytesOf(encodeRegisterReply(7));
  const Bytes waitReply = bytesOf(encodeWaitReply(sampleEvent()));
  const Bytes startOk = bytesOf(encodeReply(Op::Start, 0));
  const Bytes waitFailed = bytesOf(encodeReply(Op::Wait, SES_RC_TIMEOUT));
  struct Case {
    const char* name;
    Bytes packet;
    Op sent;
  };
  // A reply's length depends on both its op and its return code. A successful register needs 16
  // bytes and a successful wait 352, while each failure is a bare 12-byte header. Changing only
  // the return code of a successful reply therefore leaves a payload that the failure must not
  // have.
  const Case cases[] = {
      {"empty", {}, Op::Start},
      {"header cut short", resized(startOk, 8), Op::Start},
      {"wrong magic",
       [&] {
         Bytes b = startOk;
         // Changes only the last byte of the magic, so a check of just the first three bytes would
         // let this packet through.
         b[3] = 0x32;
         return b;
       }(),
       Op::Start},
      {"answer to another op", startOk, Op::Return},
      {"unknown op",
       [&] {
         Bytes b = startOk;
         setU32(b, 4, 9);
         return b;
       }(),
       Op::Start},
      {"no op and rc 0", bytesOf(encodeReply(Op::None, 0)), Op::Start},
      {"register rc 0 without the id", resized(registerReply, 12), Op::Register},
      {"register rc 0 with a longer payload", resized(registerReply, 20), Op::Register},
      {"register failure with a payload",
       [&] {
         Bytes b = registerReply;
         // Offset 8 is the return code. The packet keeps its 16 bytes, which were right for
         // success and are 4 too many for a failure.
         setU32(b, 8, SES_RC_NOT_SUPPORTED);
         return b;
       }(),
       Op::Register},
      {"wait rc 0 one byte short", resized(waitReply, 351), Op::Wait},
      {"wait rc 0 without the event", resized(waitReply, 12), Op::Wait},
      {"wait failure with the event",
       [&] {
         Bytes b = waitReply;
         // The same contradiction for a wait: a timeout that still carries the 340-byte event.
         setU32(b, 8, SES_RC_TIMEOUT);
         return b;
       }(),
       Op::Wait},
      {"wait failure one byte long", resized(waitFailed, 13), Op::Wait},
      {"start rc 0 with a payload", resized(startOk, 16), Op::Start},
      {"a reply to nothing sent", startOk, Op::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The op that was sent is part of the check: the same startOk bytes are a valid reply to Start
    // and are refused for Return and for None.
    const Decoded<Reply> decoded = decodeReply(c.packet, c.sent);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.error, SES_RC_MALFORMED);
  }
}

TEST(WirePacket, ClearWipesTheBufferAndCopiesKeepTheirOwnBytes) {
  Packet original = encodeReturnRequest(sampleEvent());
  // The copy is made before the clear, so a copy that shared the original's storage would be wiped
  // along with it.
  Packet copy = original;
  original.clear();
  EXPECT_EQ(original.size(), 0u);
  // Goes through buffer() because bytes() covers only the current size, which is now 0 and would
  // leave nothing to look at.
  for (std::uint8_t byte : original.buffer()) ASSERT_EQ(byte, 0);
  ASSERT_EQ(copy.size(), kReturnRequestSize);
  EXPECT_TRUE(decodeRequest(copy.bytes()));
  // A size beyond the capacity is cut down to kMaxPacketSize, so bytes() cannot reach past the
  // buffer.
  copy.setSize(kMaxPacketSize + 100);
  EXPECT_EQ(copy.size(), kMaxPacketSize);
}

// A packet's storage outlives it (a stack frame, a reused buffer): the password must be gone from
// it once the packet is destroyed, by a copy as much as by the original.
TEST(WirePacket, DestroyedPacketsLeaveNoPasswordInTheirStorage) {
  const std::string_view password = "geheim\x94";
  // Searches all sizeof(Packet) bytes with an explicit length, since a search that stopped at the
  // first zero byte would end long before the password.
  const auto holdsPassword = [&](const unsigned char* storage) {
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof(Packet));
    return bytes.find(password) != std::string_view::npos;
  };
  const Packet source = encodeReturnRequest(sampleEvent());
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "a copy" : "the encoded packet");
    // The raw array outlives the packet built in it, so its bytes can still be read after the
    // destructor has run.
    alignas(Packet) unsigned char storage[sizeof(Packet)];
    Packet* packet = copied ? new (storage) Packet(source)
                            : new (storage) Packet(encodeReturnRequest(sampleEvent()));
    // Without this check the test would also pass if the password had never been in the storage.
    ASSERT_TRUE(holdsPassword(storage)) << "the packet should carry the password";
    // An object made with placement new has to be destroyed by hand. Using delete here would try
    // to free an array on the stack.
    packet->~Packet();
    EXPECT_FALSE(holdsPassword(storage));
  }
}

}  // namespace

// Random and mutated packets through both decoders: never a crash, and whatever is accepted
// encodes back to exactly the same bytes. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/ses/wire_reencode.h"

namespace {

using namespace ses::wire;
using Bytes = std::vector<std::uint8_t>;

constexpr Op kOps[] = {Op::None, Op::Register, Op::Wait, Op::Return, Op::Start, Op::Notify};

std::vector<Bytes> validPackets() {
  SESEVENT event{};
  event.DaemonID = 3;
  event.Event = SES_EVENT_LOGON_REQUEST;
  SESSTARTEVENT start{};
  start.Event = SES_EVENTNUM_LOGOFF;
  std::vector<Bytes> packets;
  for (const Packet& p : {encodeRegisterRequest(SES_DAEMON_EVENTS), encodeWaitRequest(event, 0),
                          encodeReturnRequest(event), encodeStartRequest(start),
                          encodeNotifyRequest(), encodeRegisterReply(7), encodeWaitReply(event),
                          encodeReply(Op::Start, 0), encodeReply(Op::None, SES_RC_NOT_PERMITTED)})
    packets.emplace_back(p.bytes().begin(), p.bytes().end());
  return packets;
}

bool decodersHold(const Bytes& packet) {
  if (!sestest::requestReencodes(packet)) return false;
  for (Op sent : kOps)
    if (!sestest::replyReencodes(packet, sent)) return false;
  return true;
}

TEST(WireRandom, MutatedValidPacketsNeverBreakTheDecoders) {
  std::mt19937 random(20261216);
  const std::vector<Bytes> seeds = validPackets();
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes packet = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0: {  // flip a bit, half the time in the header where the decisions are made
        const std::size_t within = random() % 2 ? 12 : packet.size();
        packet[random() % within] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      }
      case 1:  // change the length
        packet.resize(random() % 400, static_cast<std::uint8_t>(random()));
        break;
      case 2:  // set a header word to a small value (op and rc live here)
        packet[4 + 4 * (random() % 2)] = static_cast<std::uint8_t>(random() % 8);
        break;
      default:  // unchanged: the valid packet itself
        break;
    }
    ASSERT_TRUE(decodersHold(packet)) << "round " << round << ", size " << packet.size();
    if (decodeRequest(packet) || decodeReply(packet, Op::Start)) ++accepted;
  }
  // The mutations must leave enough valid packets for the round trip to be exercised at all.
  EXPECT_GT(accepted, 1000u);
}

TEST(WireRandom, RandomBytesNeverBreakTheDecoders) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    Bytes packet(random() % 400);
    for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());
    if (packet.size() >= 4 && random() % 2) {  // often a right magic, to get past the first check
      packet[0] = 0x53, packet[1] = 0x45, packet[2] = 0x53, packet[3] = 0x31;
    }
    ASSERT_TRUE(decodersHold(packet)) << "round " << round;
  }
}

}  // namespace

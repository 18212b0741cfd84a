// The service's bounds under attack, measured on the real sesd: memory under a notify flood, how
// far a logon's answer can be pushed back, silent connections, running out of descriptors, log
// floods, a second service on the same folder, and the descriptors it leaves to children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/sesd/sesd_harness.h"

namespace sesd_test {
namespace {

using ses::wire::Op;
using Clock = std::chrono::steady_clock;

constexpr ULONG kAllEvents = SES_DAEMON_EVENTS;

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class SesdLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
    sesd.emplace(dir, std::vector<std::string>{"--accounts", dir / "accounts"});
    ASSERT_TRUE(sesd->ok());
  }

  TempDir dir;
  std::optional<Sesd> sesd;
};

// Sends notifies as fast as the service takes them and never reads an answer, on a new
// connection each time the service hangs up, for `duration`. Returns how many went out.
long floodNotifies(const std::string& socket, std::chrono::milliseconds duration) {
  const auto packet = ses::wire::encodeNotifyRequest();
  const auto end = Clock::now() + duration;
  long sent = 0;
  while (Clock::now() < end) {
    Client flooder(socket);
    if (!flooder.connected()) break;
    pollfd writable{flooder.fd(), POLLOUT, 0};
    while (Clock::now() < end && poll(&writable, 1, 100) >= 0) {
      if (!(writable.revents & POLLOUT)) continue;
      if (::send(flooder.fd(), packet.bytes().data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
          0) {
        if (errno == EAGAIN) continue;
        break;  // hung up on
      }
      ++sent;
    }
  }
  return sent;
}

TEST_F(SesdLimits, NotifyFloodKeepsMemoryFlatAndTheLogonAnswerNear) {
  Client daemon(sesd->socket());
  const ULONG id = daemon.registerDaemon(kAllEvents);
  ASSERT_NE(id, 0u);
  auto request = daemon.wait(id);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->Event, SES_EVENT_LOGON_REQUEST);

  const long before = residentKiB(sesd->pid());
  const long sent = floodNotifies(sesd->socket(), 3s);
  const long after = residentKiB(sesd->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 16 * 1024)
      << "sesd grew from " << before << " to " << after << " KiB under " << sent << " notifies";

  // One unanswered notify per connection: the second is answered at once.
  Client twice(sesd->socket());
  ASSERT_TRUE(twice.send(ses::wire::encodeNotifyRequest()));
  ASSERT_TRUE(twice.send(ses::wire::encodeNotifyRequest()));
  const auto second = twice.await(Op::Notify);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value.rc, SES_RC_ALREADY_SERVED);

  // Many well-behaved notifiers, one notify each: some are turned away, the rest queue.
  std::vector<Client> notifiers;
  for (int i = 0; i < 40; ++i) {
    notifiers.emplace_back(sesd->socket());
    ASSERT_TRUE(notifiers.back().send(ses::wire::encodeNotifyRequest()));
  }

  fillLogon(*request, "anna", "geheim");
  ASSERT_EQ(daemon.returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
  int ahead = 0;
  for (;;) {
    const auto event = daemon.wait(id);
    ASSERT_TRUE(event);
    if (event->Event == SES_EVENT_LOGON_DONE) {
      EXPECT_EQ(event->EventStatus, SES_STATUS_LOGON_ENTERED);
      break;
    }
    ASSERT_EQ(event->Event, SES_EVENT_NOTIFY);
    ASSERT_EQ(daemon.returnEvent(*event, id, SES_STATUS_SERVED), SES_RC_OK);
    ASSERT_LE(++ahead, 48) << "the logon's answer is buried behind the flood";
  }
  int answered = 0, turnedAway = 0;
  for (Client& notifier : notifiers) {
    const auto reply = notifier.await(Op::Notify);
    ASSERT_TRUE(reply);
    (reply.value.rc == SES_RC_OK ? answered : turnedAway) += 1;
    EXPECT_TRUE(reply.value.rc == SES_RC_OK || reply.value.rc == SES_RC_ALREADY_SERVED);
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(turnedAway, 0);
}

}  // namespace
}  // namespace sesd_test

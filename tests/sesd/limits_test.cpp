// The service's bounds under attack, measured on the real sesd: memory under a notify flood, how
// far a logon's answer can be pushed back, silent connections, running out of descriptors, log
// floods, a second service on the same folder, and the descriptors it leaves to children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/sesd/sesd_harness.h"
#include "tests/support/unix_account.h"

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

// Processor time a process has used (user and system), in clock ticks, from /proc.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long openDescriptors(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

long countLines(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  long count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

// Polls the service's log until it holds `part`, within the guard.
template <typename Log>
bool logShows(Log log, const std::string& part) {
  const auto end = Clock::now() + kGuard;
  while (Clock::now() < end) {
    if (log().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SesdLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(accountTool(dir / "accounts", {"add", anna}, "geheim\n").exitCode, 0);
    sesd.emplace(dir, std::vector<std::string>{"--accounts", dir / "accounts"});
    ASSERT_TRUE(sesd->ok());
  }

  // As root, an accepted logon must name a Unix account.
  testsupport::UnixAccount account;
  const std::string anna = account.ok() ? account.name() : "anna";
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

  fillLogon(*request, anna, "geheim");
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

// Four processes (so the lines differ in their pids) open connections that each send a packet
// with a wrong magic. The log writes a few of those lines and counts the rest; nothing is lost.
TEST_F(SesdLimits, MalformedFloodIsCountedInTheLogNotRepeated) {
  constexpr int kProcesses = 4, kEach = 300;
  auto bad = ses::wire::encodeNotifyRequest();
  std::vector<std::uint8_t> bytes(bad.bytes().begin(), bad.bytes().end());
  bytes[0] ^= 0xFF;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      int answered = 0;
      for (int i = 0; i < kEach; ++i) {
        Client client(sesd->socket());
        if (client.sendBytes(bytes) && client.await(Op::None)) ++answered;
      }
      _exit(answered == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every client got its 0x8B02";
  }
  sesd->signal(SIGTERM);
  ASSERT_EQ(sesd->waitExit(), 0);

  std::istringstream log(sesd->log());
  long lines = 0, counted = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("sent a malformed request") == std::string::npos) continue;
    ++lines;
    const std::size_t at = line.rfind(" (repeated ");
    counted += at == std::string::npos ? 1 : std::stol(line.substr(at + 11));
  }
  EXPECT_LE(lines, 20) << sesd->log().substr(0, 4000);
  EXPECT_EQ(counted, kProcesses * kEach);
}

// With no descriptor left, the service rests instead of retrying the accept at once, says so
// once, and serves again once descriptors are free.
TEST_F(SesdLimits, OutOfDescriptorsRestsSaysSoOnceAndRecovers) {
  const rlimit few{40, 40};
  ASSERT_EQ(prlimit(sesd->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<Client> clients;
  for (int i = 0; i < 60; ++i) {
    clients.emplace_back(sesd->socket());
    ASSERT_TRUE(clients.back().connected()) << "connection " << i;
  }
  // Every descriptor in use: the rest of the clients wait in the listen backlog.
  const auto end = Clock::now() + kGuard;
  while (openDescriptors(sesd->pid()) < 40 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(openDescriptors(sesd->pid()), 40);
  // It said so, and rests from then on: the processor time it takes is measured from here.
  ASSERT_TRUE(logShows([&] { return sesd->log(); }, "cannot accept clients for now"));

  const long before = cpuTicks(sesd->pid());
  std::this_thread::sleep_for(2s);
  const long used = cpuTicks(sesd->pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks of processor time in 2 s out of descriptors";
  EXPECT_EQ(countLines(sesd->log(), "accept"), 1) << sesd->log().substr(0, 4000);

  clients.clear();
  Client later(sesd->socket());
  EXPECT_EQ(later.start(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  EXPECT_TRUE(logShows([&] { return sesd->log(); }, "accepting clients again"));
}

// A logon that finds the service out of descriptors cannot be checked (no worker starts): a
// temporary failure, and no guess, so the next logon is asked for at once and the failure delay
// of the next real refusal is still the first one.
TEST_F(SesdLimits, LogonWithoutDescriptorsIsATemporaryFailureWithoutDelay) {
  Client daemon(sesd->socket());
  const ULONG id = daemon.registerDaemon(SES_EVENTNUM_LOGON);
  ASSERT_NE(id, 0u);
  const auto logon = [&](const char* password) {
    auto request = daemon.wait(id);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->Event, SES_EVENT_LOGON_REQUEST);
    fillLogon(*request, anna, password);
    ASSERT_EQ(daemon.returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    const auto done = daemon.wait(id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->Event, SES_EVENT_LOGON_DONE);
    EXPECT_EQ(done->EventStatus, SES_STATUS_LOGON_REJECTED);
    EXPECT_EQ(daemon.returnEvent(*done, id, SES_STATUS_SERVED), SES_RC_OK);
  };
  rlimit usual{};
  ASSERT_EQ(prlimit(sesd->pid(), RLIMIT_NOFILE, nullptr, &usual), 0);
  const rlimit none{3, usual.rlim_max};
  ASSERT_EQ(prlimit(sesd->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  logon("geheim");
  ASSERT_EQ(prlimit(sesd->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  EXPECT_TRUE(logShows([&] { return sesd->log(); }, "temporary failure"));
  EXPECT_EQ(sesd->log().find("next logon request in"), std::string::npos) << sesd->log();
  logon("wrong");
  EXPECT_TRUE(logShows([&] { return sesd->log(); }, "next logon request in 2 s")) << sesd->log();
  EXPECT_EQ(countLines(sesd->log(), "next logon request in"), 1) << sesd->log();
}

// 256 connections that say nothing fill the service. A start request and a new daemon still get
// in: the oldest silent connection is closed once it has been idle for 10 s, while one that
// waits for a notify's answer, though older, stays.
TEST_F(SesdLimits, SilentConnectionsMakeRoomForAStartAndADaemon) {
  Client notifyDaemon(sesd->socket());
  const ULONG notifyId = notifyDaemon.registerDaemon(SES_EVENTNUM_NOTIFY);
  ASSERT_NE(notifyId, 0u);
  Client waiter(sesd->socket());
  ASSERT_TRUE(waiter.send(ses::wire::encodeNotifyRequest()));
  std::vector<Client> silent;
  for (int i = 0; i < 256; ++i) {
    silent.emplace_back(sesd->socket());
    ASSERT_TRUE(silent.back().connected()) << "connection " << i;
  }

  SESSTARTEVENT logOff{};
  logOff.Event = SES_EVENTNUM_LOGOFF;
  Client starter(sesd->socket());
  ASSERT_TRUE(starter.connected());
  ASSERT_TRUE(starter.send(ses::wire::encodeStartRequest(logOff)));
  const auto started = starter.await(Op::Start, 30s);
  ASSERT_TRUE(started) << "a start request was locked out";
  EXPECT_EQ(started.value.rc, SES_RC_NOTHING_TO_START);
  Client daemon(sesd->socket());
  const ULONG id = daemon.registerDaemon(SES_EVENTNUM_LOGON);
  EXPECT_NE(id, 0u) << "a new daemon was locked out";

  EXPECT_TRUE(silent.front().closedByService(1s)) << "the oldest idle connection makes room";
  EXPECT_FALSE(silent.back().closedByService(100ms));
  EXPECT_TRUE(logShows([&] { return sesd->log(); }, "to make room"));
  const auto notice = notifyDaemon.wait(notifyId);
  ASSERT_TRUE(notice);
  ASSERT_EQ(notifyDaemon.returnEvent(*notice, notifyId, SES_STATUS_SERVED), SES_RC_OK);
  const auto answer = waiter.await(Op::Notify);
  ASSERT_TRUE(answer) << "the connection waiting for an answer was closed";
  EXPECT_EQ(answer.value.rc, SES_RC_OK);
}

// Nothing of the service leaks into a program it might start: every descriptor beyond the three
// standard ones (the listening socket, the lock, the log, the status descriptor handed down,
// the loop's own) is close-on-exec.
TEST_F(SesdLimits, EveryDescriptorIsCloseOnExec) {
  Client client(sesd->socket());
  ASSERT_EQ(client.registerDaemon(SES_EVENTNUM_NOTIFY), 1u);
  const std::string fdinfo = "/proc/" + std::to_string(sesd->pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::istringstream info(readFile(entry.path().string()));
    unsigned long flags = 0;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u)
        << "descriptor " << fd << " of sesd: " << readFile(entry.path().string());
    ++checked;
  }
  EXPECT_GE(checked, 6);
}

}  // namespace
}  // namespace sesd_test

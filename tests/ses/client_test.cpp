// The four SES calls against the scripted server (codes, records, connections, blocking) and
// against a raw socket that sends what no correct service would (malformed replies, refusal).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ses/address.h"
#include "platform/ses/wire.h"
#include "ses/ses.h"
#include "tests/support/as_user.h"
#include "tests/support/scripted_ses_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace wire = ses::wire;

// Sets or unsets environment variables for one scope.
class EnvGuard {
 public:
  // Only records the present values; the tests call setenv or unsetenv themselves afterwards. A
  // guard must therefore be built before the first change it is to undo.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer getenv gave. The
      // flag keeps an unset variable apart from an empty one, and the fallback to "" avoids
      // building a string from null.
      saved_.push_back({name, value != nullptr, value ? value : ""});
    }
  }
  ~EnvGuard() {
    // A variable that was unset is removed again instead of being left empty. This runs on an
    // early return from a failed ASSERT too.
    for (const Saved& s : saved_) s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
  }

 private:
  // The name is a borrowed pointer, so it has to outlive the guard; the string literals passed
  // here do.
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// A record every byte of which is 0x5A, to see whether a call wrote it.
SESEVENT untouchedEvent(ULONG daemonId) {
  // The daemon id must be real, because a call is matched to its daemon by it. The other bytes,
  // padding included, hold the pattern, so a test rebuilds the same record with the same id and
  // compares the two.
  SESEVENT event;
  std::memset(&event, 0x5A, sizeof event);
  event.DaemonID = daemonId;
  return event;
}

// Compares the raw bytes, padding included, so a stray write anywhere in the record shows, not
// just one in a field the test thought of.
bool sameRecord(const SESEVENT& a, const SESEVENT& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both EventID and CUHandle depend on the argument (3 gives handle 0x103), so records queued one
// after another differ and a swapped delivery fails the comparison.
SESEVENT logonRequest(ULONG eventId) {
  SESEVENT event{};
  event.DaemonID = 7;
  event.ReqPID = 1234;
  event.ReqTID = 2;
  event.SCH.AUH = 0x77;
  event.EventID = eventId;
  event.Event = SES_EVENT_LOGON_REQUEST;
  event.EventData.Logon.CUHandle = 0x100 + eventId;
  event.EventData.Logon.AuthoritySource = 3;
  return event;
}

// gtest builds a new fixture for each test, so every test has its own server and its counts of
// connections, waits and starts begin afresh.
class SesClient : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT needs a function returning void. A failed registration is
  // recorded and the test goes on with whatever id holds.
  ULONG registerDaemon() {
    ULONG id = 0;
    EXPECT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_OK);
    return id;
  }

  sestest::ScriptedSesServer server;
};

// The id is preset to 0xEEEE, and the server is given 9 in all four cases. Success must replace
// 0xEEEE with 9; a refusal must leave it, while the service's code comes through unchanged.
TEST_F(SesClient, RegisterWritesTheIdOnlyOnSuccess) {
  struct Case {
    ULONG serverRc;
    ULONG expectedId;
  };
  for (const Case c : {Case{0, 9}, Case{SES_RC_NOT_SUPPORTED, 0xEEEE},
                       Case{SES_RC_ALREADY_SERVED, 0xEEEE}, Case{SES_RC_NOT_PERMITTED, 0xEEEE}}) {
    SCOPED_TRACE(c.serverRc);
    server.setRegisterResult(c.serverRc, 9);
    ULONG id = 0xEEEE;
    EXPECT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), c.serverRc);
    EXPECT_EQ(id, c.expectedId);
    // Takes this round's registration off the server's record, so the next round does not find an
    // old one.
    const auto seen = server.waitForRegistration();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->eventList, SES_DAEMON_EVENTS);
  }
}

TEST_F(SesClient, ARefusedRegistrationLeavesItsConnectionToTheDaemonWithIdZero) {
  server.setRegisterResult(SES_RC_ALREADY_SERVED);
  ULONG id = 0;
  ASSERT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_ALREADY_SERVED);
  const auto registration = server.waitForRegistration();
  ASSERT_TRUE(registration);

  // The result is queued before the call, so the wait with no time limit is answered at once
  // instead of blocking the test.
  server.queueWaitResult(SES_RC_UNKNOWN_DAEMON);
  SESEVENT event = untouchedEvent(0);
  EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_UNKNOWN_DAEMON);
  const auto wait = server.waitForWait();
  ASSERT_TRUE(wait);
  // Equal connection numbers show that the wait with id 0 went out on the socket of the refused
  // registration. The count of one then rules out a further connection opened on the side.
  EXPECT_EQ(wait->connection, registration->connection);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(SesClient, DaemonCallsShareTheRegisteringConnectionAndDeliverEventsInOrder) {
  const ULONG id = registerDaemon();
  const auto registration = server.waitForRegistration();
  ASSERT_TRUE(registration);
  // All three events are queued before the first wait, so each wait must take exactly one and
  // leave the rest in order for the next.
  for (ULONG n = 1; n <= 3; ++n) server.queueEvent(logonRequest(n));

  for (ULONG n = 1; n <= 3; ++n) {
    SESEVENT event{};
    event.DaemonID = id;
    ASSERT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_OK);
    // Delivery replaces the whole record, DaemonID included: from here on event carries the 7 set
    // by logonRequest, and the return below is sent under that id.
    EXPECT_TRUE(sameRecord(event, logonRequest(n)));
    const auto wait = server.waitForWait();
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->event.DaemonID, id);
    EXPECT_EQ(wait->timeout, SES_WAIT_FOREVER);
    EXPECT_EQ(wait->connection, registration->connection);

    event.EventStatus = SES_STATUS_LOGON_ENTERED;
    // Copies the three token bytes and the terminator, while the length counts only the three. The
    // byte 0x81 is outside ASCII, so a conversion of the text on the way would show in the
    // comparison below.
    std::memcpy(event.EventData.Logon.UserToken, "pw\x81", 4);
    event.EventData.Logon.UserTokenLen = 3;
    ASSERT_EQ(SESReturnEventStatus(&event), SES_RC_OK);
    const auto returned = server.waitForReturn();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(sameRecord(*returned, event));
  }
  // One registration, three waits and three returns have used a single connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(SesClient, FailedWaitsAndReturnsPassTheServiceCodeAndLeaveTheRecordAlone) {
  const ULONG id = registerDaemon();
  // Each code is queued for one wait. The record must still hold its pattern afterwards, so a
  // caller can tell from the code alone that there is no event in it.
  for (ULONG rc : {SES_RC_NO_EVENT, SES_RC_UNKNOWN_DAEMON, SES_RC_MALFORMED}) {
    SCOPED_TRACE(rc);
    server.queueWaitResult(rc);
    SESEVENT event = untouchedEvent(id);
    EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), rc);
    EXPECT_TRUE(sameRecord(event, untouchedEvent(id)));
  }
  // A finite timeout travels with the wait; the service ends it.
  SESEVENT event = untouchedEvent(id);
  // No event is queued, so the wait can only end by its time limit.
  EXPECT_EQ(SESWaitEvent(&event, 20), SES_RC_TIMEOUT);
  EXPECT_TRUE(sameRecord(event, untouchedEvent(id)));

  // Zero stands for the server's ordinary answer: nothing is queued for it, and the return must
  // succeed. It is written 0UL because the elements of such a list must share one type.
  for (ULONG rc : {SES_RC_RETURNED_FAILED, SES_RC_NO_EVENT, 0UL}) {
    SCOPED_TRACE(rc);
    if (rc != 0) server.queueReturnResult(rc);
    SESEVENT ret = untouchedEvent(id);
    EXPECT_EQ(SESReturnEventStatus(&ret), rc);
    EXPECT_TRUE(sameRecord(ret, untouchedEvent(id)));
  }
}

TEST_F(SesClient, WaitBlocksUntilAnEventIsThere) {
  const ULONG id = registerDaemon();
  SESEVENT event{};
  event.DaemonID = id;
  auto waiting =
      std::async(std::launch::async, [&] { return SESWaitEvent(&event, SES_WAIT_FOREVER); });
  // Returns once the server has the request, so the 100 ms below measure a wait that has reached
  // the service and not a thread that has yet to start.
  ASSERT_TRUE(server.waitForWait());
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(server.pendingWaits(), 1u);

  server.queueEvent(logonRequest(5));
  // get() also ends the other thread's use of the record; reading it before that would race with
  // the call writing it.
  EXPECT_EQ(waiting.get(), SES_RC_OK);
  EXPECT_TRUE(sameRecord(event, logonRequest(5)));
}

TEST_F(SesClient, UnregisteredDaemonIdIsRefusedWithoutTouchingTheNetwork) {
  // A daemon is registered first, so there is an open connection the client could wrongly use for
  // the unknown id.
  registerDaemon();
  const std::size_t connections = server.connections();
  const ULONG unknown = 0xBADD;  // registered by no test
  SESEVENT event = untouchedEvent(unknown);
  EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_UNKNOWN_DAEMON);
  EXPECT_EQ(SESReturnEventStatus(&event), SES_RC_UNKNOWN_DAEMON);
  EXPECT_TRUE(sameRecord(event, untouchedEvent(unknown)));
  // The refusal comes from the client itself: no new connection, and the server has counted
  // neither a wait nor a return.
  EXPECT_EQ(server.connections(), connections);
  EXPECT_EQ(server.waits(), 0u);
  EXPECT_EQ(server.returns(), 0u);
}

TEST_F(SesClient, ANewRegistrationOfTheSameIdTakesOverItsCalls) {
  registerDaemon();
  // Takes the first registration off the server's record, so that the next waitForRegistration
  // yields the second one and the connection compared at the end is the newer.
  ASSERT_TRUE(server.waitForRegistration());
  const ULONG id = registerDaemon();
  const auto second = server.waitForRegistration();
  ASSERT_TRUE(second);
  server.queueWaitResult(SES_RC_NO_EVENT);
  SESEVENT event = untouchedEvent(id);
  EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_NO_EVENT);
  const auto wait = server.waitForWait();
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->connection, second->connection);
}

TEST_F(SesClient, StartSendsTheRecordOnAConnectionOfItsOwnAndReturnsTheServiceCode) {
  SESSTARTEVENT start{};
  start.Event = SES_EVENTNUM_LOGOFF;
  // Puts a byte into the payload, so that the comparison below covers more than the event number.
  start.EventData.Logon.UserName[0] = 'x';
  for (ULONG rc : {0UL, SES_RC_NOTHING_TO_START, SES_RC_NOT_SUPPORTED}) {
    SCOPED_TRACE(rc);
    // Counted anew in each round: every start must add exactly one connection, even when the
    // service refuses it.
    const std::size_t connections = server.connections();
    server.queueStartResult(rc);
    EXPECT_EQ(SESStartEvent(&start), rc);
    const auto seen = server.waitForStart();
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::memcmp(&*seen, &start, sizeof start), 0);
    EXPECT_EQ(server.connections(), connections + 1);
  }
}

TEST_F(SesClient, ConcurrentStartsEachGetTheirOwnConnectionWhileTheDaemonWaits) {
  const ULONG id = registerDaemon();
  SESEVENT event{};
  event.DaemonID = id;
  auto daemon =
      std::async(std::launch::async, [&] { return SESWaitEvent(&event, SES_WAIT_FOREVER); });
  // The starts below must run while a wait is pending, so the daemon's request has to be at the
  // server first.
  ASSERT_TRUE(server.waitForWait());

  constexpr int kWorkers = 8;
  std::vector<std::future<APIRET>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::async(std::launch::async, [i] {
      SESSTARTEVENT start{};
      // Odd workers log off and even ones shut down: 1, 3, 5 and 7 make four logoffs, which is
      // kWorkers / 2. Requests mixed up between threads would change that number.
      start.Event = i % 2 ? SES_EVENTNUM_LOGOFF : SES_EVENTNUM_SHUTDOWN;
      return SESStartEvent(&start);
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), SES_RC_OK);
  EXPECT_EQ(server.starts(), static_cast<std::size_t>(kWorkers));
  // One connection for the daemon and one for each of the eight workers, nine in all.
  EXPECT_EQ(server.connections(), 1u + kWorkers);
  int logoffs = 0;
  // A timeout of zero is enough to drain the starts, because every worker has already had its
  // answer.
  while (const auto start = server.waitForStart(0ms))
    logoffs += start->Event == SES_EVENTNUM_LOGOFF;
  EXPECT_EQ(logoffs, kWorkers / 2);

  // The daemon's wait is still blocked, so none of the eight replies reached it by mistake. The
  // event queued next shows that it still works.
  EXPECT_EQ(daemon.wait_for(0ms), std::future_status::timeout);
  server.queueEvent(logonRequest(1));
  EXPECT_EQ(daemon.get(), SES_RC_OK);
}

TEST_F(SesClient, ServiceClosingMidWaitGivesNotReachableAndSoDoLaterCalls) {
  const ULONG id = registerDaemon();
  SESEVENT event = untouchedEvent(id);
  auto waiting =
      std::async(std::launch::async, [&] { return SESWaitEvent(&event, SES_WAIT_FOREVER); });
  // Makes sure the request is with the server, so the disconnect falls into a wait under way and
  // not before it.
  ASSERT_TRUE(server.waitForWait());
  server.disconnectAll();
  EXPECT_EQ(waiting.get(), SES_RC_NOT_REACHABLE);
  EXPECT_TRUE(sameRecord(event, untouchedEvent(id)));
  // The connection is gone for good: sending on it must fail cleanly (no SIGPIPE).
  EXPECT_EQ(SESReturnEventStatus(&event), SES_RC_NOT_REACHABLE);
  // The id stays known after the connection is lost: the answer is "not reachable", not "unknown
  // daemon". Nor does the client quietly reconnect, since the server is still there to be reached.
  EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_NOT_REACHABLE);
}

TEST_F(SesClient, NullRecordsAreMalformedRequests) {
  EXPECT_EQ(SESRegisterDaemon(nullptr, SES_DAEMON_EVENTS), SES_RC_MALFORMED);
  EXPECT_EQ(SESWaitEvent(nullptr, SES_WAIT_FOREVER), SES_RC_MALFORMED);
  EXPECT_EQ(SESReturnEventStatus(nullptr), SES_RC_MALFORMED);
  EXPECT_EQ(SESStartEvent(nullptr), SES_RC_MALFORMED);
  // The pointer is checked before anything is connected, so even the two calls that open a
  // connection leave the count at zero.
  EXPECT_EQ(server.connections(), 0u);
}

// Runs `body` on a thread with a stack of `size` bytes, the way the program's threads run.
template <typename Body>
void runOnStack(std::size_t size, Body body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // ASSERT returns from this function only, not from the test that called it, so a caller has to
  // notice by itself that the body did not run.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda without captures converts to.
  // The body therefore travels as the thread's argument.
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<Body*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, &body), 0);
  // The thread works on this function's own copy of the body, so the join must come before the
  // return. It also makes what the body wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST_F(SesClient, EveryCallFitsOnTheProgramsThreadStack) {
  server.queueEvent(logonRequest(1));
  // Preset to 1, so that a call that was not made counts as failed.
  APIRET rcs[4] = {1, 1, 1, 1};
  // The base size of 32768 bytes is multiplied by the scale the build sets. A call that needs more
  // stack ends in a crash rather than in a wrong code.
  runOnStack(std::size_t{32768} * VELKORA_STACK_SCALE, [&] {
    ULONG id = 0;
    rcs[0] = SESRegisterDaemon(&id, SES_DAEMON_EVENTS);
    SESEVENT event{};
    event.DaemonID = id;
    rcs[1] = SESWaitEvent(&event, SES_WAIT_FOREVER);
    rcs[2] = SESReturnEventStatus(&event);
    SESSTARTEVENT start{};
    start.Event = SES_EVENTNUM_SHUTDOWN;
    rcs[3] = SESStartEvent(&start);
  });
  // The codes are checked here, on the test's own stack, so the gtest macros take nothing from the
  // small one.
  for (APIRET rc : rcs) EXPECT_EQ(rc, SES_RC_OK);
}

TEST(SesClientNoService, EveryCallFailsAtOnceWithNotReachable) {
  EnvGuard env({"SES_SOCKET"});
  const testsupport::TempDir tmp("ses-client-test");
  const std::string& dir = tmp.path();
  // A socket file nobody listens on any more.
  const std::string stale = dir + "/stale";
  {
    // Closing a bound Unix socket does not remove its file, so the path stays behind and a connect
    // to it is refused.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const std::string missing = dir + "/missing";
  // With 200 characters in the last part the path is longer than sun_path can hold (108 bytes on
  // Linux), so it fails before there is an address to connect to.
  const std::string tooLong = dir + "/" + std::string(200, 'x');
  for (const std::string& path : {missing, stale, tooLong}) {
    SCOPED_TRACE(path);
    setenv("SES_SOCKET", path.c_str(), 1);
    ULONG id = 0xEEEE;
    EXPECT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_NOT_REACHABLE);
    EXPECT_EQ(id, 0xEEEEu);
    SESSTARTEVENT start{};
    start.Event = SES_EVENTNUM_LOGOFF;
    EXPECT_EQ(SESStartEvent(&start), SES_RC_NOT_REACHABLE);
  }
  unlink(stale.c_str());
  rmdir(dir.c_str());
}

// In a forked child: becomes nobody, listens at `path`, says so on `ready` and returns the first
// connection (exits 2 or 3 if it cannot).
int acceptAsNobody(const std::string& path, int ready) {
  // The group goes first: once the user id is given up, the process may no longer change its
  // groups. Real, effective and saved ids are all set, so nothing of root is left to the listener.
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // The ready byte is written only after listen has succeeded. From then on a connect is queued by
  // the kernel, so the parent need not wait for accept.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
    _exit(3);
  (void)!write(ready, "r", 1);
  // Blocks until a client comes. A failed accept gives -1, which is handed on to the serve
  // function.
  return accept(fd, nullptr, nullptr);
}

// Forks a child that, as nobody, listens at `path` and hands its first connection to `serve`,
// whose result is the child's exit status. Returns the child once it listens, -1 if it does not.
template <typename Serve>
pid_t listenAsNobody(const std::string& path, Serve serve) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  // The child leaves through _exit, so it does not run the destructors and exit handlers it
  // inherited from the test process.
  if (child == 0) _exit(serve(acceptAsNobody(path, ready[1])));
  // The parent must give up its copy of the write end: only then does the read below see the end
  // of the pipe when the child dies without writing, instead of blocking for good.
  close(ready[1]);
  char byte;
  const bool listening = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  // A child that exited without listening is reaped here, because the caller gets -1 and has no
  // pid to wait for.
  if (child > 0 && !listening) waitpid(child, nullptr, 0);
  return listening ? child : -1;
}

TEST(SesClientPeerCheck, AListenerOfAnotherUserGetsNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  EnvGuard env({"SES_SOCKET"});
  const testsupport::TempDir tmp("ses-client-test");
  const std::string& dir = tmp.path();
  // The directory belongs to root, and the listener needs write permission to create its socket
  // there as nobody.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/socket";
  // Exits 1 if the client sends anything at all.
  const pid_t child = listenAsNobody(path, [](int client) {
    char buffer[512];
    // If the client closes without sending, recv returns 0 and the child exits 0; one byte or more
    // makes it 1.
    return client >= 0 && recv(client, buffer, sizeof buffer, 0) > 0 ? 1 : 0;
  });
  ASSERT_GT(child, 0) << "the listener did not start as nobody";

  setenv("SES_SOCKET", path.c_str(), 1);
  SESSTARTEVENT start{};
  start.Event = SES_EVENTNUM_SHUTDOWN;
  // The listener sends no reply, so this code is the client's own verdict on its peer.
  EXPECT_EQ(SESStartEvent(&start), SES_RC_NOT_PERMITTED);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The trust rule is about the effective user, the one the process acts as: a client whose real
// user differs (a set-user-id program) still reaches a service of its effective user.
TEST(SesClientPeerCheck, AListenerOfTheEffectiveUserIsTrustedWhateverTheRealUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run as other users";
  const testsupport::TempDir tmp("ses-client-test");
  const std::string& dir = tmp.path();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/socket";
  // Answers one start request with 0x8ACD.
  const pid_t service = listenAsNobody(path, [](int client) {
    char buffer[512];
    // Status 4 means that no request came, 5 that the reply could not be sent.
    if (client < 0 || recv(client, buffer, sizeof buffer, 0) <= 0) return 4;
    const auto reply = wire::encodeReply(wire::Op::Start, SES_RC_NOTHING_TO_START);
    return send(client, reply.bytes().data(), reply.size(), 0) > 0 ? 0 : 5;
  });
  ASSERT_GT(service, 0) << "the service did not start as nobody";

  const int answered = testsupport::exitStatusAs(
      65534, 65534,
      [&] {
        setenv("SES_SOCKET", path.c_str(), 1);
        SESSTARTEVENT start{};
        start.Event = SES_EVENTNUM_LOGOFF;
        // This code is in the service's reply and is not what the client reports for a refused or
        // missing peer, so it shows that the request was really answered.
        return SESStartEvent(&start) == SES_RC_NOTHING_TO_START ? 0 : 1;
      },
      4321);
  EXPECT_EQ(answered, 0)
      << "the client (real uid 4321, effective 65534) did not trust the service of uid 65534";
  // A client that did not connect leaves the service blocked in accept, and the waitpid below
  // would then hang.
  if (answered != 0) kill(service, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
}

TEST(SesClientAddress, FollowsSesSocketThenXdgRuntimeDirThenRun) {
  EnvGuard env({"SES_SOCKET", "XDG_RUNTIME_DIR"});
  struct Case {
    const char* sesSocket;  // null: unset
    const char* runtimeDir;
    const char* expected;  // null: no usable path
  };
  // The directory has 101 characters, and "/ses/socket" adds 11: 112 do not fit into the 108 bytes
  // of sun_path, so the last case expects no address at all.
  const std::string longDir = "/" + std::string(100, 'r');
  // An empty variable counts as an unset one: the second and fourth rows fall through to the next
  // choice just as the null rows do.
  const Case cases[] = {
      {"/tmp/a/socket", "/run/user/1", "/tmp/a/socket"},
      {"", "/run/user/1", "/run/user/1/ses/socket"},
      {nullptr, "/run/user/1", "/run/user/1/ses/socket"},
      {nullptr, "", "/run/ses/socket"},
      {nullptr, nullptr, "/run/ses/socket"},
      {nullptr, longDir.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sesSocket ? c.sesSocket : "(unset)") + " / " +
                 (c.runtimeDir ? c.runtimeDir : "(unset)"));
    c.sesSocket ? setenv("SES_SOCKET", c.sesSocket, 1) : unsetenv("SES_SOCKET");
    c.runtimeDir ? setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1) : unsetenv("XDG_RUNTIME_DIR");
    // Left uninitialised on purpose of the check: family and terminated path must both come from
    // serviceAddress. They are read only if it reports success.
    sockaddr_un address;
    const bool found = ses::client::serviceAddress(address);
    EXPECT_EQ(found, c.expected != nullptr);
    if (found && c.expected) {
      EXPECT_EQ(address.sun_family, AF_UNIX);
      EXPECT_STREQ(address.sun_path, c.expected);
    }
  }
}

// A service that answers the requests of one connection with fixed packets, in order, or sends
// its first packet as soon as it accepts and closes (a refused peer). For what no correct service
// sends, and so the scripted server never does.
class RawService {
 public:
  RawService(std::vector<Bytes> replies, bool refuseAtAccept)
      : env_({"SES_SOCKET"}), dir_("ses-client-test"), path_(dir_ / "socket") {
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    // The socket listens before the constructor returns, so a test may call the client at once. A
    // failure is only recorded, as ASSERT cannot be used in a constructor.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0)
      ADD_FAILURE() << "RawService could not listen";
    setenv("SES_SOCKET", path_.c_str(), 1);
    // The replies move into the thread's closure, since the constructor's parameter is gone long
    // before they are sent.
    thread_ = std::thread([this, replies = std::move(replies), refuseAtAccept] {
      const int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::uint8_t request[512];
      for (const Bytes& reply : replies) {
        // A SOCK_SEQPACKET read takes one whole packet, so each round of the loop answers one
        // request. A client that has closed ends the loop early.
        if (!refuseAtAccept && recv(fd, request, sizeof request, 0) <= 0) break;
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (refuseAtAccept) break;
      }
      close(fd);  // what was sent stays readable for the client
    });
  }
  ~RawService() {
    shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that never got a client
    // The join comes before the close: a descriptor closed while the thread may still use it could
    // have its number given to something else.
    thread_.join();
    close(listenFd_);
  }

 private:
  // The order of the members matters: the environment is saved before the constructor changes it,
  // and the path is built from the directory. Destruction runs the other way, so the directory
  // goes before the variable is restored.
  EnvGuard env_;
  testsupport::TempDir dir_;
  std::string path_;
  int listenFd_ = -1;
  std::thread thread_;
};

Bytes bytesOf(const wire::Packet& packet) { return {packet.bytes().begin(), packet.bytes().end()}; }

// Cuts the packet if size is smaller and pads it with zeros if it is larger. It works on its own
// copy, so the valid packet can serve several cases.
Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(SesClientRawService, MalformedRepliesGiveMalformedAndWriteNothing) {
  // A valid reply that grants id 7. The cases damage it in one way each, and the wait cases below
  // use it whole.
  const Bytes registered = bytesOf(wire::encodeRegisterReply(7));
  Bytes wrongMagic = registered;
  wrongMagic[0] ^= 1;
  struct Case {
    const char* name;
    Bytes reply;
  };
  const Case registerCases[] = {
      {"wrong magic", wrongMagic},
      {"id missing", resized(registered, 12)},
      {"answers another op", bytesOf(wire::encodeReply(wire::Op::Start, 0))},
      {"longer than any packet", resized(registered, 400)},
  };
  for (const Case& c : registerCases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, because one serves a single connection.
    RawService service({c.reply}, false);
    ULONG id = 0xEEEE;
    EXPECT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_MALFORMED);
    EXPECT_EQ(id, 0xEEEEu);
  }

  SESEVENT delivered{};
  delivered.Event = SES_EVENT_NOTIFY;
  const Case waitCases[] = {
      {"event cut short", resized(bytesOf(wire::encodeWaitReply(delivered)), 300)},
      {"answers a register", registered},
      {"longer than any packet", resized(bytesOf(wire::encodeWaitReply(delivered)), 353)},
  };
  for (const Case& c : waitCases) {
    SCOPED_TRACE(c.name);
    // The valid registration comes first, since a wait needs a known id; the damaged packet then
    // answers the wait.
    RawService service({registered, c.reply}, false);
    ULONG id = 0;
    ASSERT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_OK);
    SESEVENT event = untouchedEvent(id);
    EXPECT_EQ(SESWaitEvent(&event, SES_WAIT_FOREVER), SES_RC_MALFORMED);
    EXPECT_TRUE(sameRecord(event, untouchedEvent(id)));
  }

  {
    // The reply is well formed and its code says success, but it answers a return and not a start.
    // The client must check the operation before it believes the code.
    RawService service({bytesOf(wire::encodeReply(wire::Op::Return, 0))}, false);
    SESSTARTEVENT start{};
    EXPECT_EQ(SESStartEvent(&start), SES_RC_MALFORMED);
  }
}

TEST(SesClientRawService, ARefusalSentAtAcceptIsTheCallsResult) {
  // The operation is None because this packet is sent before any request has been read, so it
  // cannot name the call it answers.
  const Bytes refusal = bytesOf(wire::encodeReply(wire::Op::None, SES_RC_NOT_PERMITTED));
  {
    RawService service({refusal}, true);
    ULONG id = 0xEEEE;
    EXPECT_EQ(SESRegisterDaemon(&id, SES_DAEMON_EVENTS), SES_RC_NOT_PERMITTED);
    EXPECT_EQ(id, 0xEEEEu);
  }
  {
    // The same refusal must also reach a start, which has a connection of its own.
    RawService service({refusal}, true);
    SESSTARTEVENT start{};
    EXPECT_EQ(SESStartEvent(&start), SES_RC_NOT_PERMITTED);
  }
}

}  // namespace

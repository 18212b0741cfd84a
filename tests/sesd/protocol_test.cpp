// The service's wire protocol, one table: each request (good and bad) with the code it earns and
// whether the service closes that connection; after every case the service still serves the
// others: the logon daemon gets its outstanding event again and a fresh client is answered.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "tests/sesd/sesd_harness.h"
#include "tests/support/as_user.h"

namespace sesd_test {
namespace {

using ses::wire::Op;
using ses::wire::Packet;

// Who sends the case's request.
enum class Sender {
  Fresh,         // a new connection
  NotifyDaemon,  // a new connection registered for the notify event
  LogonDaemon,   // the fixture's daemon for 4, 8 and 16, holding the logon request
  OtherUser,     // a new connection from uid 65534
};

// What a case can only know once the service runs. SetUp fills in the logon daemon's id and event,
// and the test body adds ownDaemon before it builds the request.
struct Context {
  ULONG logonDaemon = 0;
  SESEVENT outstanding{};  // the logon request the logon daemon holds
  // Stays 0 for the other senders, so only NotifyDaemon cases may build a request from it.
  ULONG ownDaemon = 0;     // the sender's id (NotifyDaemon)
};

std::vector<std::uint8_t> bytesOf(const Packet& packet) {
  return {packet.bytes().begin(), packet.bytes().end()};
}

// Cuts the packet or pads it with zero bytes. The bytes that remain are untouched, so a case built
// this way differs from a good request in its length alone.
std::vector<std::uint8_t> resized(const Packet& packet, std::size_t size) {
  auto bytes = bytesOf(packet);
  bytes.resize(size, 0);
  return bytes;
}

// Overwrites four bytes, lowest first: 0x32534553 at offset 0 becomes 53 45 53 32. Nothing checks
// the range, so offset + 3 has to lie inside the packet.
std::vector<std::uint8_t> withWord(const Packet& packet, std::size_t offset, std::uint32_t value) {
  auto bytes = bytesOf(packet);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

SESEVENT eventOf(ULONG daemonId) {
  SESEVENT event{};
  event.DaemonID = daemonId;
  return event;
}

// One row of the table. The request is a function rather than finished bytes because ids and the
// outstanding event differ from run to run. replyOp is the op the reply must carry, which is
// Op::None in some refusals even where the request named a real op.
struct Case {
  const char* name;
  Sender sender;
  std::function<std::vector<std::uint8_t>(const Context&)> request;
  Op replyOp;
  APIRET rc;
  bool closes;
};

// Names the case in ctest listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kEventIdOffset = ses::wire::kHeaderSize + offsetof(SESEVENT, EventID);

// The names become part of the gtest test names, so each must be unique and made of letters,
// digits and underscores. The fixture's daemon leaves SES_EVENTNUM_NOTIFY free, which is why the
// register cases use that event when something else is to be the reason for the refusal.
const Case kCases[] = {
    // register
    {"RegisterFreeEvent", Sender::Fresh,
     [](const Context&) { return bytesOf(ses::wire::encodeRegisterRequest(SES_EVENTNUM_NOTIFY)); },
     Op::Register, 0, false},
    {"RegisterEventServedByAnotherDaemon", Sender::Fresh,
     [](const Context&) { return bytesOf(ses::wire::encodeRegisterRequest(SES_EVENTNUM_LOGON)); },
     Op::Register, SES_RC_ALREADY_SERVED, false},
    {"RegisterUnsupportedBit", Sender::Fresh,
     [](const Context&) {
       // The notify event alone is accepted in RegisterFreeEvent, so it is the extra bit that
       // earns the refusal: one unsupported bit refuses the whole list.
       return bytesOf(ses::wire::encodeRegisterRequest(SES_EVENTNUM_NOTIFY | 0x20));
     },
     Op::Register, SES_RC_NOT_SUPPORTED, false},
    {"RegisterEmptyList", Sender::Fresh,
     [](const Context&) { return bytesOf(ses::wire::encodeRegisterRequest(0)); }, Op::Register,
     SES_RC_NOT_SUPPORTED, false},
    {"RegisterTooLong", Sender::Fresh,
     [](const Context&) {
       return resized(ses::wire::encodeRegisterRequest(SES_EVENTNUM_NOTIFY), 16);
     },
     Op::Register, SES_RC_MALFORMED, true},
    // wait
    {"WaitWithAnotherConnectionsDaemonId", Sender::Fresh,
     [](const Context& c) {
       // The id is a live one but belongs to the fixture's connection. The refusal has to come at
       // once although the request asks to wait forever, otherwise the test would get no reply.
       return bytesOf(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), SES_WAIT_FOREVER));
     },
     Op::Wait, SES_RC_UNKNOWN_DAEMON, false},
    {"WaitWithAnotherRegisteredDaemonsId", Sender::NotifyDaemon,
     [](const Context& c) {
       // Unlike the case before, the sender is itself a registered daemon; having an id of its own
       // must not let it use another's.
       return bytesOf(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), 0));
     },
     Op::Wait, SES_RC_UNKNOWN_DAEMON, false},
    {"WaitWithOwnIdNothingThereTimeoutZero", Sender::NotifyDaemon,
     [](const Context& c) {
       return bytesOf(ses::wire::encodeWaitRequest(eventOf(c.ownDaemon), 0));
     },
     Op::Wait, SES_RC_TIMEOUT, false},
    {"WaitWithOwnIdNothingThereTimeout50ms", Sender::NotifyDaemon,
     [](const Context& c) {
       // Takes the path where the service really has to wait and then give up, whereas a timeout
       // of zero can be answered immediately.
       return bytesOf(ses::wire::encodeWaitRequest(eventOf(c.ownDaemon), 50));
     },
     Op::Wait, SES_RC_TIMEOUT, false},
    {"RepeatedWaitDeliversTheOutstandingEventAgain", Sender::LogonDaemon,
     [](const Context& c) {
       // SetUp has received this event and not returned it, so the wait is answered despite the
       // endless timeout. The test body then compares the whole event with the one held.
       return bytesOf(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), SES_WAIT_FOREVER));
     },
     Op::Wait, 0, false},
    {"WaitTooShort", Sender::NotifyDaemon,
     [](const Context& c) {
       // One byte below the exact size, the closest a request can come to being right and still be
       // too short.
       return resized(ses::wire::encodeWaitRequest(eventOf(c.ownDaemon), 0),
                      ses::wire::kWaitRequestSize - 1);
     },
     Op::Wait, SES_RC_MALFORMED, true},
    {"WaitHeaderOnly", Sender::LogonDaemon,
     [](const Context& c) {
       return resized(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), 0),
                      ses::wire::kHeaderSize);
     },
     Op::Wait, SES_RC_MALFORMED, true},
    // return
    {"ReturnWithNothingOutstanding", Sender::NotifyDaemon,
     [](const Context& c) { return bytesOf(ses::wire::encodeReturnRequest(eventOf(c.ownDaemon))); },
     Op::Return, SES_RC_NO_EVENT, false},
    {"ReturnWithAnotherConnectionsDaemonId", Sender::Fresh,
     [](const Context& c) {
       // Everything in this event is genuine, taken from the logon daemon's own request, so only
       // the connection it arrives on is wrong.
       SESEVENT event = c.outstanding;
       event.DaemonID = c.logonDaemon;
       return bytesOf(ses::wire::encodeReturnRequest(event));
     },
     Op::Return, SES_RC_UNKNOWN_DAEMON, false},
    {"ReturnWithAnotherRegisteredDaemonsId", Sender::NotifyDaemon,
     [](const Context& c) {
       SESEVENT event = c.outstanding;
       event.DaemonID = c.logonDaemon;
       // A rejection would settle the logon if the service took it. The check at the end of the
       // test, which expects the same request to be outstanding still, would then fail.
       event.EventStatus = SES_STATUS_LOGON_REJECTED;
       return bytesOf(ses::wire::encodeReturnRequest(event));
     },
     Op::Return, SES_RC_UNKNOWN_DAEMON, false},
    {"ReturnWithWrongEventId", Sender::LogonDaemon,
     [](const Context& c) {
       SESEVENT event = c.outstanding;
       // The three cases from here on change one field each of an event that is otherwise the
       // outstanding one. They show that the service compares EventID, CUHandle and ReqPID, and
       // that a mismatch neither settles the event nor costs the daemon its connection.
       event.EventID += 1;
       event.EventStatus = SES_STATUS_LOGON_REJECTED;
       return bytesOf(ses::wire::encodeReturnRequest(event));
     },
     Op::Return, SES_RC_NO_EVENT, false},
    {"ReturnWithChangedCUHandle", Sender::LogonDaemon,
     [](const Context& c) {
       SESEVENT event = c.outstanding;
       event.EventData.Logon.CUHandle += 1;
       event.EventStatus = SES_STATUS_LOGON_REJECTED;
       return bytesOf(ses::wire::encodeReturnRequest(event));
     },
     Op::Return, SES_RC_NO_EVENT, false},
    {"ReturnWithChangedReqPID", Sender::LogonDaemon,
     [](const Context& c) {
       SESEVENT event = c.outstanding;
       event.ReqPID += 1;
       return bytesOf(ses::wire::encodeReturnRequest(event));
     },
     Op::Return, SES_RC_NO_EVENT, false},
    {"ReturnWithNonZeroArg", Sender::LogonDaemon,
     [](const Context& c) { return withWord(ses::wire::encodeReturnRequest(c.outstanding), 8, 1); },
     Op::Return, SES_RC_MALFORMED, true},
    {"ReturnTooLong", Sender::LogonDaemon,
     [](const Context& c) {
       // One byte above the exact size; the contents before it are a complete, valid return of the
       // outstanding event.
       return resized(ses::wire::encodeReturnRequest(c.outstanding),
                      ses::wire::kReturnRequestSize + 1);
     },
     Op::Return, SES_RC_MALFORMED, true},
    // start
    {"StartLogOffWhileLoggedOff", Sender::Fresh,
     [](const Context&) {
       // The fixture's logon request is never answered, so nobody is logged on and a logoff has
       // nothing to act on.
       SESSTARTEVENT start{};
       start.Event = SES_EVENTNUM_LOGOFF;
       return bytesOf(ses::wire::encodeStartRequest(start));
     },
     Op::Start, SES_RC_NOTHING_TO_START, false},
    {"StartLogon", Sender::Fresh,
     [](const Context&) {
       SESSTARTEVENT start{};
       start.Event = SES_EVENTNUM_LOGON;
       return bytesOf(ses::wire::encodeStartRequest(start));
     },
     Op::Start, SES_RC_NOT_SUPPORTED, false},
    {"StartTooShort", Sender::Fresh,
     [](const Context&) {
       SESSTARTEVENT start{};
       start.Event = SES_EVENTNUM_LOGOFF;
       return resized(ses::wire::encodeStartRequest(start), ses::wire::kStartRequestSize - 4);
     },
     Op::Start, SES_RC_MALFORMED, true},
    {"StartWithEventSizedPayload", Sender::Fresh,
     [](const Context&) {
       // The payload is padded to the length of a wait request. That length is valid for another
       // op, so the case fails unless sizes are checked per op.
       SESSTARTEVENT start{};
       start.Event = SES_EVENTNUM_LOGOFF;
       return resized(ses::wire::encodeStartRequest(start), ses::wire::kWaitRequestSize);
     },
     Op::Start, SES_RC_MALFORMED, true},
    // notify
    {"NotifyOtherEvent", Sender::Fresh,
     [](const Context&) { return bytesOf(ses::wire::encodeNotifyRequest(SES_EVENTNUM_LOGOFF)); },
     Op::Notify, SES_RC_NOT_SUPPORTED, false},
    {"NotifyWithPayload", Sender::Fresh,
     [](const Context&) { return resized(ses::wire::encodeNotifyRequest(), 16); }, Op::Notify,
     SES_RC_MALFORMED, true},
    // framing
    {"WrongMagic", Sender::LogonDaemon,
     [](const Context& c) {
       // Goes out as 53 45 53 32, while the noise test below uses 53 45 53 31 as the right magic,
       // so only the last byte differs. The op is a valid Wait, yet the reply must carry Op::None.
       return withWord(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), 0), 0, 0x32534553);
     },
     Op::None, SES_RC_MALFORMED, true},
    {"UnknownOp", Sender::Fresh,
     [](const Context&) { return withWord(ses::wire::encodeNotifyRequest(), 4, 6); }, Op::None,
     SES_RC_MALFORMED, true},
    {"OpZero", Sender::Fresh,
     [](const Context&) { return withWord(ses::wire::encodeNotifyRequest(), 4, 0); }, Op::None,
     SES_RC_MALFORMED, true},
    {"ZeroLength", Sender::Fresh, [](const Context&) { return std::vector<std::uint8_t>{}; },
     Op::None, SES_RC_MALFORMED, true},
    {"ShorterThanHeader", Sender::Fresh,
     [](const Context&) { return resized(ses::wire::encodeNotifyRequest(), 8); }, Op::None,
     SES_RC_MALFORMED, true},
    {"LargerThanAnyRequest", Sender::Fresh,
     [](const Context& c) {
       // Magic and op stay intact at the front of the 4096 bytes, so the reply is expected to name
       // Op::Wait, unlike the framing cases above.
       return resized(ses::wire::encodeWaitRequest(eventOf(c.logonDaemon), 0), 4096);
     },
     Op::Wait, SES_RC_MALFORMED, true},
    // peers
    {"PeerOfAnotherUser", Sender::OtherUser,
     [](const Context&) { return bytesOf(ses::wire::encodeRegisterRequest(SES_EVENTNUM_NOTIFY)); },
     Op::None, SES_RC_NOT_PERMITTED, true},
};

// Each case gets its own directory, service and logon daemon, so a case that closes a connection
// cannot affect the next one.
class SesdProtocol : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
    sesd.emplace(dir, std::vector<std::string>{"--accounts", dir / "accounts"});
    ASSERT_TRUE(sesd->ok());
    logonDaemon.emplace(sesd->socket());
    // Registers for three events but not for the notify event, which has to stay free for the
    // cases that register for it.
    context.logonDaemon = logonDaemon->registerDaemon(SES_EVENTNUM_LOGON | SES_EVENTNUM_LOGOFF |
                                                      SES_EVENTNUM_SHUTDOWN);
    ASSERT_NE(context.logonDaemon, 0u);
    // The request is taken here and deliberately not returned. It stays outstanding during the
    // case, and the test checks at the end that it still is.
    const auto event = logonDaemon->wait(context.logonDaemon);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->Event, SES_EVENT_LOGON_REQUEST);
    context.outstanding = *event;
  }

  // The reply the peer of uid 65534 gets, and whether the service then closed on it; run in a
  // child that drops to that user (the test runs as root).
  void expectRefusedAsOtherUser(const Case& c) {
    // Filesystem permissions would stop the other user before the service sees it; open them so
    // that the service's own peer check is what is tested.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // On a directory the x bit allows passing through to a known name without listing it. Every
    // directory on the way needs it, and connecting to a Unix socket on Linux also needs write
    // permission on the socket file.
    ASSERT_EQ(chmod((dir / "run").c_str(), 0711), 0);
    ASSERT_EQ(chmod(sesd->socket().c_str(), 0666), 0);
    const auto request = c.request(context);
    // gtest failures recorded in a child process do not reach the parent, so the child reports
    // through its exit status, with a separate number for each step that can fail.
    const int status = testsupport::exitStatusAs(65534, 65534, [&] {
      Client client(sesd->socket());
      if (!client.connected()) return 11;
      client.sendBytes(request);  // may fail: the service can have closed already
      const auto packet = client.receive();
      if (!packet) return 12;
      const auto reply = ses::wire::decodeReply(packet->bytes(), Op::Register);
      if (!reply || reply.value.op != c.replyOp || reply.value.rc != c.rc) return 13;
      return client.closedByService() ? 0 : 14;
    });
    EXPECT_EQ(status, 0) << "125 setuid, 11 connect, 12 no reply, 13 wrong reply, 14 not closed";
  }

  // Declared first so that it is destroyed last, after the clients and the service that use files
  // in it.
  TempDir dir;
  std::optional<Sesd> sesd;
  std::optional<Client> logonDaemon;
  Context context;
};

TEST_P(SesdProtocol, AnswersAndKeepsServingOthers) {
  const Case& c = GetParam();
  if (c.sender == Sender::OtherUser) {
    ASSERT_EQ(geteuid(), 0u) << "this case drops to uid 65534 and needs to run as root";
    expectRefusedAsOtherUser(c);
  } else {
    std::optional<Client> own;
    // Cases of the logon daemon send on the fixture's connection itself. Any other sender gets a
    // connection in own, which ends with this block, before the final checks.
    Client* sender = &*logonDaemon;
    if (c.sender != Sender::LogonDaemon) {
      own.emplace(sesd->socket());
      ASSERT_TRUE(own->connected());
      sender = &*own;
    }
    if (c.sender == Sender::NotifyDaemon) {
      // Has to come before c.request is called below, because the NotifyDaemon requests read
      // ownDaemon from the context.
      context.ownDaemon = own->registerDaemon(SES_EVENTNUM_NOTIFY);
      ASSERT_NE(context.ownDaemon, 0u);
    }
    ASSERT_TRUE(sender->sendBytes(c.request(context)));
    const auto reply = sender->await(c.replyOp);
    ASSERT_TRUE(reply) << "no reply, or one that does not decode as a reply to that op";
    EXPECT_EQ(reply.value.op, c.replyOp);
    EXPECT_EQ(reply.value.rc, c.rc) << std::hex << "got 0x" << reply.value.rc;
    if (c.replyOp == Op::Register && c.rc == 0) {
      EXPECT_NE(reply.value.daemonId, 0u);
    }
    if (c.replyOp == Op::Wait && c.rc == 0) {
      // Compares the entire structure, so even fields no other check looks at must be unchanged in
      // a repeated delivery.
      EXPECT_EQ(memcmp(&reply.value.event, &context.outstanding, sizeof(SESEVENT)), 0)
          << "the same event, byte for byte";
    }
    // An expected close may take up to the guard time. That a connection stays open can only be
    // observed for a while, so those cases watch it for 100 ms, which keeps the table quick.
    EXPECT_EQ(sender->closedByService(c.closes ? kGuard : 100ms), c.closes);
    if (c.closes && sender == &*logonDaemon) {
      // The daemon's connection is gone and its event waits for the next daemon.
      logonDaemon.emplace(sesd->socket());
      // The old id went with the old connection, so the context takes the new one for the wait
      // below. The logon event is free again once the service has closed the first daemon's
      // connection, and it is all this daemon needs.
      context.logonDaemon = logonDaemon->registerDaemon(SES_EVENTNUM_LOGON);
      ASSERT_NE(context.logonDaemon, 0u);
    }
  }
  // Still serving: the logon daemon gets its logon request again, a fresh client is answered.
  const auto again = logonDaemon->wait(context.logonDaemon);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Event, SES_EVENT_LOGON_REQUEST);
  // An unchanged EventID shows that this is the original request and not a new one. Single fields
  // are compared here because the event may have gone to a daemon that registered anew.
  EXPECT_EQ(again->EventID, context.outstanding.EventID);
  EXPECT_EQ(again->EventData.Logon.CUHandle, context.outstanding.EventData.Logon.CUHandle);
  Client other(sesd->socket());
  // This answer needs a working service and nobody logged on, so it also shows that the case did
  // not let the logon through.
  EXPECT_EQ(other.start(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  EXPECT_TRUE(sesd->running());
}

// Packets of every length with random contents, half of them with the right magic and a real op,
// from many connections: each gets one decodable reply or a closed connection, and the service
// goes on serving.
TEST(SesdProtocolNoise, RandomPacketsNeverBreakTheService) {
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  Sesd sesd(dir, {"--accounts", dir / "accounts"});
  ASSERT_TRUE(sesd.ok());
  // A fixed seed makes mt19937 yield the same sequence on every run, so the packet number in a
  // failure message identifies the same bytes again.
  std::mt19937 random(0x5E51);
  for (int i = 0; i < 400; ++i) {
    // Lengths run from 1 to 600, since the remainder is 0 to 599. An empty packet is left to the
    // ZeroLength case in the table.
    std::vector<std::uint8_t> bytes(1 + random() % 600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Drawn for every packet, from 1 to 5. In packets that keep their random header it serves only
    // as the op to try when decoding the reply.
    const Op op = static_cast<Op>(1 + random() % 5);
    // Even-numbered packets get a valid header start. The length check is needed because bytes 0
    // to 7 are written; shorter packets stay random.
    if (i % 2 == 0 && bytes.size() >= 8) {
      bytes[0] = 0x53, bytes[1] = 0x45, bytes[2] = 0x53, bytes[3] = 0x31;
      // The op is a 32-bit word with its low byte first, so the three bytes after it must be zero
      // for the service to see a value from 1 to 5.
      bytes[4] = static_cast<std::uint8_t>(op), bytes[5] = bytes[6] = bytes[7] = 0;
    }
    Client client(sesd.socket());
    ASSERT_TRUE(client.connected()) << "packet " << i;
    ASSERT_TRUE(client.sendBytes(bytes));
    const auto packet = client.receive(kGuard);
    // No packet is an accepted outcome. Whether the service survived shows when the next round
    // connects, and after the loop.
    if (packet) {
      // The reply names either the op of the request or Op::None, and the test cannot tell
      // beforehand which, so both readings are tried.
      const auto asOp = ses::wire::decodeReply(packet->bytes(), op);
      const auto asNone = ses::wire::decodeReply(packet->bytes(), Op::None);
      EXPECT_TRUE(asOp || asNone) << "packet " << i << ": undecodable reply";
      const APIRET rc = asOp ? asOp.value.rc : asNone.value.rc;
      // Random contents must not earn success, not even behind a valid header.
      EXPECT_NE(rc, SES_RC_OK) << "packet " << i << " of " << bytes.size() << " bytes";
    }
  }
  Client other(sesd.socket());
  EXPECT_EQ(other.start(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  EXPECT_TRUE(sesd.running());
}

// Which users a service running as root accepts: its own (root), the desktop user that
// velkora-session runs velkora as, and nobody else. The desktop user is made here if the machine
// has none yet, and removed again then.
TEST(SesdPeers, RootServiceAcceptsTheDesktopUserAndNoOtherUser) {
  ASSERT_EQ(geteuid(), 0u) << "the service must run as root to trust the desktop user";
  bool made = false;
  if (getpwnam("velkora") == nullptr) {
    made = run({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell",
                "/usr/sbin/nologin", "velkora"})
               .exitCode == 0;
    ASSERT_TRUE(made) << "useradd velkora";
  }
  // The destructor runs on every way out, including the early return of a failed ASSERT. As it is
  // declared before the service, the account is removed only after the service is gone. An account
  // that already existed is left alone.
  struct RemoveIfMade {
    bool made;
    ~RemoveIfMade() {
      if (made) run({"/usr/sbin/userdel", "velkora"});
    }
  } removeIfMade{made};
  const passwd* desktop = getpwnam("velkora");
  ASSERT_NE(desktop, nullptr);
  // getpwnam returns a pointer to storage that later calls may overwrite, so the ids are copied
  // out at once.
  const uid_t desktopUid = desktop->pw_uid;
  const gid_t desktopGid = desktop->pw_gid;

  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  Sesd sesd(dir, {"--accounts", dir / "accounts"});
  ASSERT_TRUE(sesd.ok());
  // What velkora-session opens to the desktop user; here to everyone, so that the service's own
  // check is what decides.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "run").c_str(), 0711), 0);
  ASSERT_EQ(chmod(sesd.socket().c_str(), 0666), 0);
  struct Peer {
    const char* who;
    uid_t uid;
    gid_t gid;
    // The accepted user is recognised by SES_RC_NOTHING_TO_START, the ordinary answer to a logoff
    // while nobody is logged on: the request got past the peer check and was handled.
    APIRET rc;
  };
  for (const Peer& peer :
       {Peer{"the desktop user", desktopUid, desktopGid, SES_RC_NOTHING_TO_START},
        Peer{"nobody", 65534, 65534, SES_RC_NOT_PERMITTED}}) {
    // The child must have changed its user before it connects, since the service judges the peer
    // by the credentials of the connection.
    const int status = testsupport::exitStatusAs(peer.uid, peer.gid, [&] {
      Client client(sesd.socket());
      if (!client.connected()) return 11;
      SESSTARTEVENT start{};
      start.Event = SES_EVENTNUM_LOGOFF;
      client.send(ses::wire::encodeStartRequest(start));  // a refused peer may be closed already
      const auto reply = client.await(Op::Start);
      // A missing reply and a wrong code both end in 12; the service's log, printed with the
      // failure, helps to tell them apart.
      return reply && reply.value.rc == peer.rc ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << peer.who << ": 125 setuid, 11 connect, 12 wrong answer; " << sesd.log();
  }
}

// Turns each row into a test of its own, for example
// Table/SesdProtocol.AnswersAndKeepsServingOthers/WrongMagic, so that a single case can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Table, SesdProtocol, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sesd_test

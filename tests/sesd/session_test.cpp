// The logon session through the real service: a test daemon registered for the logon, log-off
// and shutdown events answers as the program's daemon would, other clients start events.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/sesd/sesd_harness.h"
#include "tests/support/processes.h"
#include "tests/support/unix_account.h"

namespace sesd_test {
namespace {

using ses::wire::Op;

// Plays the program's daemon against a real service process and checks the events it delivers, its
// return codes, its log and its timing. The fixture makes an account, launches the service and
// registers one daemon connection; a test then takes events with next() and hands them back with
// answer() or logon(), while other connections start log-offs and shutdowns. The helpers share the
// service, the daemon connection and its id, so a test that replaces the connection must replace
// the id too. Events have to be answered for the session to move on, and the order in which they
// arrive is part of what is tested.
constexpr ULONG kSessionEvents = SES_EVENTNUM_LOGON | SES_EVENTNUM_LOGOFF | SES_EVENTNUM_SHUTDOWN;

class SesdSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(accountTool(dir / "accounts", {"add", anna}, "Geheim\xC3\xBC\n").exitCode, 0)
        << "the password holds a u-umlaut, typed as code page 437 0x81 and stored as UTF-8";
    // Last on purpose: a failed assertion inside start() leaves only start(), and gtest then skips
    // the test body because SetUp had a fatal failure.
    start();
  }

  // Can run again within a test. Append mode creates missing record files and keeps the contents
  // of existing ones.
  void start() {
    // The sessions' login records stay in the test's folder.
    for (const std::string& records : {utmp, wtmp}) std::ofstream(records, std::ios::app).flush();
    // emplace destroys an earlier Sesd before it constructs the new one, so two handles never
    // share the folder and its socket.
    sesd.emplace(dir, std::vector<std::string>{"--accounts", dir / "accounts", "--utmp", utmp,
                                               "--wtmp", wtmp});
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, kSessionEvents)) << sesd->log();
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function. After a timeout the caller
  // gets an all-zero event and goes on; an event of another kind is reported but still returned.
  SESEVENT next(ULONG code) {
    const auto event = daemon->wait(id);
    EXPECT_TRUE(event) << "no event";
    if (!event) return {};
    EXPECT_EQ(event->Event, code) << std::hex << "got 0x" << event->Event;
    return *event;
  }

  // Answers a logon request with the two texts; returns the logon result that follows.
  SESEVENT logon(const std::string& user, const std::string& password) {
    // The request is filled in and returned as the same event, so its ids and handle go back
    // unchanged. The result event is left unanswered: the caller must answer it before the session
    // can go on.
    SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
    fillLogon(request, user, password);
    EXPECT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    return next(SES_EVENT_LOGON_DONE);
  }

  void answer(const SESEVENT& event, ULONG status = SES_STATUS_SERVED) {
    // Reporting a failed logon is acknowledged with a code of its own, so that code is the
    // expected outcome here, not an error. Other statuses, a rejected request included, expect
    // SES_RC_OK.
    const APIRET expected = status == SES_STATUS_LOGON_FAILED ? SES_RC_RETURNED_FAILED : SES_RC_OK;
    EXPECT_EQ(daemon->returnEvent(event, id, status), expected);
  }

  APIRET startFromAnotherClient(ULONG number) {
    // The connection lives for this one call and closes on return; what was started has to outlast
    // its starter.
    Client starter(sesd->socket());
    return starter.start(number);
  }

  // As root, an accepted logon must name a Unix account.
  testsupport::UnixAccount account;
  // Members are built in this order and destroyed in reverse: the name needs the account and the
  // record paths need the folder. At the end the daemon's connection closes first, then the
  // service goes, then the folder and the account.
  const std::string anna = account.ok() ? account.name() : "anna";
  TempDir dir;
  const std::string utmp = dir / "utmp";
  const std::string wtmp = dir / "wtmp";
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(SesdSession, LogonRequestCarriesHandleAndSourceOnly) {
  const SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
  EXPECT_NE(request.EventData.Logon.CUHandle, 0u);
  EXPECT_EQ(request.EventData.Logon.AuthoritySource, 1u);
  EXPECT_EQ(request.ReqPID, static_cast<ULONG>(sesd->pid()));
  EXPECT_EQ(request.DaemonID, id);
  // Values that differ from run to run are copied from the request and the rest stays zero, so the
  // comparison of the whole struct catches any other byte that was set.
  SESEVENT expected{};
  expected.DaemonID = id;
  expected.ReqPID = request.ReqPID;
  expected.ReqTID = request.ReqTID;
  expected.EventID = request.EventID;
  expected.Event = SES_EVENT_LOGON_REQUEST;
  expected.EventData.Logon.CUHandle = request.EventData.Logon.CUHandle;
  expected.EventData.Logon.AuthoritySource = 1;
  EXPECT_EQ(memcmp(&request, &expected, sizeof expected), 0) << "everything else is zero";
}

TEST_F(SesdSession, LogonAcceptedThenLoggedOn) {
  const SESEVENT done = logon(anna, "Geheim\x81");
  EXPECT_EQ(done.EventStatus, SES_STATUS_LOGON_ENTERED);
  answer(done);
  const std::string log = sesd->log();
  EXPECT_NE(log.find("'" + anna + "' logged on"), std::string::npos) << log;
  // "Geheim" is the part of the password that is the same in code page 437 and UTF-8, so the
  // search would find either form.
  EXPECT_EQ(log.find("Geheim"), std::string::npos) << "the log holds no password";
  // Logged on: a log-off can start now, and is not under way twice.
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
}

// A name holds whatever the dialog can type, quotes too; in the log it stays one quoted name, so it
// cannot pass for an outcome.
TEST_F(SesdSession, NamesInTheLogCannotForgeAnOutcome) {
  EXPECT_EQ(logon("bob': accepted", "x").EventStatus, SES_STATUS_LOGON_REJECTED);
  const std::string log = sesd->log();
  // The escaped name has a backslash between "bob" and the quote, so the raw text no longer occurs
  // in the log. The doubled backslash in the next pattern is a single one in the log.
  EXPECT_EQ(log.find("bob': accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("logon of 'bob\\': accepted': refused"), std::string::npos) << log;
}

TEST_F(SesdSession, EmptyFieldIsAskedAgainAtOnce) {
  const SESEVENT first = next(SES_EVENT_LOGON_REQUEST);
  // Here the request itself is sent back as rejected, with no texts entered, so no result event
  // comes between the two requests.
  answer(first, SES_STATUS_LOGON_REJECTED);
  const SESEVENT second = next(SES_EVENT_LOGON_REQUEST);
  EXPECT_GT(second.EventID, first.EventID);
  EXPECT_NE(second.EventData.Logon.CUHandle, first.EventData.Logon.CUHandle);
  EXPECT_EQ(sesd->log().find("next logon request in"), std::string::npos) << "no delay";
}

TEST_F(SesdSession, WrongPasswordIsRefusedThenDelayedDoublingPerName) {
  using Clock = std::chrono::steady_clock;
  // Wrong password, unknown user: both refused the same way. Each name has its own delay.
  struct Attempt {
    const char* user;
    const char* password;
    int delaySeconds;
  };
  // The differences are one letter's case in anna's password and an unknown name. Bert's attempt
  // in between starts at 2 s, and anna's second goes from 2 s to 4 s, so the delays are counted
  // apart.
  for (const Attempt& a : {Attempt{anna.c_str(), "geheim\x81", 2}, Attempt{"bert", "Geheim\x81", 2},
                           Attempt{anna.c_str(), "geheim\x81", 4}}) {
    const SESEVENT done = logon(a.user, a.password);
    EXPECT_EQ(done.EventStatus, SES_STATUS_LOGON_REJECTED);
    // Searching from this offset skips earlier rounds; otherwise the first "2 s" line would
    // satisfy the check for bert.
    const std::size_t logged = sesd->log().size();
    // Taken before the answer is sent, so the measured time includes the whole delay. For 4 s the
    // bound is 3950 ms.
    const auto answered = Clock::now();
    answer(done, SES_STATUS_LOGON_FAILED);
    // This request is not answered. The next round's logon() waits for a logon request again and
    // relies on the unanswered event being delivered once more.
    next(SES_EVENT_LOGON_REQUEST);
    // A lower bound only, with room for clock granularity: the request never comes early.
    EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(a.delaySeconds * 1000 - 50));
    EXPECT_NE(
        sesd->log().find("next logon request in " + std::to_string(a.delaySeconds) + " s", logged),
        std::string::npos)
        << a.user << "\n"
        << sesd->log();
  }
  EXPECT_NE(sesd->log().find("logon of 'bert': refused"), std::string::npos);
}

TEST_F(SesdSession, LogOffThenAskedAgainAndSecondLogOffHasNothingToDo) {
  answer(logon(anna, "Geheim\x81"));
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  answer(next(SES_EVENT_LOGOFF_STARTING));
  answer(next(SES_EVENT_LOGOFF_DONE));
  next(SES_EVENT_LOGON_REQUEST);
  // The new logon request has already been seen, so the log-off is complete and nobody is logged
  // on.
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  EXPECT_NE(sesd->log().find("'" + anna + "' logged off"), std::string::npos);
}

// `last` shows the running session as still logged in, which needs the session's login uid;
// a runner that is killed cannot close its records, so the service, its parent, does.
TEST_F(SesdSession, LoginRecordsOfAKilledRunnerAreClosedByTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "login records are written as root only";
  answer(logon(anna, "Geheim\x81"));
  const auto last = [&] { return testsupport::run({"last", "-w", "-f", wtmp}).out; };
  // The records are written by another process after the logon is answered, so they may not be
  // there yet.
  ASSERT_TRUE(eventually([&] { return last().find(anna) != std::string::npos; })) << last();
  EXPECT_NE(last().find("still logged in"), std::string::npos) << last();

  pid_t runner = -1;
  for (pid_t child : testsupport::childrenOf(sesd->pid()))
    if (testsupport::commandOf(child).rfind("sesd-logon-wor", 0) == 0) runner = child;
  // Must come before the kill: with pid -1, kill() signals every process the caller may signal,
  // and this test runs as root.
  ASSERT_GT(runner, 0);
  ASSERT_EQ(kill(runner, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return sesd->log().find("login records of pts/") != std::string::npos;
  })) << sesd->log();
  const std::string ended = last();
  EXPECT_NE(ended.find(anna), std::string::npos) << ended;
  EXPECT_EQ(ended.find("still logged in"), std::string::npos) << ended;
  // `last` prints "gone - no logout" for a session whose process vanished without an end record,
  // so the absence of "still logged in" alone would not prove the record was closed.
  EXPECT_EQ(ended.find("gone"), std::string::npos) << ended;
  EXPECT_EQ(testsupport::run({"who", utmp}).out, "") << "the utmp entry is closed";
}

TEST_F(SesdSession, LogOffEventsNameTheStarter) {
  answer(logon(anna, "Geheim\x81"));
  Client starter(sesd->socket());
  EXPECT_EQ(starter.start(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  const SESEVENT starting = next(SES_EVENT_LOGOFF_STARTING);
  EXPECT_EQ(starting.ReqPID, static_cast<ULONG>(getpid()));
  SESEVENT tampered = starting;
  // One flipped bit in the handle is enough for the event not to be recognised. The refused return
  // does not use the event up: the untouched copy is still accepted below.
  tampered.SCH.CUH ^= 1;
  EXPECT_EQ(daemon->returnEvent(tampered, id, SES_STATUS_SERVED), SES_RC_NO_EVENT);
  answer(starting);
}

TEST_F(SesdSession, ShutdownEndsTheSystemAndTheServiceWhenTheDaemonLeaves) {
  answer(logon(anna, "Geheim\x81"));
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_SHUTDOWN), SES_RC_OK);
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_SHUTDOWN), SES_RC_NOTHING_TO_START);
  answer(next(SES_EVENT_SHUTDOWN_STARTING));
  answer(next(SES_EVENT_SHUTDOWN_DONE));
  EXPECT_EQ(sesd->statusLine(), "shutdown");
  // The service holds the daemon's connection, refuses new starts and delivers nothing more.
  EXPECT_TRUE(sesd->running());
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  EXPECT_FALSE(daemon->wait(id, 200ms));
  // The daemon's leaving is what lets the service exit; waiting for the exit before this would run
  // into the guard.
  daemon.reset();
  EXPECT_EQ(sesd->waitExit(), 0);
  struct stat st {};
  EXPECT_NE(stat(sesd->socket().c_str(), &st), 0) << "socket removed";
}

TEST_F(SesdSession, ShutdownWhileLoggedOffOvertakesTheLogon) {
  // Taken first, so the shutdown starts while the daemon holds an open logon request.
  const SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_SHUTDOWN), SES_RC_OK);
  answer(request, SES_STATUS_LOGON_REJECTED);  // not asked again: the system is going down
  answer(next(SES_EVENT_SHUTDOWN_STARTING));
  answer(next(SES_EVENT_SHUTDOWN_DONE));
  EXPECT_EQ(sesd->statusLine(), "shutdown");
}

TEST_F(SesdSession, ShutdownDuringLogOffFollowsIt) {
  answer(logon(anna, "Geheim\x81"));
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_OK);
  // Both starts are made before the daemon takes an event, so the order seen below is the
  // service's own.
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_SHUTDOWN), SES_RC_OK);
  answer(next(SES_EVENT_LOGOFF_STARTING));
  answer(next(SES_EVENT_LOGOFF_DONE));
  answer(next(SES_EVENT_SHUTDOWN_STARTING));
  answer(next(SES_EVENT_SHUTDOWN_DONE));
  EXPECT_EQ(sesd->statusLine(), "shutdown");
}

TEST_F(SesdSession, NotifyIsAnsweredAfterTheDaemonsAnswer) {
  Client notifyDaemon(sesd->socket());
  const ULONG notifyId = notifyDaemon.registerDaemon(SES_EVENTNUM_NOTIFY);
  ASSERT_NE(notifyId, 0u);
  Client notifier(sesd->socket());
  // Sent without waiting for the reply: that comes only after the daemon's answer, which this same
  // thread gives further down, so a blocking call would stall.
  ASSERT_TRUE(notifier.send(ses::wire::encodeNotifyRequest()));
  const auto event = notifyDaemon.wait(notifyId);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Event, SES_EVENT_NOTIFY);
  EXPECT_EQ(event->ReqPID, static_cast<ULONG>(getpid()));
  EXPECT_FALSE(notifier.receive(200ms)) << "answered before the daemon answered";
  EXPECT_EQ(notifyDaemon.returnEvent(*event, notifyId, SES_STATUS_SERVED), SES_RC_OK);
  const auto reply = notifier.await(Op::Notify);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value.rc, SES_RC_OK);
}

TEST_F(SesdSession, EventOfADaemonThatLeftGoesToTheNextOne) {
  const SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
  // emplace closes the old connection before it opens the new one, which frees the events for the
  // registration that follows.
  daemon.emplace(sesd->socket());
  id = daemon->registerDaemon(kSessionEvents);
  ASSERT_NE(id, 0u) << "the events are free again once their daemon is gone";
  const SESEVENT again = next(SES_EVENT_LOGON_REQUEST);
  EXPECT_EQ(again.EventID, request.EventID);
  EXPECT_EQ(logon(anna, "x").EventStatus, SES_STATUS_LOGON_REJECTED) << "the same logon goes on";
}

TEST_F(SesdSession, ClientThatDoesNotReadIsDroppedOthersServed) {
  Client flooder(sesd->socket());
  SESSTARTEVENT request{};
  // Nobody is logged on, so these log-off requests have nothing to start and the flood leaves the
  // session as it was.
  request.Event = SES_EVENTNUM_LOGOFF;
  const auto packet = ses::wire::encodeStartRequest(request);
  // Sends as fast as the service takes them, never reading a reply, until it hangs up.
  int sent = 0;
  pollfd writable{flooder.fd(), POLLOUT, 0};
  // Ends at the cap, after 10 s without room to write, or when sending fails. MSG_NOSIGNAL turns a
  // write to a closed connection into an error instead of a SIGPIPE that would end the test
  // program.
  while (sent < 100000 && poll(&writable, 1, 10000) == 1 && (writable.revents & POLLOUT) &&
         ::send(flooder.fd(), packet.bytes().data(), packet.size(), MSG_NOSIGNAL) > 0) {
    ++sent;
  }
  EXPECT_TRUE(flooder.closedByService()) << "sent " << sent << " requests without reading";
  EXPECT_EQ(startFromAnotherClient(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START);
  next(SES_EVENT_LOGON_REQUEST);
  EXPECT_NE(sesd->log().find("does not read its replies"), std::string::npos);
}

TEST_F(SesdSession, SignalsEndTheServiceCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sesd->signal(sig);
    // waitExit() gives -1 for a process killed by a signal, so 0 shows that the service handled
    // the signal and exited by itself.
    EXPECT_EQ(sesd->waitExit(), 0) << "signal " << sig;
    struct stat st {};
    EXPECT_NE(stat(sesd->socket().c_str(), &st), 0) << "socket removed";
    daemon.reset();
    start();
  }
}

}  // namespace
}  // namespace sesd_test

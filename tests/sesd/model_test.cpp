// The logon model's state machine on its own, with a host that records what it is asked to do: the
// failure delay's sequence, the answers to starts in each state, and the order of the person's
// session against the log-off and shutdown events in every way the session can end, which would
// take minutes, many processes or exact timing to reach through the real service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sesd/logon_model.h"

namespace sesd {
namespace {

// Stands in for the service around the model and turns each request into a record, so nothing
// happens by itself: no worker checks a password, no timer runs, no session opens. The test plays
// those parts by calling checkDone, delayExpired, sessionStarted or sessionClosed on the model
// when it wants them to happen. Separate lists keep notices, delays and withdrawn codes, while the
// trace joins the calls whose order against each other matters. Checks, delays and withdrawals are
// left out of the trace, so expected traces don't mention them.
class RecordingHost : public LogonHost {
 public:
  void deliver(const Notice& notice) override {
    notices.push_back(notice);
    // 64 bytes hold the longest line even where unsigned long has 64 bits: 16 hex digits, 6 for "
    // from ", 20 digits, the slash and 20 digits make 63, plus the terminator.
    char line[64];
    snprintf(line, sizeof line, "%08lX from %lu/%lu", static_cast<unsigned long>(notice.code),
             static_cast<unsigned long>(notice.reqPid), static_cast<unsigned long>(notice.reqTid));
    trace.emplace_back(line);
  }
  void withdraw(ULONG code) override { withdrawn.push_back(code); }
  // Copies both secrets into plain strings, so a test can compare them after the call. The result
  // comes later, when the test calls checkDone. An empty checkedUser means that no check was asked
  // for.
  void startCheck(const auth::Secret& user, const auth::Secret& password) override {
    checkedUser = std::string(user.view());
    checkedPassword = std::string(password.view());
  }
  void openSession() override {
    ++opened;
    trace.emplace_back("open");
  }
  void endSession() override {
    ++ends;
    trace.emplace_back("end");
  }
  void openWindow() override { trace.emplace_back("window"); }
  void showSession(std::string_view user) override { trace.push_back("show " + std::string(user)); }
  void tellDesktop(DesktopStatus status, unsigned delay) override {
    // Indexed by the numeric value of DesktopStatus, so the names must stay in the order of the
    // enum and a new status needs a name here. The delay is added only when it isn't 0, which
    // gives "desktop refused 2" but plain "desktop logged off".
    static constexpr const char* kNames[] = {"logged off", "checking", "refused", "failed"};
    trace.push_back(std::string("desktop ") + kNames[static_cast<int>(status)] +
                    (delay != 0 ? " " + std::to_string(delay) : ""));
  }
  void armDelay(unsigned seconds) override { delays.push_back(seconds); }
  void cancelDelay() override { ++cancels; }
  void systemEnded() override {
    ended = true;
    trace.emplace_back("system ended");
  }
  void log(std::string_view) override {}
  // Time stands still unless a test moves the clock, so a run of refusals counts as happening at
  // one instant however long the test takes.
  std::chrono::steady_clock::time_point now() const override { return clock; }

  std::vector<Notice> notices;
  std::vector<ULONG> withdrawn;
  std::vector<unsigned> delays;
  std::string checkedUser;
  std::string checkedPassword;
  int cancels = 0;
  int opened = 0;
  int ends = 0;
  // What orders the session against the events: notices, session calls and the desktop's news.
  std::vector<std::string> trace;
  bool ended = false;
  std::chrono::steady_clock::time_point clock{};
};

class SesdModel : public ::testing::Test {
 protected:
  // begin() makes the model announce "logged off" and ask for the first logon, so every test
  // starts with a logon request as the last notice.
  void SetUp() override { model.begin(); }

  // Needs at least one notice, which SetUp provides. The reference points into a vector that grows
  // with each delivery, so a value needed after the next model call must be copied first, as the
  // tests do with userHandle.
  const Notice& last() { return host.notices.back(); }

  // Hands back the last notice as the daemon would.
  void answer(ULONG status = 0, const char* user = "", const char* password = "") {
    // Zero-filled, so the bytes behind the name and password are NUL. The handle is echoed from
    // the notice, and the defaults give the plain answer used for log-off and shutdown events. The
    // notice is read completely before returned() runs, since that call may deliver the next one.
    SESEVENT event{};
    event.Event = last().code;
    event.EventStatus = status;
    SESLOGON& logon = event.EventData.Logon;
    logon.CUHandle = last().userHandle;
    logon.UserNameLen = static_cast<ULONG>(strlen(user));
    strcpy(logon.UserName, user);
    logon.UserTokenLen = static_cast<ULONG>(strlen(password));
    strcpy(logon.UserToken, password);
    model.returned(event);
  }

  // Plays one whole logon and needs a logon request as the last notice. After a success the
  // session runs and the last notice is still the logon's result; after a refusal the next request
  // is already there, so refusals can be chained. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void attempt(bool accepted, const char* user = "anna") {
    ASSERT_EQ(last().code, SES_EVENT_LOGON_REQUEST);
    answer(SES_STATUS_LOGON_ENTERED, user, "pw");
    model.checkDone(accepted);
    ASSERT_EQ(last().code, SES_EVENT_LOGON_DONE);
    EXPECT_EQ(last().status, accepted ? SES_STATUS_LOGON_ENTERED : SES_STATUS_LOGON_REJECTED);
    answer(accepted ? SES_STATUS_SERVED : SES_STATUS_LOGON_FAILED);
    if (accepted) {
      model.sessionStarted();
    } else {
      // The delay is ended by hand, so a 30 s delay costs no time. Without this call no new
      // request would come and the next attempt would fail its first ASSERT.
      model.delayExpired();
    }
  }

  // A log-off chosen with a session running: ended, then closed, then the events.
  void logOff() {
    // The two answers are for the starting and the done event. Answering the second brings the
    // next logon request, so attempt() can follow directly.
    ASSERT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_OK);
    model.sessionClosed();
    answer();
    answer();
  }

  // The delays after one refusal of each name, in turn.
  std::vector<unsigned> refuse(const std::vector<std::string>& names) {
    // Remembers where the list of delays stood, so that only the delays armed here are returned
    // and earlier attempts in the same test don't count.
    const std::size_t before = host.delays.size();
    for (const std::string& name : names) attempt(false, name.c_str());
    return {host.delays.begin() + static_cast<std::ptrdiff_t>(before), host.delays.end()};
  }

  RecordingHost host;
  // Must stay declared after host, which it refers to: members are built in this order and
  // destroyed in reverse. 100 and 101 are the process and thread named in events the service
  // starts itself, seen as "from 100/101" in the traces.
  LogonModel model{host, 100, 101};
};

// The fifth delay would double to 32 and is cut to 30, where it stays. The seven refusals in this
// test are too few for the count across all names to add to the delay.
TEST_F(SesdModel, FailureDelayDoublesToThirtySecondsAndSuccessResetsIt) {
  for (int i = 0; i < 6; ++i) attempt(false);
  EXPECT_EQ(host.delays, (std::vector<unsigned>{2, 4, 8, 16, 30, 30}));
  attempt(true);
  logOff();
  attempt(false);
  EXPECT_EQ(host.delays.back(), 2u);
}

// Logging on as anna between the guesses must not clear bert's count, or the owner of one account
// could guess at another with a 2 s delay each time. Only bert's own success brings his delay back
// to 2.
TEST_F(SesdModel, KnowingOneAccountDoesNotShortenTheDelayOfAnother) {
  std::vector<unsigned> guesses;
  for (int i = 0; i < 5; ++i) {
    guesses.push_back(refuse({"bert"}).at(0));
    attempt(true, "anna");
    logOff();
  }
  EXPECT_EQ(guesses, (std::vector<unsigned>{2, 4, 8, 16, 30}));
  attempt(true, "bert");
  logOff();
  EXPECT_EQ(refuse({"bert"}), std::vector<unsigned>{2}) << "its own success resets it";
}

// Each name is new, so its own count would give 2 every time and anything above that comes from
// the count across all names. That count starts to show at the twelfth refusal with 4, then 8 and
// 16; the fifteenth, after anna's success, gets 30. Ten minutes later a new name is back at 2.
TEST_F(SesdModel, RefusalsOfAllNamesTogetherRaiseTheDelayUntilTimePasses) {
  std::vector<std::string> names;
  for (int i = 0; i < 14; ++i) names.push_back("name" + std::to_string(i));
  EXPECT_EQ(refuse(names), (std::vector<unsigned>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 8, 16}));
  attempt(true, "anna");
  logOff();
  EXPECT_EQ(refuse({"other"}), std::vector<unsigned>{30}) << "no success resets this count";
  host.clock += std::chrono::minutes(10);
  EXPECT_EQ(refuse({"later"}), std::vector<unsigned>{2});
}

TEST_F(SesdModel, GuessingManyNamesKeepsTheCountBounded) {
  for (int i = 0; i < 1000; ++i) {
    refuse({"name" + std::to_string(i)});
    host.clock += std::chrono::minutes(10);  // keeps the count of all names out of the way
  }
  EXPECT_LE(model.namesCounted(), 256u);
  // name999 was refused once in the loop, so its second refusal gives 4. A forgotten name would
  // give 2. The clock moved ten minutes in between, so a name's own count outlasts the time that
  // clears the count of all names.
  EXPECT_EQ(refuse({"name999"}), std::vector<unsigned>{4}) << "the latest names are kept";
}

TEST_F(SesdModel, EventsNameTheirStarterAndTheLoggedOnUser) {
  struct Expected {
    ULONG code;
    ULONG reqPid;
    bool carriesLogon;  // the logged-on user's handle, else 0
  };
  // Checks the last notice before answering it, because the answer is what brings the next event.
  // The steps must therefore list the events in the order they arrive.
  auto follow = [&](const std::vector<Expected>& steps, ULONG logonHandle) {
    for (const Expected& e : steps) {
      ASSERT_EQ(last().code, e.code) << std::hex << e.code;
      EXPECT_EQ(last().reqPid, e.reqPid) << std::hex << e.code;
      EXPECT_EQ(last().userHandle, e.carriesLogon ? logonHandle : 0u) << std::hex << e.code;
      answer();
    }
  };
  attempt(true);
  const ULONG logonHandle = last().userHandle;
  ASSERT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_OK);
  model.sessionClosed();
  follow({{SES_EVENT_LOGOFF_STARTING, 7, true}, {SES_EVENT_LOGOFF_DONE, 7, true}}, logonHandle);
  // Logged off, after a refused attempt: the attempt's handle is no logged-on user.
  attempt(false, "bert");
  // Makes sure the refused attempt was followed by a request with a handle of its own. Otherwise
  // the zero expected in the shutdown events could not show that this handle is kept out of them.
  ASSERT_NE(last().userHandle, 0u);
  ASSERT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 9), SES_RC_OK);
  follow({{SES_EVENT_SHUTDOWN_STARTING, 9, false}, {SES_EVENT_SHUTDOWN_DONE, 9, false}}, 0);
  EXPECT_TRUE(host.ended);
}

TEST_F(SesdModel, ShutdownWhileLoggedOnCarriesTheUser) {
  attempt(true);
  const ULONG logonHandle = last().userHandle;
  ASSERT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 9), SES_RC_OK);
  // With a session open, the shutdown's first event waits for this call. The user's handle then
  // stays in both shutdown events, and the model goes straight to them without log-off events.
  model.sessionClosed();
  for (ULONG code : {SES_EVENT_SHUTDOWN_STARTING, SES_EVENT_SHUTDOWN_DONE}) {
    ASSERT_EQ(last().code, code);
    EXPECT_EQ(last().reqPid, 9u);
    EXPECT_EQ(last().userHandle, logonHandle);
    answer();
  }
}

TEST_F(SesdModel, NoRequestBeforeTheDelayHasPassed) {
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  model.checkDone(false);
  answer(SES_STATUS_LOGON_FAILED);
  // Taken after the result has been handed back, when only the delay stands between the model and
  // its next request. The expiry must then add exactly one notice.
  const std::size_t count = host.notices.size();
  EXPECT_EQ(last().code, SES_EVENT_LOGON_DONE);
  model.delayExpired();
  EXPECT_EQ(host.notices.size(), count + 1);
  EXPECT_EQ(last().code, SES_EVENT_LOGON_REQUEST);
}

// In code page 437 the byte 81 is ü and E1 is ß, which become C3 BC and C3 9F in UTF-8. The length
// passed in counts the bytes before conversion, 6 for this name, while the converted name has 7.
TEST_F(SesdModel, CredentialsConvertedFromCodePage437) {
  answer(SES_STATUS_LOGON_ENTERED, "J\x81rgen", "Gr\xE1\xE1");
  EXPECT_EQ(host.checkedUser, "J\xC3\xBCrgen");
  EXPECT_EQ(host.checkedPassword, "Gr\xC3\x9F\xC3\x9F");
}

TEST_F(SesdModel, UnusableLogonRecordIsRefusedWithoutCheck) {
  struct Bad {
    const char* what;
    ULONG nameLen;
    const char* name;
  };
  // The third case claims 6 bytes for the 4 of "anna"; as the event is zero-filled, bytes 5 and 6
  // are NUL inside the stated length. Each round ends by expiring the delay, so the next one has a
  // fresh request whose handle it can return.
  for (const Bad& bad : {Bad{"length beyond the field", 32, "anna"},
                         Bad{"control character", 5, "an\x01na"}, Bad{"embedded NUL", 6, "anna"}}) {
    SESEVENT event{};
    event.Event = SES_EVENT_LOGON_REQUEST;
    event.EventStatus = SES_STATUS_LOGON_ENTERED;
    event.EventData.Logon.CUHandle = last().userHandle;
    event.EventData.Logon.UserNameLen = bad.nameLen;
    memcpy(event.EventData.Logon.UserName, bad.name, strlen(bad.name));
    event.EventData.Logon.UserTokenLen = 2;
    strcpy(event.EventData.Logon.UserToken, "pw");
    // Cleared before each record, so that a name left from an earlier check can't be taken for one
    // made now.
    host.checkedUser.clear();
    model.returned(event);
    EXPECT_TRUE(host.checkedUser.empty()) << bad.what;
    ASSERT_EQ(last().code, SES_EVENT_LOGON_DONE) << bad.what;
    EXPECT_EQ(last().status, SES_STATUS_LOGON_REJECTED) << bad.what;
    answer(SES_STATUS_LOGON_FAILED);
    model.delayExpired();
  }
}

TEST_F(SesdModel, StartAnswersInEachState) {
  struct Step {
    const char* state;
    ULONG number;
    APIRET rc;
  };
  // Logged off, asking for a logon.
  for (const Step& s : {Step{"logged off", SES_EVENTNUM_LOGOFF, SES_RC_NOTHING_TO_START},
                        Step{"logged off", SES_EVENTNUM_LOGON, SES_RC_NOT_SUPPORTED},
                        Step{"logged off", SES_EVENTNUM_NOTIFY, SES_RC_NOT_SUPPORTED}})
    EXPECT_EQ(model.start(s.number, 7), s.rc) << s.state << " " << s.number;
  attempt(true);
  EXPECT_TRUE(model.loggedOn());
  EXPECT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_OK);
  model.sessionClosed();
  EXPECT_EQ(last().code, SES_EVENT_LOGOFF_STARTING);
  EXPECT_EQ(last().reqPid, 7u);
  EXPECT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_NOTHING_TO_START) << "under way";
  // A shutdown is accepted during a log-off but only remembered: its first event comes after both
  // log-off events are answered, still naming process 8 as its starter. A second shutdown finds
  // the first one waiting and is turned down.
  EXPECT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 8), SES_RC_OK) << "follows the log-off";
  EXPECT_EQ(last().code, SES_EVENT_LOGOFF_STARTING) << "not before the log-off is done";
  EXPECT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 8), SES_RC_NOTHING_TO_START);
  answer();
  answer();
  EXPECT_EQ(last().code, SES_EVENT_SHUTDOWN_STARTING);
  EXPECT_EQ(last().reqPid, 8u);
  answer();
  EXPECT_EQ(last().code, SES_EVENT_SHUTDOWN_DONE);
  // Delivering the done event isn't the end. The system ends only once the daemon has handed that
  // event back.
  EXPECT_FALSE(host.ended);
  answer();
  EXPECT_TRUE(host.ended);
  EXPECT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_NOTHING_TO_START);
  EXPECT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 7), SES_RC_NOTHING_TO_START);
}

TEST_F(SesdModel, ShutdownDuringTheFailureDelayCancelsIt) {
  attempt(false);  // leaves the next request asked for; fail once more and stop in the delay
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  model.checkDone(false);
  answer(SES_STATUS_LOGON_FAILED);
  ASSERT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 9), SES_RC_OK);
  EXPECT_EQ(host.cancels, 1);
  EXPECT_EQ(last().code, SES_EVENT_SHUTDOWN_STARTING);
  const std::size_t count = host.notices.size();
  // Plays a timer that fires although it was cancelled. The model must ignore it, since a logon
  // request now would come in the middle of the shutdown.
  model.delayExpired();
  EXPECT_EQ(host.notices.size(), count) << "no logon request after the shutdown began";
}

TEST_F(SesdModel, CheckResultAfterShutdownIsIgnored) {
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  ASSERT_EQ(model.start(SES_EVENTNUM_SHUTDOWN, 9), SES_RC_OK);
  // The worker's answer can arrive after the shutdown has begun. Even an accepted password must
  // then log nobody on.
  model.checkDone(true);
  EXPECT_FALSE(model.loggedOn());
  EXPECT_EQ(last().code, SES_EVENT_SHUTDOWN_STARTING);
}

TEST_F(SesdModel, DesktopHearsEachStepOfTheLogon) {
  attempt(false);
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  model.checkDone(true);
  answer(SES_STATUS_SERVED);
  model.sessionStarted();
  // The whole trace is compared, so an extra or missing call fails too. The first two entries come
  // from SetUp. The desktop hears of each step before the daemon gets the matching notice, the
  // session is opened only when the accepted result has been returned, and the user is shown only
  // when the session has started.
  EXPECT_EQ(host.trace, (std::vector<std::string>{"desktop logged off", "20000004 from 100/101",
                                                  "desktop checking", "40000004 from 100/101",
                                                  "desktop refused 2", "desktop logged off",
                                                  "20000004 from 100/101", "desktop checking",
                                                  "40000004 from 100/101", "open", "show anna"}));
}

// Another command window is asked of the runner only while the session runs and nothing ends it.
TEST_F(SesdModel, AnotherWindowOnlyWhileTheSessionRuns) {
  // Counts the requests that reached the host. Those made too early are dropped, not saved up:
  // after three of them, one more in the running session gives a count of 1, not 4.
  const auto asked = [&] { return std::count(host.trace.begin(), host.trace.end(), "window"); };
  model.windowWanted();  // logged off
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  model.windowWanted();  // checking
  model.checkDone(true);
  answer(SES_STATUS_SERVED);
  model.windowWanted();  // starting
  EXPECT_EQ(asked(), 0);
  model.sessionStarted();
  model.windowWanted();
  EXPECT_EQ(asked(), 1);
  ASSERT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_OK);
  model.windowWanted();  // ending for the log-off
  model.sessionClosed();
  model.windowWanted();  // the log-off's events under way
  EXPECT_EQ(asked(), 1);
}

// Every way a session ends, from the moment the accepted logon has been reported (the runner
// was told to open the session). The log-off and shutdown events come only once the session is
// closed; a session that ends on its own logs off in the service's name, once.
TEST_F(SesdModel, SessionEndsBeforeItsLogoffOrShutdownEvents) {
  struct Case {
    const char* how;
    std::vector<std::string> steps;
    std::vector<std::string> trace;
  };
  // Steps are keys of the map below, and traces begin after "open". 08000008 and 40000008 are the
  // log-off's starting and done events, 08000010 and 40000010 the shutdown's; "7/0" or "9/0" names
  // a caller, "100/101" the service. In the first case "logoff" gives "end" and then "start 8: 0",
  // and 08000008 follows only after "closed". When a start fails with no log-off asked for,
  // "desktop failed" isn't followed by "desktop logged off", so the failure stays as the desktop's
  // last news.
  const std::vector<Case> cases = {
      {"log-off chosen",
       {"started", "logoff", "closed", "answer", "answer"},
       {"show anna", "end", "start 8: 0", "08000008 from 7/0", "40000008 from 7/0",
        "desktop logged off", "20000004 from 100/101"}},
      {"the shell's own end",
       {"started", "ended", "logoff", "closed", "answer", "answer"},
       {"show anna", "start 8: 8ACD", "08000008 from 100/101", "40000008 from 100/101",
        "desktop logged off", "20000004 from 100/101"}},
      {"the shell ends while a log-off ends the session",
       {"started", "logoff", "ended", "closed", "closed", "answer", "answer"},
       {"show anna", "end", "start 8: 0", "08000008 from 7/0", "40000008 from 7/0",
        "desktop logged off", "20000004 from 100/101"}},
      {"shutdown with the session open",
       {"started", "shutdown", "logoff", "closed", "answer", "answer"},
       {"show anna", "end", "start 16: 0", "start 8: 8ACD", "08000010 from 9/0",
        "40000010 from 9/0", "system ended"}},
      {"log-off while the session starts: ended unseen once started",
       {"logoff", "started", "closed", "answer", "answer"},
       {"end", "start 8: 0", "08000008 from 7/0", "40000008 from 7/0", "desktop logged off",
        "20000004 from 100/101"}},
      {"shutdown while the session starts",
       {"shutdown", "started", "ended", "closed", "answer", "answer"},
       {"end", "start 16: 0", "08000010 from 9/0", "40000010 from 9/0", "system ended"}},
      {"log-off while the session starts, which then fails",
       {"logoff", "failed", "closed", "answer", "answer"},
       {"end", "start 8: 0", "08000008 from 7/0", "40000008 from 7/0", "desktop logged off",
        "20000004 from 100/101"}},
      {"the session could not start",
       {"failed", "started", "closed", "answer", "answer"},
       {"desktop failed", "end", "08000008 from 100/101", "40000008 from 100/101",
        "20000004 from 100/101"}},
      {"killed runner",
       {"started", "closed", "answer", "answer"},
       {"show anna", "08000008 from 100/101", "40000008 from 100/101", "desktop logged off",
        "20000004 from 100/101"}},
      {"runner gone before the session started",
       {"closed", "started", "answer", "answer"},
       {"desktop failed", "08000008 from 100/101", "40000008 from 100/101",
        "20000004 from 100/101"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own host and model, which hide the fixture's, so no state or failure
    // count carries over from the case before.
    RecordingHost host;
    LogonModel model{host, 100, 101};
    model.begin();
    SESEVENT event{};
    auto answerLast = [&](ULONG status) {
      // Starts from an empty record, so the name and password of the logon below aren't sent back
      // with later answers.
      event = SESEVENT{};
      event.Event = host.notices.back().code;
      event.EventStatus = status;
      event.EventData.Logon.CUHandle = host.notices.back().userHandle;
      model.returned(event);
    };
    event.Event = SES_EVENT_LOGON_REQUEST;
    event.EventStatus = SES_STATUS_LOGON_ENTERED;
    event.EventData.Logon.CUHandle = host.notices.back().userHandle;
    event.EventData.Logon.UserNameLen = 4;
    strcpy(event.EventData.Logon.UserName, "anna");
    event.EventData.Logon.UserTokenLen = 2;
    strcpy(event.EventData.Logon.UserToken, "pw");
    model.returned(event);
    model.checkDone(true);
    answerLast(SES_STATUS_SERVED);
    // The point where every case begins: the runner has been told to open the session but has not
    // reported it started. "started", "failed" and "closed" are therefore all possible as the
    // first step.
    ASSERT_EQ(host.trace.back(), "open") << c.how;
    host.trace.clear();
    // A start's answer is traced after what the start itself set off.
    const std::map<std::string, std::function<void()>> steps = {
        {"started", [&] { model.sessionStarted(); }},
        {"failed", [&] { model.sessionStartFailed("no shell"); }},
        {"ended", [&] { model.sessionEndedByItself("exit status 0"); }},
        {"closed", [&] { model.sessionClosed(); }},
        {"answer", [&] { answerLast(SES_STATUS_SERVED); }},
        {"logoff",
         [&] {
           char rc[32];
           snprintf(rc, sizeof rc, "start 8: %lX",
                    static_cast<unsigned long>(model.start(SES_EVENTNUM_LOGOFF, 7)));
           host.trace.emplace_back(rc);
         }},
        {"shutdown",
         [&] {
           char rc[32];
           snprintf(rc, sizeof rc, "start 16: %lX",
                    static_cast<unsigned long>(model.start(SES_EVENTNUM_SHUTDOWN, 9)));
           host.trace.emplace_back(rc);
         }},
    };
    // at() throws for a name that isn't in the map, so a misspelt step fails the test instead of
    // being skipped.
    for (const std::string& step : c.steps) steps.at(step)();
    EXPECT_EQ(host.trace, c.trace) << c.how;
  }
}

TEST_F(SesdModel, LogoffBeforeTheLogonIsReportedOpensNoSession) {
  answer(SES_STATUS_LOGON_ENTERED, "anna", "pw");
  model.checkDone(true);
  ASSERT_EQ(last().code, SES_EVENT_LOGON_DONE);
  // Builds the daemon's answer to the logon result before the log-off starts but holds it back, so
  // that it reaches the model only after the log-off was accepted.
  const SESEVENT reported = [&] {
    SESEVENT e{};
    e.Event = last().code;
    e.EventData.Logon.CUHandle = last().userHandle;
    return e;
  }();
  ASSERT_EQ(model.start(SES_EVENTNUM_LOGOFF, 7), SES_RC_OK);
  EXPECT_EQ(host.ends, 1) << "the runner holding the logon is told to go";
  // This answer would normally open the session. With a log-off already accepted it must not, and
  // the log-off's first event still waits until the runner is reported gone by sessionClosed.
  model.returned(reported);
  EXPECT_EQ(host.opened, 0);
  EXPECT_EQ(last().code, SES_EVENT_LOGON_DONE) << "no log-off event while the runner is there";
  model.sessionClosed();
  EXPECT_EQ(last().code, SES_EVENT_LOGOFF_STARTING);
}

}  // namespace
}  // namespace sesd

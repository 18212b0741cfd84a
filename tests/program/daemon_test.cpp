// The event daemon against a scripted SES service: what it answers to every code it knows and to
// one it does not, the tones it sounds, what it does to the control window, and how it carries on
// when SES fails.
#include <pthread.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/runtime.h"
#include "tests/program/harness.h"

namespace progtest {
namespace {

// Runs the daemon against a scripted SES service that hands out queued events and results, and
// checks the records it sends back, the tones it sounds and whether the control window is shown.
// Scripts are queued before the daemon starts, except where a test needs it already waiting. Each
// returned record then serves as the point of synchronisation: what is checked after it must have
// happened before the hand-back. One parameterised test covers the reaction to single events, and
// the others cover registration, failures, consecutive events, system shutdown and the thread's
// stack. The scripted service gives the daemon the ID 7 unless registration is made to fail.
enum class Window { Hidden, Shown };

// One event with its expected reaction: the status it arrives with, the status it must go back
// with, the exact sequence of tones, and the control window's visibility before and after.
struct ActionCase {
  const char* name;
  ULONG event;
  ULONG deliveredStatus;
  const char* typed;  // keystrokes for the logon dialog, or nullptr when none opens
  ULONG answeredStatus;
  std::vector<dos::Tone> tones;
  Window before;
  Window after;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class DaemonActions : public ProgramTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(DaemonActions, AnswersAndHandsBack) {
  const ActionCase& c = GetParam();
  OwnerFrame owner(c.before == Window::Shown);
  // Set before the daemon starts, so that the frame it shows or hides is the one whose visibility
  // is checked at the end.
  hwndMainFrame = owner.frame();

  const SESEVENT delivered = deliveredEvent(c.event, c.deliveredStatus);
  ses.queueEvent(delivered);
  startDaemon();
  if (c.typed != nullptr) {
    // Typing has to wait for the dialog, since it is the dialog that must receive the keys.
    ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
    typeScript(c.typed);
  }

  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->EventStatus, c.answeredStatus);
  EXPECT_EQ(returned->DaemonID, 7u);
  // Everything but the answer (and the typed logon texts) goes back as it came.
  SESEVENT expected = delivered;
  // The expected record is built from the delivered one, so a field the daemon changes without
  // being meant to shows up in the comparison.
  expected.DaemonID = 7;
  expected.EventStatus = c.answeredStatus;
  if (c.typed != nullptr) {
    // The typed texts and lengths are copied from the answer itself, so this comparison does not
    // judge them. Their content is checked by SecondLogonStartsFromAnEmptyDialogAndRecord.
    std::memcpy(expected.EventData.Logon.UserName, returned->EventData.Logon.UserName, 32);
    std::memcpy(expected.EventData.Logon.UserToken, returned->EventData.Logon.UserToken, 32);
    expected.EventData.Logon.UserNameLen = returned->EventData.Logon.UserNameLen;
    expected.EventData.Logon.UserTokenLen = returned->EventData.Logon.UserTokenLen;
  }
  // Compares the whole structure byte by byte, including fields that have no check of their own.
  EXPECT_EQ(std::memcmp(&expected, &*returned, sizeof(SESEVENT)), 0);

  // Read right after the hand-back, so a tone has to be sounded before the record is returned. The
  // comparison covers number and order, and an empty list demands silence.
  EXPECT_EQ(tones->tones(), c.tones);
  EXPECT_EQ(WinIsWindowVisible(owner.frame()) != FALSE, c.after == Window::Shown);
}

const dos::Tone kReject = kRejectBeep;
const dos::Tone kError = kErrorBeep;

// A logon request is answered with 1 when both fields are filled, and with 2 and the reject tone
// when either is empty. A completed logon shows the window only for status 1; statuses 0 and 2 are
// answered with 0x8AC7 and leave the window as it was, shown or hidden. An unknown code keeps its
// delivered status, 77 staying 77, and sounds the error tone. The bare number 4 is one of the bits
// in the registered event list, yet it is not accepted as a delivered code.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, DaemonActions,
    ::testing::Values(
        ActionCase{"LogonBothFilled",
                   SES_EVENT_LOGON_REQUEST,
                   0,
                   "anna{Tab}geheim{Enter}",
                   1,
                   {},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"LogonNameEmpty",
                   SES_EVENT_LOGON_REQUEST,
                   0,
                   "{Tab}geheim{Enter}",
                   2,
                   {kReject},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"LogonPasswordEmpty",
                   SES_EVENT_LOGON_REQUEST,
                   0,
                   "anna{Tab}{Enter}",
                   2,
                   {kReject},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"LogonBothEmpty",
                   SES_EVENT_LOGON_REQUEST,
                   0,
                   "{Enter}",
                   2,
                   {kReject},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"LoggedOnAccepted",
                   SES_EVENT_LOGON_DONE,
                   1,
                   nullptr,
                   0,
                   {},
                   Window::Hidden,
                   Window::Shown},
        ActionCase{"LoggedOnRefusedKeepsHidden",
                   SES_EVENT_LOGON_DONE,
                   2,
                   nullptr,
                   0x8AC7,
                   {},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"LoggedOnStatusZeroKeepsShown",
                   SES_EVENT_LOGON_DONE,
                   0,
                   nullptr,
                   0x8AC7,
                   {},
                   Window::Shown,
                   Window::Shown},
        ActionCase{"LoggedOffHides",
                   SES_EVENT_LOGOFF_DONE,
                   0,
                   nullptr,
                   0,
                   {},
                   Window::Shown,
                   Window::Hidden},
        ActionCase{"LoggedOffWhileHidden",
                   SES_EVENT_LOGOFF_DONE,
                   0,
                   nullptr,
                   0,
                   {},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"ShutDownHides",
                   SES_EVENT_SHUTDOWN_DONE,
                   0,
                   nullptr,
                   0,
                   {},
                   Window::Shown,
                   Window::Hidden},
        ActionCase{"ShutDownWhileHidden",
                   SES_EVENT_SHUTDOWN_DONE,
                   0,
                   nullptr,
                   0,
                   {},
                   Window::Hidden,
                   Window::Hidden},
        ActionCase{"Notify", SES_EVENT_NOTIFY, 5, nullptr, 0, {}, Window::Shown, Window::Shown},
        ActionCase{"LogOffStarting",
                   SES_EVENT_LOGOFF_STARTING,
                   5,
                   nullptr,
                   0,
                   {},
                   Window::Shown,
                   Window::Shown},
        ActionCase{"ShutdownStarting",
                   SES_EVENT_SHUTDOWN_STARTING,
                   5,
                   nullptr,
                   0,
                   {},
                   Window::Shown,
                   Window::Shown},
        ActionCase{
            "BareEventNumberIsUnknown", 4, 77, nullptr, 77, {kError}, Window::Shown, Window::Shown},
        ActionCase{
            "UnknownCode", 0x40000020, 3, nullptr, 3, {kError}, Window::Hidden, Window::Hidden}),
    [](const auto& info) { return std::string(info.param.name); });

using DaemonCycle = ProgramTest;

TEST_F(DaemonCycle, RegistersForItsFourEventsAndWaitsWithAnEmptyRecord) {
  startDaemon();
  const auto registration = ses.waitForRegistration(kTimeout);
  ASSERT_TRUE(registration.has_value());
  // The list has four bits set: 0x4, 0x8, 0x10 and 0x800000.
  EXPECT_EQ(registration->eventList, 0x0080001Cu);

  const auto wait = ses.waitForWaitRequest(kTimeout);
  ASSERT_TRUE(wait.has_value());
  SESEVENT expected{};
  // The ID in the wait record comes from the registration, so registration has to be finished
  // before the first wait is sent.
  expected.DaemonID = 7;
  EXPECT_EQ(std::memcmp(&expected, &*wait, sizeof(SESEVENT)), 0);
  EXPECT_TRUE(tones->tones().empty());
}

TEST_F(DaemonCycle, FailedRegistrationBeepsAndServesWithIdZero) {
  // Set before the start, because registering is among the first things the daemon does.
  ses.setRegisterResult(SES_RC_NOT_SUPPORTED);
  ses.queueEvent(deliveredEvent(SES_EVENT_NOTIFY));
  startDaemon();

  const auto wait = ses.waitForWaitRequest(kTimeout);
  ASSERT_TRUE(wait.has_value());
  // Without a registration the ID stays zero, and the daemon still goes on to wait, answer and
  // hand back.
  EXPECT_EQ(wait->DaemonID, 0u);
  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->DaemonID, 0u);
  EXPECT_EQ(returned->EventStatus, 0u);
  // Exactly one tone, for the registration; the wait and the hand-back that follow add none.
  EXPECT_EQ(tones->tones(), std::vector<dos::Tone>{kErrorBeep});
}

TEST_F(DaemonCycle, FailedWaitBeepsTwiceAndHandsBackTheEmptyRecord) {
  // Takes the place of an event, so the first wait ends with an error and delivers no record.
  ses.queueWaitResult(SES_RC_TIMEOUT);
  startDaemon();

  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  // The wait wrote nothing, so the record is the zeroed one: code 0 is outside the table.
  SESEVENT expected{};
  expected.DaemonID = 7;
  EXPECT_EQ(std::memcmp(&expected, &*returned, sizeof(SESEVENT)), 0);
  // The first tone is for the failed wait. The second is for code 0, which is treated like any
  // unknown code and goes back with its status unchanged at 0.
  EXPECT_EQ(tones->tones(), (std::vector<dos::Tone>{kErrorBeep, kErrorBeep}));
}

TEST_F(DaemonCycle, HandBackResults) {
  // 0x8AC7 is the service echoing a refused logon: no tone. Anything else is a failure.
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_DONE, 2, 1));
  // Results are used up in order, one for each hand-back: this one answers event 1 and the next
  // one answers event 2. Nothing is queued for event 3.
  ses.queueReturnResult(SES_RC_RETURNED_FAILED);
  ses.queueEvent(deliveredEvent(SES_EVENT_NOTIFY, 0, 2));
  ses.queueReturnResult(SES_RC_NO_EVENT);
  // The third event is there for timing. Once it comes back, the daemon has dealt with the result
  // of the second hand-back, so the tone for that failure is already recorded.
  ses.queueEvent(deliveredEvent(SES_EVENT_NOTIFY, 0, 3));
  startDaemon();

  for (ULONG id = 1; id <= 3; ++id) {
    const auto returned = ses.waitForReturn(kTimeout);
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(returned->EventID, id);
  }
  // The single tone belongs to event 2, as the refused logon of event 1 stays silent.
  EXPECT_EQ(tones->tones(), std::vector<dos::Tone>{kErrorBeep});
}

// The second name and password are shorter than the first, so that text left over from the first
// logon, in the dialog or in the record, would remain visible behind them.
TEST_F(DaemonCycle, SecondLogonStartsFromAnEmptyDialogAndRecord) {
  SESEVENT first = deliveredEvent(SES_EVENT_LOGON_REQUEST, 0, 1);
  SESEVENT second = deliveredEvent(SES_EVENT_LOGON_REQUEST, 0, 2);
  // A mark that only the second event carries, to show that the second answer was built from that
  // event.
  second.ReqPID = 4242;
  ses.queueEvent(first);
  ses.queueEvent(second);
  startDaemon();

  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript("annabella{Tab}geheimnis{Enter}");
  const auto one = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(one.has_value());
  EXPECT_STREQ(one->EventData.Logon.UserName, "annabella");

  // The second wait is sent with a record that holds nothing of the first event.
  ses.waitForWaitRequest(kTimeout);  // the first cycle's wait
  // This request follows the first hand-back, so it shows the record after the daemon has cleared
  // it: all zero but for the ID.
  const auto wait = ses.waitForWaitRequest(kTimeout);
  ASSERT_TRUE(wait.has_value());
  SESEVENT empty{};
  empty.DaemonID = 7;
  EXPECT_EQ(std::memcmp(&empty, &*wait, sizeof(SESEVENT)), 0);

  // The second dialog must open with empty fields, because the script types into it without
  // deleting anything.
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript("bob{Tab}x{Enter}");
  const auto two = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->ReqPID, 4242u);
  EXPECT_EQ(two->EventData.Logon.UserNameLen, 3u);
  EXPECT_EQ(two->EventData.Logon.UserTokenLen, 1u);
  // The initialiser fills the rest of the 32 bytes with zeros, which makes the comparison cover
  // the tail as well.
  const char expectedName[32] = "bob";
  const char expectedToken[32] = "x";
  // A string comparison would stop at the first zero and accept "bob" followed by a zero and
  // "bella", the remains of "annabella". Comparing all 32 bytes does not.
  EXPECT_EQ(std::memcmp(two->EventData.Logon.UserName, expectedName, 32), 0);
  EXPECT_EQ(std::memcmp(two->EventData.Logon.UserToken, expectedToken, 32), 0);
  EXPECT_EQ(two->EventStatus, 1u);
}

TEST_F(DaemonCycle, QueuesRefuseTheShutdownQuit) {
  // The daemon's queue is marked with WinCancelShutdown: a system shutdown posts it no WM_QUIT,
  // so the dialog it shows afterwards keeps running and still takes input.
  startDaemon();
  // Makes sure the daemon is past its start-up and waiting when the shutdown comes. The logon
  // event is queued only afterwards, so the dialog opens after the shutdown.
  ASSERT_TRUE(ses.waitForWaitRequest(kTimeout).has_value());
  pm::shutdownSystem();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript("anna{Tab}geheim{Enter}");
  const auto returned = ses.waitForReturn(kTimeout);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->EventStatus, 1u);
}

TEST_F(DaemonCycle, RunsOnARealThirtyTwoKilobyteStack) {
  // The logon dialog runs on the daemon's own stack; the stack really is 32 KiB (scaled only in
  // sanitizer builds), and a whole logon fits in it.
  struct Probe {
    // Runs as the body of the new thread: it measures the stack, passes the size to the test and
    // then becomes the daemon by calling its handler directly. Measurement and logon therefore
    // happen on the same stack.
    static void run(void* arg) {
      pthread_attr_t attr;
      // Reports the attributes of the running thread, so the size is what the thread really got
      // and not what was asked for. The attribute object has to be destroyed after use.
      pthread_getattr_np(pthread_self(), &attr);
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      // The promise lives in the test's own frame, so it is fulfilled before the handler is
      // entered, and the test waits for the value before it goes on.
      static_cast<std::promise<size_t>*>(arg)->set_value(size);
      SESEventHandler(NULL);
    }
  };
  std::promise<size_t> stack;
  auto size = stack.get_future();
  ses.queueEvent(deliveredEvent(SES_EVENT_LOGON_REQUEST));
  // The result -1 means that no thread was started; going on would then block forever on the
  // future.
  ASSERT_NE(_beginthread(Probe::run, NULL, THREAD_STACK_SIZE, &stack), -1);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's thread start reserves stacks of its own choosing, never smaller.
  EXPECT_GE(size.get(), static_cast<size_t>(THREAD_STACK_SIZE) * VELKORA_STACK_SCALE);
#else
  // Equality also catches a larger stack, on which the logon below would prove nothing about the
  // intended size.
  EXPECT_EQ(size.get(), static_cast<size_t>(THREAD_STACK_SIZE) * VELKORA_STACK_SCALE);
#endif
  ASSERT_TRUE(screenShows("SES-Anmeldedialog"));
  typeScript("anna{Tab}geheim{Enter}");
  // The record coming back shows that the dialog and the whole logon ran through on that stack.
  ASSERT_TRUE(ses.waitForReturn(kTimeout).has_value());
}

}  // namespace
}  // namespace progtest

// The whole PAM conversation of a logon through the real service and its real worker, with the
// test playing the desktop on the channel's other end: what the modules ask reaches the person in
// their own words and in order with what they say, the answers go back, an expired password is
// changed on the way, and every way a prompt can stay unanswered (cancel, the person's time limit,
// the desktop going away) refuses the logon without hanging anything. The stacks are the test's
// own (pam_start_confdir): the machine's pam_unix on a temporary Unix account, and a module of
// ours that prompts and speaks as its arguments say. Needs root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "platform/ses/desktop_channel.h"
#include "platform/util/unique_fd.h"
#include "tests/sesd/sesd_harness.h"
#include "tests/support/processes.h"
#include "tests/support/unix_account.h"

namespace sesd_test {
namespace {

namespace desktop = ses::desktop;
constexpr ULONG kSessionEvents = SES_EVENTNUM_LOGON | SES_EVENTNUM_LOGOFF | SES_EVENTNUM_SHUTDOWN;
constexpr int kDesktopFdInSesd = 9;
constexpr const char* kOld = "Alt-Pass-4711";

// What the person does with the next prompt.
struct Type {
  std::string text;
};
struct Cancel {};
struct Ignore {};        // leaves it open
struct CloseDesktop {};  // the desktop goes away while it is open
using Act = std::variant<Type, Cancel, Ignore, CloseDesktop>;

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: PAM checks a temporary Unix account";
    ASSERT_TRUE(person.ok());
    ASSERT_TRUE(person.setPassword(kOld));
  }

  // sesd with `stack` as its PAM service's file and the desktop channel's other end here.
  void start(const std::string& stack, std::vector<std::string> more = {}) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "pam.d");
    std::ofstream(dir / "pam.d/velkora-conv") << stack;
    for (const char* records : {"utmp", "wtmp"}) std::ofstream(dir / records).flush();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    desktopEnd.reset(ends[0]);
    const util::UniqueFd theirs(ends[1]);
    std::vector<std::string> args = {
        "--pam",       "velkora-conv", "--pam-config-dir",
        dir / "pam.d", "--desktop-fd", std::to_string(kDesktopFdInSesd),
        "--utmp",      dir / "utmp",   "--wtmp",
        dir / "wtmp"};
    args.insert(args.end(), more.begin(), more.end());
    sesd.emplace(dir, args, std::vector<std::string>{}, SESD_BINARY,
                 std::vector<std::pair<int, int>>{{kDesktopFdInSesd, theirs.get()}});
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, kSessionEvents)) << sesd->log();
  }

  SESEVENT next(ULONG code) {
    const auto event = daemon->wait(id, 30s);
    EXPECT_TRUE(event) << "no event 0x" << std::hex << code << "\n" << sesd->log();
    if (!event) return {};
    EXPECT_EQ(event->Event, code) << std::hex << "got 0x" << event->Event << "\n" << sesd->log();
    return *event;
  }

  void answer(const SESEVENT& event) {
    EXPECT_EQ(daemon->returnEvent(event, id, SES_STATUS_SERVED), SES_RC_OK);
  }

  // One logon as the dialog enters it: the person acts on the prompts that reach the desktop, in
  // order, while `transcript` notes each prompt ("hidden: TEXT", "shown: TEXT") and notice
  // ("said: TEXT"). Returns the logon's result once the daemon has it.
  ULONG logon(const std::string& password, std::vector<Act> acts) {
    SESEVENT request = next(SES_EVENT_LOGON_REQUEST);
    fillLogon(request, person.name(), password);
    EXPECT_EQ(daemon->returnEvent(request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    // The daemon waits for the result meanwhile, as the program's does.
    SESEVENT waiting{};
    waiting.DaemonID = id;
    EXPECT_TRUE(daemon->send(ses::wire::encodeWaitRequest(waiting, SES_WAIT_FOREVER)));
    std::size_t acted = 0;
    for (;;) {
      pollfd fds[2] = {{daemon->fd(), POLLIN, 0}, {desktopEnd.get(), POLLIN, 0}};
      const int ready = poll(fds, desktopEnd ? 2 : 1, 60000);
      if (ready <= 0) {
        ADD_FAILURE() << "the logon hangs\n" << sesd->log();
        return 0;
      }
      if (fds[0].revents != 0) break;  // the result is there
      desktop::Message told;
      const auto got = desktop::receive(desktopEnd.get(), told);
      if (got == desktop::Received::Closed) desktopEnd.reset();
      if (got != desktop::Received::Message) continue;
      if (told.kind == desktop::Kind::Notice) transcript.push_back("said: " + told.text);
      if (told.kind != desktop::Kind::Prompt) continue;
      transcript.push_back((told.flag ? "hidden: " : "shown: ") + told.text);
      if (acted >= acts.size()) {
        ADD_FAILURE() << "a prompt more than expected: " << told.text;
        return 0;
      }
      std::visit([&](const auto& act) { actOn(act); }, acts[acted++]);
    }
    EXPECT_EQ(acted, acts.size()) << "prompts the person never saw\n" << sesd->log();
    // What was said before the result is on the channel already.
    for (desktop::Message told;
         desktopEnd && desktop::receive(desktopEnd.get(), told) == desktop::Received::Message;) {
      if (told.kind == desktop::Kind::Notice) transcript.push_back("said: " + told.text);
    }
    const auto reply = daemon->await(ses::wire::Op::Wait);
    EXPECT_TRUE(reply && reply.value.rc == 0) << sesd->log();
    if (!reply || reply.value.rc != 0) return 0;
    const SESEVENT done = reply.value.event;
    EXPECT_EQ(done.Event, SES_EVENT_LOGON_DONE);
    answer(done);
    return done.EventStatus;
  }

  void reply(bool given, const std::string& text) {
    desktop::Message message;
    message.kind = desktop::Kind::PromptAnswer;
    message.flag = given;
    ASSERT_TRUE(message.answer.append(text));
    ASSERT_TRUE(desktop::send(desktopEnd.get(), message));
  }
  void actOn(const Type& type) { reply(true, type.text); }
  void actOn(const Cancel&) { reply(false, {}); }
  void actOn(const Ignore&) {}
  void actOn(const CloseDesktop&) { desktopEnd.reset(); }

  void logOff() {
    Client starter(sesd->socket());
    ASSERT_EQ(starter.start(SES_EVENTNUM_LOGOFF), SES_RC_OK);
    answer(next(SES_EVENT_LOGOFF_STARTING));
    answer(next(SES_EVENT_LOGOFF_DONE));
  }

  std::string shadowHash() const {
    std::ifstream shadow("/etc/shadow");
    for (std::string line; std::getline(shadow, line);) {
      if (line.rfind(person.name() + ":", 0) == 0)
        return line.substr(0, line.find(':', line.find(':') + 1));
    }
    return {};
  }

  // The module of ours, for prompts and words beyond pam_unix's: its password is kOld.
  std::string chatStack(const std::string& chat) const {
    return std::string("auth required ") + TEST_PAM_MODULE + " password=" + kOld +
           " user=" + person.name() + " " + chat +
           "\naccount required pam_permit.so\nsession required pam_permit.so\n";
  }

  testsupport::UnixAccount person{"vkconv"};
  TempDir dir;
  util::UniqueFd desktopEnd;
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
  std::vector<std::string> transcript;
};

constexpr const char* kUnixStack =
    "auth required pam_unix.so\n"
    "account required pam_unix.so\n"
    "password required pam_unix.so yescrypt\n"
    "session required pam_unix.so\n";

// chage -d 0: the password must change before the logon goes on. pam_unix asks (as root too) for
// the current one and the new one twice; a retype that does not match starts a new round, the
// change lands in /etc/shadow, the session opens, and the next logon takes the new password.
TEST_F(Conversation, AnExpiredPasswordIsChangedOnTheWayIn) {
  ASSERT_EQ(testsupport::run({"chage", "-d", "0", person.name()}, {}, true).exitCode, 0);
  start(kUnixStack);
  const std::string before = shadowHash();
  const std::string fresh = "Neu-Pass-0815";
  EXPECT_EQ(logon(kOld, {Type{kOld}, Type{fresh}, Type{"Tippfehler-1"}, Type{kOld}, Type{fresh},
                         Type{fresh}}),
            SES_STATUS_LOGON_ENTERED)
      << sesd->log();
  const std::vector<std::string> round = {
      "hidden: Current password: ", "hidden: New password: ", "hidden: Retype new password: "};
  std::vector<std::string> prompts;
  for (const std::string& line : transcript)
    if (line.rfind("hidden: ", 0) == 0 || line.rfind("shown: ", 0) == 0) prompts.push_back(line);
  std::vector<std::string> twoRounds = round;
  twoRounds.insert(twoRounds.end(), round.begin(), round.end());
  EXPECT_EQ(prompts, twoRounds) << ::testing::PrintToString(transcript);
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "said: Sorry, passwords do not match."),
            transcript.end())
      << ::testing::PrintToString(transcript);
  EXPECT_NE(shadowHash(), before);
  const std::string log = sesd->log();
  for (const std::string& secret : {std::string(kOld), fresh, std::string("Tippfehler-1")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  logOff();
  transcript.clear();
  EXPECT_EQ(logon(kOld, {}), SES_STATUS_LOGON_REJECTED) << sesd->log();
  EXPECT_EQ(logon(fresh, {}), SES_STATUS_LOGON_ENTERED) << sesd->log();
  EXPECT_TRUE(transcript.empty()) << ::testing::PrintToString(transcript);
}

// The worker takes the session's locale, so the modules speak the person's language: German,
// from a locale compiled into the test's folder (LOCPATH), with Linux-PAM's own catalogue.
TEST_F(Conversation, ModulesSpeakTheSessionsLanguage) {
  if (!std::filesystem::exists("/usr/share/locale/de/LC_MESSAGES/Linux-PAM.mo"))
    GTEST_SKIP() << "Linux-PAM has no German catalogue here";
  ASSERT_EQ(
      testsupport::run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"}, {}, true)
          .exitCode,
      0);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) unsetenv(name);
  setenv("LOCPATH", dir.path().c_str(), 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  ASSERT_EQ(testsupport::run({"chage", "-d", "0", person.name()}, {}, true).exitCode, 0);
  start(kUnixStack);
  EXPECT_EQ(logon(kOld, {Cancel{}}), SES_STATUS_LOGON_REJECTED) << sesd->log();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(),
                      "hidden: Geben Sie das aktuelle Passwort ein: "),
            transcript.end())
      << ::testing::PrintToString(transcript);
}

TEST_F(Conversation, ThreeFailedRoundsRefuseAndChangeNothing) {
  ASSERT_EQ(testsupport::run({"chage", "-d", "0", person.name()}, {}, true).exitCode, 0);
  start(kUnixStack);
  const std::string before = shadowHash();
  std::vector<Act> acts;
  for (int round = 0; round < 3; ++round)
    acts.insert(acts.end(), {Type{kOld}, Type{"Neu-Pass-0815"}, Type{"Anders-0816"}});
  EXPECT_EQ(logon(kOld, acts), SES_STATUS_LOGON_REJECTED) << sesd->log();
  EXPECT_EQ(shadowHash(), before);
  EXPECT_NE(sesd->log().find("the expired password was not changed"), std::string::npos)
      << sesd->log();
}

// What the modules say reaches the desktop and the log in order with the prompts; the answers
// reach neither the log nor anything but the module.
TEST_F(Conversation, PromptsAndWordsKeepTheirOrderAndAnswersStayOutOfTheLog) {
  start(
      chatStack("[info=Willkommen zur\xC3\xBC"
                "ck] hidden=Kode-4711 [error=Letzter Versuch] "
                "shown=Dunkelblau info=Fertig"));
  EXPECT_EQ(logon(kOld, {Type{"Kode-4711"}, Type{"Dunkelblau"}}), SES_STATUS_LOGON_ENTERED)
      << sesd->log();
  const std::vector<std::string> expected = {
      "said: Willkommen zur\xC3\xBC"
      "ck",
      "hidden: Einmalcode: ", "said: Letzter Versuch", "shown: Lieblingsfarbe? ", "said: Fertig"};
  EXPECT_EQ(transcript, expected);
  const std::string log = sesd->log();
  std::size_t at = 0;
  for (const char* line :
       {"Willkommen", "Einmalcode", "Letzter Versuch", "Lieblingsfarbe", "Fertig", "logon of '"}) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in order in\n" << log;
  }
  for (const char* secret : {kOld, "Kode-4711", "Dunkelblau"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  logOff();
  transcript.clear();
  EXPECT_EQ(logon(kOld, {Type{"Kode-4711"}, Type{"Hellgr\xC3\xBCn"}}), SES_STATUS_LOGON_REJECTED);
}

// A prompt left unanswered in every way refuses the logon (counted for the failure delay), nothing
// hangs, and the next logon works: cancel, the person's time limit (shortened here), and the
// desktop closing the channel, after which prompts cannot reach anyone and a stack without them
// still logs on.
TEST_F(Conversation, AnUnansweredPromptRefusesAndTheNextLogonWorks) {
  struct Case {
    const char* what;
    Act act;
    const char* logged;
  };
  const Case cases[] = {
      {"cancel", Cancel{}, "cancelled the prompt"},
      {"time limit", Ignore{}, "no answer to the prompt within 1 s"},
      {"desktop gone", CloseDesktop{}, "the desktop went away while a prompt was open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sesd.reset();
    daemon.reset();
    start(chatStack("hidden=Kode-4711"), {"--prompt-timeout", "1"});
    EXPECT_EQ(logon(kOld, {c.act}), SES_STATUS_LOGON_REJECTED) << sesd->log();
    EXPECT_NE(sesd->log().find(c.logged), std::string::npos) << sesd->log();
    EXPECT_TRUE(eventually([&] {
      return sesd->log().find("next logon request in 2 s") != std::string::npos;
    })) << "a refusal that counts for the delay\n"
        << sesd->log();
    if (desktopEnd) {
      EXPECT_EQ(logon(kOld, {Type{"Kode-4711"}}), SES_STATUS_LOGON_ENTERED) << sesd->log();
    } else {
      EXPECT_EQ(logon(kOld, {}), SES_STATUS_LOGON_REJECTED) << "nobody to ask";
      EXPECT_NE(sesd->log().find("no desktop to ask"), std::string::npos) << sesd->log();
    }
  }
  // With the desktop gone, a stack that asks nothing more still logs on.
  sesd.reset();
  daemon.reset();
  start(chatStack(""));
  desktopEnd.reset();
  EXPECT_EQ(logon(kOld, {}), SES_STATUS_LOGON_ENTERED) << sesd->log();
}

// A second factor after the password: pam_oath with a TOTP secret the test writes; the code
// oathtool makes now logs on, another is refused.
TEST_F(Conversation, AOneTimeCodeFromPamOathIsAskedAfterThePassword) {
  const std::string secret = "3132333435363738393031323334353637383930";
  std::ofstream(dir / "users.oath") << "HOTP/T30 " << person.name() << " - " << secret << "\n";
  start(std::string("auth requisite pam_unix.so\nauth required pam_oath.so usersfile=") +
        (dir / "users.oath") +
        " window=20\naccount required pam_unix.so\nsession required pam_permit.so\n");
  const auto code = [&](const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"oathtool", "--totp"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(secret);
    return testsupport::run(argv, {}, true).out;
  };
  // A code outside every window pam_oath would look at: none of those oathtool lists.
  const std::string near = code({"-w", "60"});
  std::string wrong = "918273";
  for (int n = 0; near.find(wrong) != std::string::npos; ++n)
    wrong = std::to_string(100000 + n * 7919);
  EXPECT_EQ(logon(kOld, {Type{wrong}}), SES_STATUS_LOGON_REJECTED) << sesd->log();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.front(), "hidden: One-time password (OATH) for `" + person.name() + "': ");

  std::string now = code({});
  now.erase(now.find_last_not_of("\n") + 1);
  ASSERT_EQ(now.size(), 6u) << now;
  EXPECT_EQ(logon(kOld, {Type{now}}), SES_STATUS_LOGON_ENTERED) << sesd->log();
  for (const std::string& answer : {wrong, now})
    EXPECT_EQ(sesd->log().find(answer), std::string::npos) << answer << " in\n" << sesd->log();
}

// pam_faillock with deny=3 (its tally in the test's folder): the fourth try is locked out, and
// what the module says about it reaches the status line.
TEST_F(Conversation, AFaillockLockoutIsShownToThePerson) {
  const std::string options = " deny=3 unlock_time=600 dir=" + std::string(dir / "tally");
  std::filesystem::create_directories(dir / "tally");
  start("auth required pam_faillock.so preauth" + options +
        "\nauth [success=1 default=bad] pam_unix.so\nauth [default=die] pam_faillock.so authfail" +
        options + "\nauth sufficient pam_faillock.so authsucc" + options +
        "\nauth required pam_deny.so\naccount required pam_faillock.so" + options +
        "\naccount required pam_unix.so\nsession required pam_permit.so\n");
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(logon("Falsch-42", {}), SES_STATUS_LOGON_REJECTED) << sesd->log();
  transcript.clear();
  EXPECT_EQ(logon(kOld, {}), SES_STATUS_LOGON_REJECTED) << "locked, right password or not";
  bool shown = false;
  for (const std::string& line : transcript) shown |= line.find("locked") != std::string::npos;
  EXPECT_TRUE(shown) << ::testing::PrintToString(transcript) << "\n" << sesd->log();
}

}  // namespace
}  // namespace sesd_test

// A person's session end to end, as on a machine's console: velkora-session started as root in a
// terminal (tmux), a temporary Unix account in the account file, the real sesd, its session runner
// and velkora. The logon opens the account's login shell in a command window; what runs there
// shows on the real terminal (colours, characters beyond code page 437); log-off, the shell's own
// exit and a shutdown each end every process of the session, also ones that left its process
// group or ignore SIGHUP; the login records show it. With a PAM stack instead of the account
// file, a module's further prompt is answered in the desktop's SES-Anmeldung dialog. A second
// command window from the window list runs a shell of its own beside the first, and the session
// ends with the last of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_terminal.h"
#include "tests/support/unix_account.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Sitzung-7";
constexpr const char* kUtmp = "/run/utmp";

bool logonDialogShown(const std::string& screen) {
  return screen.find("Benutzername:") != std::string::npos;
}

// The system's utmp, made for the test where this machine has none, and put back as it was.
class SystemUtmp {
 public:
  SystemUtmp() {
    if (fs::exists(kUtmp)) return;
    made_ = true;
    std::ofstream(kUtmp).close();
    chmod(kUtmp, 0664);
  }
  ~SystemUtmp() {
    if (made_) fs::remove(kUtmp);
  }

 private:
  bool made_ = false;
};

class PersonSessionE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the session runs as another Unix account";
    ASSERT_TRUE(person.ok()) << "useradd failed";
    fs::create_directories(home / "run");
    // velkora runs as the desktop user, which must pass through to the runtime folder.
    for (const fs::path& folder : {home, home / "run"})
      fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
    const auto added =
        testsupport::run({SES_ACCOUNT_BINARY, "--file", accounts, "--stdin", "add", person.name()},
                         std::string(kPassword) + "\n");
    ASSERT_EQ(added.exitCode, 0);
    terminal.emplace(
        std::vector<std::string>{"PATH=" + fs::path(VELKORA_SESSION_BINARY).parent_path().string() +
                                     ":" + std::getenv("PATH"),
                                 "HOME=" + home.string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(), "LC_ALL=C.UTF-8",
                                 "TERM=tmux-256color"},
        std::vector<std::string>{"set -s escape-time 0"}, 100, 30);
    // The runtime folder is this test's own, not the system's /run/velkora.
    terminal->type(sessionCommand() + " --runtime-folder " + (home / "run" / "velkora").string() +
                       "; echo \"exit=$?\"",
                   true);
    ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  }

  // The session command and how it checks logons.
  virtual std::string sessionCommand() { return "velkora-session --accounts " + accounts.string(); }

  void TearDown() override {
    terminal.reset();
    for (int i = 0; i < 100 && !person.processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  }

  void logOn() {
    enterLogon();
    waitForSession();
  }

  void enterLogon() {
    terminal->type(person.name());
    terminal->press("Tab");
    terminal->type(kPassword);
    terminal->press("Enter");
  }

  void waitForSession() {
    ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + person.name())) << terminal->screen();
    ASSERT_TRUE(terminal->waitForText("Angemeldet: " + person.name())) << terminal->screen();
  }

  // Runs a command line in the command window's shell and waits for `mark` to show. The mark must
  // be something only the command's output holds, not the typed line.
  void inShell(const std::string& line, const std::string& mark) {
    terminal->type(line, true);
    ASSERT_TRUE(terminal->waitForText(mark)) << terminal->screen();
  }

  // The window list (F12) back to the control window, whose shortcuts then count.
  void toControlWindow() {
    terminal->press("F12");
    ASSERT_TRUE(terminal->waitForText("SES-Steuerung")) << terminal->screen();
    terminal->press("Up");
    terminal->press("Enter");
  }

  bool sessionGone() {
    for (int i = 0; i < 100; ++i) {
      if (person.processes().empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The text on the screen after `before` up to the next `end`; empty if `before` is not shown.
  std::string shownAfter(const std::string& before, char end) {
    const std::string screen = terminal->screen();
    const std::size_t at = screen.find(before);
    if (at == std::string::npos) return {};
    const std::size_t from = at + before.size();
    return screen.substr(from, screen.find(end, from) - from);
  }

  // The lines ("pts/N") of the person's entries in the system's utmp.
  std::vector<std::string> recordedLines() {
    std::vector<std::string> lines;
    std::istringstream who(testsupport::run({"who", kUtmp}).out);
    for (std::string name, line, rest; who >> name >> line && std::getline(who, rest);)
      if (name == person.name()) lines.push_back(line);
    return lines;
  }

  std::string log() {
    std::ifstream in(home / "run" / "velkora" / "sesd.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testsupport::UnixAccount person;
  testsupport::TempDir temp{"velkora-person-e2e"};
  fs::path home = temp.path();
  fs::path accounts = home / "accounts";
  std::optional<testsupport::TmuxTerminal> terminal;
};

TEST_F(PersonSessionE2E, TheShellRunsAsThePersonAndLogOffEndsEverythingItStarted) {
  SystemUtmp utmp;
  const auto wtmpSize = fs::exists("/var/log/wtmp") ? fs::file_size("/var/log/wtmp") : 0;
  EXPECT_NE(terminal->screen().find("Anmeldung erforderlich"), std::string::npos);
  EXPECT_NE(terminal->screen().find("Strg+Esc/F12 Fensterliste"), std::string::npos);
  logOn();

  inShell("echo \"U=$(id -un) H=$HOME Z=$0 T=$(tty)\"",
          "U=" + person.name() + " H=" + person.home() + " Z=-bash T=/dev/pts/");
  inShell("ls /proc/self/fd | tr '\\n' ' '; echo :f''ds", ":fds");
  // The listing's own descriptor is the only one beside the pty's 0, 1 and 2.
  EXPECT_NE(terminal->screen().find("0 1 2 3 :fds"), std::string::npos) << terminal->screen();

  inShell(
      "printf '\\033[38;5;196mROT\\033[0m \\033[1;34mBLAU\\033[0m \\u041f\\u0440\\u0438 "
      "\\u65e5\\u672c ok\\n'",
      "ROT BLAU");
  const std::string coloured = terminal->screenWithAttributes();
  EXPECT_NE(coloured.find("38;5;196mROT"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("BLAU"), std::string::npos);
  EXPECT_NE(terminal->screen().find("\u041f\u0440\u0438 \u65e5\u672c ok"), std::string::npos)
      << terminal->screen();

  // Ways to outlive a session: in the background, in a session of its own, orphaned by a double
  // fork, deaf to SIGHUP.
  inShell(
      "sleep 1001 & setsid sleep 1002 & (sleep 1003 &); "
      "bash -c 'trap \"\" HUP; exec sleep 1004' & echo st''arted",
      "started");
  // The shell and four sleeps.
  for (int i = 0; i < 100 && person.processes().size() < 5; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(person.processes().size(), 5u);

  const auto who = testsupport::run({"who", kUtmp});
  EXPECT_NE(who.out.find(person.name()), std::string::npos) << who.out;

  toControlWindow();
  terminal->press("C-a");
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  EXPECT_TRUE(sessionGone());
  EXPECT_EQ(terminal->screen().find("Befehlszeile"), std::string::npos) << terminal->screen();
  EXPECT_EQ(testsupport::run({"who", kUtmp}).out.find(person.name()), std::string::npos);
  const auto last = testsupport::run({"last", "-f", "/var/log/wtmp"});
  EXPECT_NE(last.out.find(person.name()), std::string::npos) << last.out;
  if (fs::exists("/var/log/wtmp")) fs::resize_file("/var/log/wtmp", wtmpSize);
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(PersonSessionE2E, ExitBringsTheLogonBackAndShutdownEndsAnOpenSession) {
  logOn();
  inShell("exit", "Anmeldung erforderlich");
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  EXPECT_TRUE(sessionGone());

  logOn();
  inShell("setsid sleep 1005 & echo st''arted", "started");
  toControlWindow();
  terminal->press("C-y");
  ASSERT_TRUE(terminal->waitForText("exit=0")) << terminal->screen();
  EXPECT_TRUE(sessionGone());
}

// "Neue Befehlszeile" in the window list opens a second command window with a login shell of its
// own: as the person, on a pty of its own, with a login record of its own. Its end closes only its
// window, and the first shell still answers; the last shell's end logs off and leaves nothing.
TEST_F(PersonSessionE2E, ASecondWindowRunsAShellOfItsOwnAndTheLastShellsEndLogsOff) {
  SystemUtmp utmp;
  const auto wtmpSize = fs::exists("/var/log/wtmp") ? fs::file_size("/var/log/wtmp") : 0;
  logOn();
  inShell("echo ERS''TE=\"$(tty)=\"", "ERSTE=/dev/pts/");
  const std::string first = shownAfter("ERSTE=", '=');
  ASSERT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;

  terminal->press("F12");
  ASSERT_TRUE(terminal->waitForText("Neue Befehlszeile")) << terminal->screen();
  terminal->press("Down");  // from the active window's line to the entry after the windows
  terminal->press("Enter");
  const std::string second = "Befehlszeile 2 - " + person.name();
  ASSERT_TRUE(terminal->waitForText(second)) << terminal->screen();
  inShell("echo ZWEI''TE=\"$(id -un)=$(tty)=\"", "ZWEITE=" + person.name() + "=/dev/pts/");
  const std::string secondTty = shownAfter("ZWEITE=" + person.name() + "=", '=');
  ASSERT_EQ(secondTty.rfind("/dev/pts/", 0), 0u) << secondTty;
  EXPECT_NE(secondTty, first) << terminal->screen();
  // The runner writes a window's record once its shell started, so the shell may answer first.
  const auto recordedOnce = [&](const std::vector<std::string>& ttys) {
    return terminal->waitFor([&](const std::string&) {
      const auto recorded = recordedLines();
      return std::all_of(ttys.begin(), ttys.end(), [&](const std::string& tty) {
        return std::count(recorded.begin(), recorded.end(), tty.substr(5)) == 1;
      });
    });
  };
  EXPECT_TRUE(recordedOnce({first, secondTty})) << testsupport::run({"who", kUtmp}).out;

  terminal->type("exit", true);
  ASSERT_TRUE(terminal->waitFor([&](const std::string& screen) {
    return screen.find(second) == std::string::npos;
  })) << terminal->screen();
  EXPECT_NE(terminal->screen().find("Befehlszeile - " + person.name()), std::string::npos)
      << terminal->screen();
  // The window goes when its pty ends; the runner closes the record when it reaps the shell.
  EXPECT_TRUE(terminal->waitFor([&](const std::string&) {
    return recordedLines() == std::vector<std::string>{first.substr(5)};
  })) << testsupport::run({"who", kUtmp}).out;
  inShell("echo NOCH''MAL=\"$(tty)=\"", "NOCHMAL=" + first + "=");

  terminal->type("exit", true);
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  EXPECT_TRUE(sessionGone());
  EXPECT_EQ(terminal->screen().find("Befehlszeile"), std::string::npos) << terminal->screen();
  EXPECT_TRUE(terminal->waitFor([&](const std::string&) { return recordedLines().empty(); }))
      << testsupport::run({"who", kUtmp}).out;
  if (fs::exists("/var/log/wtmp")) fs::resize_file("/var/log/wtmp", wtmpSize);
}

// The same session with a PAM stack instead of the account file: our test module takes the
// password and then asks for a code. The stack's file is the test's own, seen by the session alone
// as the system's vendor folder (a mount namespace of its own), so PAM and sesd find it where
// they look.
class PamPersonSessionE2E : public PersonSessionE2E {
 protected:
  void SetUp() override {
    if (geteuid() == 0 && testsupport::run({"unshare", "--mount", "true"}, "", true).exitCode != 0)
      GTEST_SKIP() << "no mount namespace here (unshare --mount)";
    PersonSessionE2E::SetUp();
  }

  std::string sessionCommand() override {
    const fs::path stacks = home / "pam.d";
    fs::create_directories(stacks);
    const std::string module = TEST_PAM_MODULE;
    std::ofstream(home / "prompt") << kPrompt;
    std::ofstream(stacks / "velkora-e2e")
        << "auth required " << module << " password=" << kPassword << " prompt=@"
        << (home / "prompt").string() << " hidden=" << kCode << "\naccount required " << module
        << "\nsession required " << module << "\n";
    return "unshare --mount sh -c 'mount --bind " + stacks.string() +
           " /usr/lib/pam.d && exec \"$0\" \"$@\"' velkora-session --pam velkora-e2e";
  }
  static constexpr const char* kCode = "Kode-4711";
  // Umlauts and wide characters: on the terminal as they are, each as wide as the terminal has it.
  static constexpr const char* kPrompt = "Einmalcode f\xC3\xBCr \xE6\x97\xA5\xE6\x9C\xAC: ";
};

// The module's prompt shows in the SES-Anmeldung dialog in its own words, also beyond code page
// 437; the code typed there is masked, logs on, and reaches no log; the shell runs as the person
// with the PAM session's environment.
TEST_F(PamPersonSessionE2E, AFurtherPromptIsAnsweredInTheDialogAndTheShellRunsAsThePerson) {
  enterLogon();
  ASSERT_TRUE(terminal->waitFor([](const std::string& screen) {
    return screen.find("SES-Anmeldung") != std::string::npos &&
           screen.find("Einmalcode f\xC3\xBCr \xE6\x97\xA5\xE6\x9C\xAC:") != std::string::npos;
  })) << terminal->screen();
  terminal->type(kCode);
  const std::string masked(std::string_view(kCode).size(), '*');
  ASSERT_TRUE(terminal->waitForText(masked)) << terminal->screen();
  EXPECT_EQ(terminal->screen().find(kCode), std::string::npos) << terminal->screen();
  terminal->press("Enter");
  waitForSession();
  inShell("echo \"U=$(id -un) P=$VELKORA_TEST_PAM\"", "U=" + person.name() + " P=from-pam");
  for (const char* secret : {kPassword, kCode})
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  toControlWindow();
  terminal->press("C-y");
  ASSERT_TRUE(terminal->waitForText("exit=0")) << terminal->screen();
  EXPECT_TRUE(sessionGone());
}

}  // namespace

// The session command before its session starts: the command line, the terminals it refuses
// (before it touches the terminal or creates anything), and the first-account questions, typed
// on a pseudo-terminal as a person types them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/account_file.h"
#include "tests/support/processes.h"
#include "tests/support/pty.h"
#include "tests/support/read_all.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_account.h"
#include "velkora_session/terminal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

class SessionCommand : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    accounts = home / "accounts";
  }
  // The environment of a person's shell; `term` empty leaves TERM unset.
  std::vector<std::string> environment(const std::string& term) const {
    std::vector<std::string> env = {
        "PATH=" + fs::path(VELKORA_SESSION_BINARY).parent_path().string() + ":/usr/bin:/bin",
        "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "LC_ALL=C.UTF-8"};
    if (!term.empty()) env.push_back("TERM=" + term);
    return env;
  }
  // The command with a runtime folder of this test's own: as root the default is the system's
  // /run/velkora, which a test leaves alone.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {VELKORA_SESSION_BINARY, "--runtime-folder",
                                     (home / "run" / "velkora").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A name the first-account question takes: as root only a Unix account that can log on, so a
  // temporary one; as another user any name.
  std::string firstName() {
    if (geteuid() != 0) return "bob";
    if (!person) person.emplace("vkb");
    EXPECT_TRUE(person->ok()) << "useradd failed";
    return person->name();
  }

  testsupport::TempDir temp{"velkora-session-command"};
  fs::path home = temp.path();
  fs::path accounts;
  std::optional<testsupport::UnixAccount> person;
};

struct Ran {
  int exitCode = -1;
  std::string out, err;
};

// Runs the command without a terminal (standard input /dev/null, output into pipes).
Ran runPlain(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  auto argp = pointers(argv);
  auto envp = pointers(env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ran ran;
  ran.out = testsupport::readAll(out[0]);
  ran.err = testsupport::readAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// velkora-session with a pseudo-terminal as its controlling terminal.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> argv, std::vector<std::string> env)
      : pty_(80, 24), modesAtStart_(localModes()) {
    auto argp = pointers(argv);
    auto envp = pointers(env);
    pid_ = pty_.spawn([&] { execve(argp[0], argp.data(), envp.data()); });
  }
  ~OnTerminal() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  // Reads until `needle` has been shown `times` times in all; false after a generous guard.
  bool waitFor(const std::string& needle, std::size_t times = 1) {
    return waitUntil([&] { return count(shown_, needle) >= times; });
  }
  // Reads what it shows until `done` holds; false after a generous guard.
  bool waitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done()) {
      if (Clock::now() >= end) return false;
      shown_ += pty_.readQuiet(50);
    }
    return true;
  }
  void type(const std::string& keys) { pty_.type(keys); }
  // Waits for the end, reading what it shows meanwhile; its exit code, -1 after a signal or the
  // guard.
  int waitExit() {
    const auto end = Clock::now() + 30s;
    while (running() && Clock::now() < end) shown_ += pty_.readQuiet(50);
    shown_ += pty_.readQuiet(50);
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  pid_t pid() const { return pid_; }
  const std::string& shown() const { return shown_; }
  tcflag_t localModes() const {
    termios modes{};
    tcgetattr(pty_.master(), &modes);
    return modes.c_lflag;
  }
  // The terminal's modes before the command started: read after the start, they could already
  // be the name prompt's, had the command got there first.
  tcflag_t modesAtStart() const { return modesAtStart_; }

 private:
  testsupport::Pty pty_;
  tcflag_t modesAtStart_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string shown_;
};

TEST_F(SessionCommand, CommandLineAnswersAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // the start of standard output
    std::string err;  // contained in standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, "velkora-session 1.0.0\n", ""},
      {{"--help"}, 0, "Usage: velkora-session", ""},
      {{"--accounts"}, 2, "", "--accounts needs a file"},
      {{"--pam"}, 2, "", "--pam needs a service"},
      {{"--accounts", "a", "--pam", "login"}, 2, "", "not both"},
      {{"--bogus"}, 2, "", "unexpected argument --bogus"},
      {{"--shutdown-command"}, 2, "", "--shutdown-command needs a command"},
      {{"--shutdown-command", ""}, 2, "", "--shutdown-command needs a command"},
      {{"--runtime-folder"}, 2, "", "--runtime-folder needs a folder"},
      {{"--scrollback"}, 2, "", "--scrollback needs a number of lines from 0 to 100000"},
      {{"--scrollback", "100001"}, 2, "", "--scrollback needs a number"},
      {{"--scrollback", "-1"}, 2, "", "--scrollback needs a number"},
      {{"--scrollback", "+5"}, 2, "", "--scrollback needs a number"},
      {{"--scrollback", "5x"}, 2, "", "--scrollback needs a number"},
      {{"--scrollback", ""}, 2, "", "--scrollback needs a number"},
      {{"--scrollback", "99999999999999999999"}, 2, "", "--scrollback needs a number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VELKORA_SESSION_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran r = runPlain(argv, environment("xterm"));
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// A terminal that cannot move its cursor would get the desktop as lines of box characters: the
// session refuses it before it starts anything, and writes nothing but the reason. A type that
// terminfo does not know is drawn for as a vt100, so it is let through.
TEST_F(SessionCommand, RefusesATerminalThatCannotShowTheDesktop) {
  struct Case {
    std::string term;
    std::string message;  // empty: accepted, the session goes on to ask for the first account
  };
  const Case cases[] = {
      {"dumb", "the terminal type 'dumb' cannot move its cursor"},
      {"glasstty", "the terminal type 'glasstty' cannot move its cursor"},
      {"lpr", "the terminal type 'lpr' cannot move its cursor"},
      {"", ""},
      {"no-such-terminal", ""},
      {"xterm-256color", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    OnTerminal session(command({"--accounts", accounts}), environment(c.term));
    if (c.message.empty()) {
      EXPECT_TRUE(session.waitFor("User name:")) << session.shown();
      continue;
    }
    EXPECT_EQ(session.waitExit(), 1) << session.shown();
    EXPECT_NE(session.shown().find(c.message), std::string::npos) << session.shown();
    EXPECT_EQ(session.shown().find('\x1b'), std::string::npos) << "terminal untouched";
    EXPECT_EQ(session.shown().find("User name"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "run" / "velkora")) << "nothing started";
  }
}

// An unknown type is only let through while the type velkora falls back to can move the cursor.
TEST(SessionTerminal, UnknownTypeNeedsAFallbackThatCanMoveTheCursor) {
  const char* old = std::getenv("TERM");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TERM", "no-such-terminal", 1);
  EXPECT_EQ(velkora_session::terminalProblem(), std::nullopt);
  for (const char* fallback : {"dumb", "no-such-fallback"}) {
    const auto problem = velkora_session::terminalProblem(fallback);
    ASSERT_TRUE(problem) << fallback;
    EXPECT_NE(problem->find("'no-such-terminal' is unknown here"), std::string::npos) << *problem;
  }
  if (saved) {
    setenv("TERM", saved->c_str(), 1);
  } else {
    unsetenv("TERM");
  }
}

TEST_F(SessionCommand, FirstAccountAsksAgainForWhatWasWrong) {
  const std::string bob = firstName();
  OnTerminal session(command({"--accounts", accounts}), environment("xterm"));
  ASSERT_TRUE(session.waitFor("User name:")) << session.shown();
  // Any number of unusable names, each answered with the reason.
  for (const auto& [typed, reason] :
       {std::pair{"a:b", "contains ':'"}, std::pair{"", "is empty"},
        std::pair{"tab\tname", "control character"},
        std::pair{"abcdefghijklmnopqrstuvwxyz123456", "longer than 31"}}) {
    session.type(std::string(typed) + "\n");
    ASSERT_TRUE(session.waitFor(reason)) << session.shown();
  }
  ASSERT_TRUE(session.waitFor("User name:", 5)) << session.shown();
  session.type(bob + "\n");
  // Passwords that differ or cannot be typed in the logon dialog, more than three times: the
  // password is asked again, the name is kept.
  for (const auto& [first, second] :
       {std::pair{"eins", "zwei"}, std::pair{"drei", "vier"}, std::pair{"f\xC3\xBCnf", "sechs"},
        std::pair{"euro\xE2\x82\xAC", "euro\xE2\x82\xAC"}}) {
    ASSERT_TRUE(
        session.waitFor("Password for " + bob + ":", count(session.shown(), "Password for") + 1))
        << session.shown();
    session.type(std::string(first) + "\n");
    ASSERT_TRUE(session.waitFor("Password again:", count(session.shown(), "again:") + 1))
        << session.shown();
    session.type(std::string(second) + "\n");
  }
  ASSERT_TRUE(session.waitFor("Password for " + bob + ":", 5)) << session.shown();
  session.type("Kennwort-2\n");
  ASSERT_TRUE(session.waitFor("Password again:", 5)) << session.shown();
  session.type("Kennwort-2\n");
  ASSERT_TRUE(session.waitFor("Account '" + bob + "' created")) << session.shown();
  EXPECT_EQ(count(session.shown(), "User name:"), 5u) << session.shown();
  kill(session.pid(), SIGTERM);
  session.waitExit();

  std::string error;
  const auto text = auth::readAccountFile(accounts, error);
  ASSERT_TRUE(text) << error;
  const auto parsed = auth::parseAccounts(*text, error);
  ASSERT_TRUE(parsed && parsed->size() == 1u) << *text;
  EXPECT_EQ(parsed->front().name, bob);
  EXPECT_TRUE(auth::verifyPassword("Kennwort-2", parsed->front().hash));
  EXPECT_EQ(session.shown().find("Kennwort-2"), std::string::npos) << "never echoed";
}

// A console login has nobody at the terminal: an empty account file is an error at once, and
// nothing is asked or started.
TEST_F(SessionCommand, UnattendedRefusesAnEmptyAccountFileInsteadOfAsking) {
  OnTerminal session(command({"--accounts", accounts, "--unattended"}), environment("xterm"));
  EXPECT_EQ(session.waitExit(), 1) << session.shown();
  EXPECT_NE(session.shown().find("no account in " + accounts.string()), std::string::npos)
      << session.shown();
  EXPECT_NE(session.shown().find("--unattended"), std::string::npos) << session.shown();
  EXPECT_EQ(session.shown().find("User name:"), std::string::npos) << session.shown();
  EXPECT_FALSE(fs::exists(home / "run" / "velkora" / "socket"));
}

// Ctrl+C and Ctrl+D end the questions at every prompt, at once, with the terminal's modes back.
TEST_F(SessionCommand, FirstAccountCancelsWithCtrlCOrCtrlDAtEveryPrompt) {
  const std::string nameLine = firstName() + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> typed;  // each after the next prompt
    std::string key;
  };
  const std::vector<std::string> prompts = {"User name:", "Password for", "Password again:"};
  const Case cases[] = {
      {"Ctrl+C at the name", {}, "\x03"},
      {"Ctrl+D at the name", {}, "\x04"},
      {"Ctrl+C in a half-typed name", {}, "bo\x03"},
      {"Ctrl+C at the password", {nameLine}, "\x03"},
      {"Ctrl+D at the password", {nameLine}, "\x04"},
      {"Ctrl+C in a half-typed password", {nameLine}, "gehe\x03"},
      {"Ctrl+C at the second password", {nameLine, "geheim\n"}, "\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnTerminal session(command({"--accounts", accounts}), environment("xterm"));
    const tcflag_t before = session.modesAtStart();
    for (std::size_t i = 0; i <= c.typed.size(); ++i) {
      ASSERT_TRUE(session.waitFor(prompts[i])) << session.shown();
      session.type(i < c.typed.size() ? c.typed[i] : c.key);
    }
    EXPECT_EQ(session.waitExit(), 1) << session.shown();
    EXPECT_NE(session.shown().find("cancelled: no account created"), std::string::npos)
        << session.shown();
    EXPECT_EQ(session.localModes(), before) << "echo and signal keys back as they were";
    EXPECT_FALSE(fs::exists(accounts));
  }
}

// A session that ends while a question is on the screen (killed outright, SIGTERM, the terminal's
// hang-up) leaves the terminal's modes as they were, echo included.
TEST_F(SessionCommand, FirstAccountEndedByASignalLeavesTheModesAsTheyWere) {
  const std::string nameLine = firstName() + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> typed;  // each after the next prompt
    int signal;                      // sent to the session at the last prompt
  };
  const std::vector<std::string> prompts = {"User name:", "Password for", "Password again:"};
  const Case cases[] = {
      {"SIGTERM at the name", {}, SIGTERM},
      {"SIGHUP at the name", {}, SIGHUP},
      {"kill -9 at the password", {nameLine}, SIGKILL},
      {"SIGTERM at the password", {nameLine}, SIGTERM},
      {"SIGHUP at the second password", {nameLine, "geheim\n"}, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnTerminal session(command({"--accounts", accounts}), environment("xterm"));
    const tcflag_t before = session.modesAtStart();
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(session.waitFor(prompts[i])) << session.shown();
      session.type(c.typed[i]);
    }
    ASSERT_TRUE(session.waitFor(prompts[c.typed.size()])) << session.shown();
    kill(session.pid(), c.signal);
    session.waitExit();
    // ses-account, if it was asking, ends on the session's death signal or the hang-up.
    const auto end = Clock::now() + 10s;
    while (session.localModes() != before && Clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session.localModes(), before) << session.shown();
    EXPECT_FALSE(fs::exists(accounts));
  }
}

// As root the first account must be one a logon can open: a name that no logon could ever use is
// refused as it is typed, with the reason, and asked again. --allow-system-accounts lets root and
// system accounts through, here and in the service.
TEST_F(SessionCommand, FirstAccountAsRootIsOneThatCanLogOn) {
  if (geteuid() != 0) GTEST_SKIP() << "as another user every name opens that user's own shell";
  testsupport::UnixAccount person;
  ASSERT_TRUE(person.ok()) << "useradd failed";
  const std::string stranger = "vknone" + std::to_string(getpid());
  struct Case {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> refused;  // typed name, reason shown
    std::string accepted;
  };
  const Case cases[] = {
      {{},
       {{"root", "'root' is root (uid 0)"},
        {stranger, "'" + stranger + "' is no Unix account"},
        {"daemon", "'daemon' is a system account"}},
       person.name()},
      {{"--allow-system-accounts"}, {{stranger, "is no Unix account"}}, "daemon"},
      {{"--allow-system-accounts"}, {}, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    std::vector<std::string> args = {"--accounts", accounts};
    args.insert(args.end(), c.options.begin(), c.options.end());
    OnTerminal session(command(args), environment("xterm"));
    std::size_t asked = 0;
    for (const auto& [typed, reason] : c.refused) {
      ASSERT_TRUE(session.waitFor("User name:", ++asked)) << session.shown();
      session.type(typed + "\n");
      ASSERT_TRUE(session.waitFor(reason)) << session.shown();
    }
    ASSERT_TRUE(session.waitFor("User name:", c.refused.size() + 1)) << session.shown();
    EXPECT_EQ(count(session.shown(), "No logon could use this account"), c.refused.size());
    session.type(c.accepted + "\n");
    ASSERT_TRUE(session.waitFor("Password for " + c.accepted + ":")) << session.shown();
    session.type("\x03");
    EXPECT_EQ(session.waitExit(), 1) << session.shown();
    EXPECT_FALSE(fs::exists(accounts));
  }
}

TEST_F(SessionCommand, AllowSystemAccountsIsPassedOnToTheService) {
  // As root velkora runs as the desktop user, which must pass through to the runtime folder.
  for (const fs::path& folder : {home, home / "run"}) fs::permissions(folder, fs::perms(0711));
  ASSERT_EQ(testsupport::run({fs::path(VELKORA_SESSION_BINARY).parent_path() / "ses-account",
                              "--file", accounts, "--stdin", "add", "anna"},
                             "Geheim-1\n")
                .exitCode,
            0);
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    std::vector<std::string> args = {"--accounts", accounts};
    if (allow) args.push_back("--allow-system-accounts");
    OnTerminal session(command(args), environment("xterm"));
    // Once velkora runs, the session has started; sesd's command line is then complete.
    std::string cmdline;
    ASSERT_TRUE(session.waitUntil([&] {
      bool velkora = false;
      for (pid_t child : testsupport::childrenOf(session.pid())) {
        velkora = velkora || testsupport::commandOf(child) == "velkora";
        if (testsupport::commandOf(child) != "sesd") continue;
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      return velkora && !cmdline.empty();
    })) << session.shown();
    ASSERT_FALSE(cmdline.empty()) << session.shown();
    EXPECT_EQ(cmdline.find(std::string("--allow-system-accounts") + '\0') != std::string::npos,
              allow)
        << cmdline;
    kill(session.pid(), SIGTERM);
    EXPECT_EQ(session.waitExit(), 0) << session.shown();
  }
}

}  // namespace

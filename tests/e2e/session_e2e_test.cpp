// The whole product as a person runs it: velkora-session typed into a shell in a terminal (tmux),
// the real sesd with an account file, the real velkora drawing on the terminal. Logon, log-off,
// a refused password and its delay, shutdown back to the shell; the first-run account question;
// and the ways a session ends early (a process killed, SIGTERM, the terminal closed).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/as_user.h"
#include "tests/support/processes.h"
#include "tests/support/read_all.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_terminal.h"
#include "tests/support/unix_account.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Terminal = testsupport::TmuxTerminal;

bool logonDialogShown(const std::string& screen) {
  return screen.find("Benutzername:") != std::string::npos;
}
// The control window's frame (title "SES-Steuerung", menu "SES") without the logon dialog.
bool controlWindowShown(const std::string& screen) {
  return !logonDialogShown(screen) && screen.find("SES") != std::string::npos &&
         screen.find("Anmeldedialog") == std::string::npos;
}

std::string readFile(const fs::path& path) { return testsupport::readFile(path); }

// The number that follows `key` in `text` (a command line or environment with NUL separators);
// -1 if there is none.
int numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}

class SessionE2E : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // As root, velkora runs as the desktop user, which must pass through to the runtime folder.
    if (geteuid() == 0) {
      for (const fs::path& folder : {home, home / "run"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
    }
    accounts = home / "accounts";
  }
  void TearDown() override {
    terminal.reset();
    // Closing the terminal ends whatever still runs; let it go before its folder does.
    waitUntilGone(10s);
    people.clear();
  }

  bool waitUntilGone(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool any = false;
      for (const auto& pid : {session, sesd, velkora})
        any = any || (pid && testsupport::alive(*pid));
      if (!any) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // A person to log on as. As root the service opens sessions of Unix accounts only, so the name
  // is a temporary one of those; an ordinary user's service opens that user's own shell for any
  // name of its file.
  std::string newPerson(const std::string& stem) {
    if (geteuid() != 0) return stem;
    people.push_back(std::make_unique<testsupport::UnixAccount>("vk" + stem.substr(0, 4)));
    EXPECT_TRUE(people.back()->ok()) << "useradd failed";
    return people.back()->name();
  }

  void addAccount(const std::string& name, const std::string& password) {
    const auto ran = testsupport::run(
        {SES_ACCOUNT_BINARY, "--file", accounts, "--stdin", "add", name}, password + "\n");
    ASSERT_EQ(ran.exitCode, 0) << "ses-account add " << name;
  }

  // A shell in a fresh terminal, with the built programs on PATH and a runtime folder of its own.
  static std::string searchPath() {
    return fs::path(VELKORA_BINARY).parent_path().string() + ":" +
           fs::path(VELKORA_SESSION_BINARY).parent_path().string() + ":" + std::getenv("PATH");
  }

  void openTerminal() { terminal.emplace(environment()); }

  // The runtime folder is this test's own, for root too, whose default is the system's.
  std::string sessionCommand() const {
    return "velkora-session --runtime-folder " + (home / "run" / "velkora").string();
  }

  std::vector<std::string> environment() const {
    return {"PATH=" + searchPath(),
            "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "LC_ALL=C.UTF-8",
            "TERM=screen"};
  }

  // Types the session command; returns once the logon dialog is up.
  void startSession(const std::string& options = "") {
    terminal->type(
        sessionCommand() + " --accounts " + accounts.string() + options + "; echo \"exit=$?\"",
        true);
    ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
    findProcesses();
  }

  void findProcesses() {
    for (pid_t child : testsupport::childrenOf(terminal->shellPid())) {
      if (testsupport::commandOf(child) == "velkora-session") session = child;
    }
    ASSERT_TRUE(session) << "no velkora-session under the shell";
    for (pid_t child : testsupport::childrenOf(*session)) {
      if (testsupport::commandOf(child) == "sesd") sesd = child;
      if (testsupport::commandOf(child) == "velkora") velkora = child;
    }
    ASSERT_TRUE(sesd && velkora) << "sesd and velkora should run under the session";
  }

  void logOn(const std::string& name, const std::string& password) {
    terminal->type(name);
    terminal->press("Tab");
    terminal->type(password);
    terminal->press("Enter");
  }

  // F12 opens the window list with the active command window chosen; the control window is the
  // other entry. The list's title is the second "Fensterliste" on the screen, beside the status
  // line's key hint.
  void switchToControlWindow() {
    auto listOpen = [](const std::string& s) {
      const std::size_t first = s.find("Fensterliste");
      return first != std::string::npos && s.find("Fensterliste", first + 1) != std::string::npos;
    };
    terminal->press("F12");
    ASSERT_TRUE(terminal->waitFor(listOpen)) << terminal->screen();
    terminal->press("Up");
    terminal->press("Enter");
    ASSERT_TRUE(terminal->waitFor([&](const std::string& s) { return !listOpen(s); }))
        << terminal->screen();
  }

  // After the session's end: the shell is back and none of its processes is left.
  void expectSessionGone(const std::string& exitLine) {
    ASSERT_TRUE(terminal->waitForText(exitLine)) << terminal->screen();
    for (const auto& pid : {session, sesd, velkora}) EXPECT_FALSE(testsupport::alive(*pid)) << *pid;
    EXPECT_TRUE(testsupport::childrenOf(terminal->shellPid()).empty());
    EXPECT_FALSE(fs::exists(home / "run" / "velkora" / "socket"));
  }

  std::string log() { return readFile(home / "run" / "velkora" / "sesd.log"); }

  testsupport::TempDir temp{"velkora-session-e2e"};
  fs::path home = temp.path();
  fs::path accounts;
  std::optional<Terminal> terminal;
  std::optional<pid_t> session, sesd, velkora;
  std::vector<std::unique_ptr<testsupport::UnixAccount>> people;  // removed after the terminal
};

TEST_F(SessionE2E, LogOnLogOffRefusedPasswordAndShutdownBackToTheShell) {
  const std::string alice = newPerson("alice");
  addAccount(alice, "Geheim-1");
  openTerminal();
  // The console login powers the machine off this way; here it leaves a mark.
  startSession(" --shutdown-command 'touch " + (home / "shut-down").string() + "'");

  logOn(alice, "Geheim-1");
  ASSERT_TRUE(terminal->waitFor(controlWindowShown)) << terminal->screen();
  ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + alice)) << terminal->screen();

  // The command window is active: Ctrl+A would be its shell's. The control window first.
  switchToControlWindow();
  terminal->press("C-a");
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();

  // A wrong password: the dialog goes, the service waits its delay, the dialog comes back.
  logOn(alice, "falsch");
  ASSERT_TRUE(terminal->waitFor([](const std::string& s) { return !logonDialogShown(s); }));
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  EXPECT_NE(log().find("logon of '" + alice + "': refused"), std::string::npos) << log();
  EXPECT_NE(log().find("next logon request in 2 s"), std::string::npos) << log();
  EXPECT_FALSE(controlWindowShown(terminal->screen()));

  logOn(alice, "Geheim-1");
  ASSERT_TRUE(terminal->waitFor(controlWindowShown)) << terminal->screen();
  ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + alice)) << terminal->screen();

  switchToControlWindow();
  terminal->press("C-y");
  expectSessionGone("exit=0");
  EXPECT_TRUE(fs::exists(home / "shut-down"));
  const std::string screen = terminal->screen();
  EXPECT_NE(screen.find("the system has been shut down"), std::string::npos) << screen;
  // Passwords never reach the log.
  EXPECT_EQ(log().find("Geheim-1"), std::string::npos);
  EXPECT_EQ(log().find("falsch"), std::string::npos);
}

// --scrollback reaches the command window's terminal: it keeps that many lines and no more, as
// the view's mark says when Shift+PgUp scrolls back as far as it goes; 0 keeps none.
TEST_F(SessionE2E, TheScrollbackOptionBoundsTheCommandWindowsLines) {
  const std::string ivan = newPerson("ivan");
  addAccount(ivan, "Geheim-1");
  openTerminal();
  for (const char* lines : {"7", "0"}) {
    SCOPED_TRACE(lines);
    startSession(std::string(" --scrollback ") + lines);
    logOn(ivan, "Geheim-1");
    ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + ivan)) << terminal->screen();
    terminal->type("seq 1000 1100; echo done", true);
    ASSERT_TRUE(terminal->waitForText("done")) << terminal->screen();
    // A page of the window is more than 7 lines: one press goes back as far as there are lines.
    terminal->press("S-PPage");
    if (std::string(lines) == "7") {
      ASSERT_TRUE(terminal->waitForText("[7/7]")) << terminal->screen();
    } else {
      // Nothing to scroll into, so no copy mode: q reaches the shell (in copy mode it would
      // only return to the bottom) and makes the command one it does not know.
      terminal->type("qecho marker", true);
      ASSERT_TRUE(terminal->waitForText("qecho: ")) << terminal->screen();
    }
    kill(*session, SIGTERM);
    expectSessionGone("exit=0");
    terminal->type("clear", true);
    ASSERT_TRUE(terminal->waitFor([](const std::string& s) {
      return s.find("exit=0") == std::string::npos;
    })) << terminal->screen();
  }
}

TEST_F(SessionE2E, AProcessThatDiesEndsTheSessionWithAClearMessage) {
  struct Case {
    const char* victim;
    const char* message;
  };
  for (const Case c :
       {Case{"sesd", "the SES service (sesd) ended unexpectedly (killed by SIGKILL)"},
        Case{"velkora", "velkora ended unexpectedly (killed by SIGKILL)"}}) {
    SCOPED_TRACE(c.victim);
    addAccount(newPerson(c.victim), "Geheim-1");
    openTerminal();
    startSession();
    kill(std::string(c.victim) == "sesd" ? *sesd : *velkora, SIGKILL);
    expectSessionGone("exit=1");
    // The message may wrap at the pane's edge; compare without line breaks.
    std::string screen = terminal->screen();
    std::erase(screen, '\n');
    EXPECT_NE(screen.find(c.message), std::string::npos) << terminal->screen();
    // The terminal is usable again, also after a velkora that could not put it back itself.
    EXPECT_EQ(terminal->format("#{alternate_on} #{cursor_flag}"), "0 1");
    terminal.reset();
  }
}

// Processes running `sleep SECONDS` exactly, found through /proc.
std::vector<pid_t> sleepers(const std::string& seconds) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readFile(entry.path() / "cmdline") == "sleep" + std::string(1, '\0') + seconds + '\0')
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// velkora or sesd dying with a session open takes the session with it: its processes are gone,
// also one that left the session's process group and one that left its session.
TEST_F(SessionE2E, ADyingProcessTakesTheOpenSessionWithIt) {
  for (const char* victim : {"velkora", "sesd"}) {
    SCOPED_TRACE(victim);
    const std::string person = newPerson(victim);
    addAccount(person, "Geheim-1");
    openTerminal();
    startSession();
    logOn(person, "Geheim-1");
    ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + person)) << terminal->screen();
    ASSERT_TRUE(terminal->waitForText("$")) << terminal->screen();
    const std::string seconds = std::to_string(7000 + getpid() % 1000);
    terminal->type("sleep " + seconds + " & setsid sleep " + seconds + " &", true);
    ASSERT_TRUE(terminal->waitFor([&](const std::string&) {
      return sleepers(seconds).size() == 2;
    })) << terminal->screen();
    kill(std::string(victim) == "sesd" ? *sesd : *velkora, SIGKILL);
    expectSessionGone("exit=1");
    EXPECT_TRUE(terminal->waitFor([&](const std::string&) { return sleepers(seconds).empty(); }))
        << "the session's processes outlived it";
    terminal.reset();
  }
}

TEST_F(SessionE2E, FirstRunAsksForAnAccountAndSigtermEndsTheSessionCleanly) {
  openTerminal();
  terminal->type(sessionCommand() + " --accounts " + accounts.string() +
                     " --shutdown-command 'touch " + (home / "shut-down").string() +
                     "'; echo \"exit=$?\"",
                 true);
  const std::string bob = newPerson("bob");
  ASSERT_TRUE(terminal->waitForText("User name:")) << terminal->screen();
  terminal->type(bob, true);
  ASSERT_TRUE(terminal->waitForText("Password for " + bob + ":")) << terminal->screen();
  terminal->type("Kennwort-2", true);
  ASSERT_TRUE(terminal->waitForText("Password again:")) << terminal->screen();
  terminal->type("Kennwort-2", true);
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  findProcesses();
  EXPECT_EQ(readFile(accounts).find("Kennwort-2"), std::string::npos) << "only a hash is stored";

  logOn(bob, "Kennwort-2");
  ASSERT_TRUE(terminal->waitFor(controlWindowShown)) << terminal->screen();

  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
  EXPECT_NE(terminal->screen().find("ended by SIGTERM"), std::string::npos) << terminal->screen();
  EXPECT_FALSE(fs::exists(home / "shut-down")) << "only a clean shutdown runs the command";
}

// A person at the logon dialog of a session started from a shell ends it with F9, which the
// status line names: the session ends as on SIGTERM, sesd included, with exit status 0. The
// console login has no such key: F9 changes nothing there.
TEST_F(SessionE2E, F9AtTheLogonDialogEndsOnlyAPersonalSession) {
  const std::string fay = newPerson("fay");
  addAccount(fay, "Geheim-1");
  openTerminal();
  startSession();
  ASSERT_TRUE(terminal->waitForText("F9 Sitzung beenden")) << terminal->screen();
  terminal->press("F9");
  expectSessionGone("exit=0");
  std::string screen = terminal->screen();
  std::erase(screen, '\n');
  EXPECT_NE(screen.find("ended with F9 at the logon dialog."), std::string::npos)
      << terminal->screen();
  EXPECT_EQ(screen.find("unexpectedly"), std::string::npos) << terminal->screen();
  EXPECT_EQ(terminal->format("#{alternate_on} #{cursor_flag}"), "0 1");

  terminal.reset();
  openTerminal();
  startSession(" --unattended");
  EXPECT_EQ(terminal->screen().find("F9"), std::string::npos) << terminal->screen();
  terminal->press("F9");
  // The dialog still takes the logon that follows.
  logOn(fay, "Geheim-1");
  ASSERT_TRUE(terminal->waitFor(controlWindowShown)) << terminal->screen();
  EXPECT_TRUE(testsupport::alive(*session) && testsupport::alive(*velkora));
  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
}

// A second start in the same runtime folder is refused and changes nothing of the running
// session: its desktop still reaches the service, so log-off and shutdown still work.
TEST_F(SessionE2E, ASecondSessionIsRefusedWhileOneRuns) {
  const std::string dave = newPerson("dave");
  addAccount(dave, "Geheim-1");
  openTerminal();
  startSession();
  logOn(dave, "Geheim-1");
  ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + dave)) << terminal->screen();
  // The same person in a second terminal.
  Terminal second(environment());
  second.type(sessionCommand() + " --accounts " + accounts.string() + "; echo \"exit=$?\"", true);
  ASSERT_TRUE(second.waitForText("exit=1")) << second.screen();
  std::string screen = second.screen();
  std::erase(screen, '\n');
  EXPECT_NE(screen.find("Velkora is already running in this runtime folder (" +
                        (home / "run" / "velkora").string() + ")"),
            std::string::npos)
      << second.screen();
  EXPECT_TRUE(testsupport::alive(*sesd) && testsupport::alive(*velkora));

  switchToControlWindow();
  terminal->press("C-a");
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  logOn(dave, "Geheim-1");
  ASSERT_TRUE(terminal->waitForText("Befehlszeile - " + dave)) << terminal->screen();
  switchToControlWindow();
  terminal->press("C-y");
  expectSessionGone("exit=0");
}

// As root the runtime folder is /run/velkora, whatever the environment says and whatever another
// user made under /tmp first. Here in a mount namespace of the test's own, where /run and /tmp are
// folders of this test.
TEST_F(SessionE2E, RootSessionTakesRunVelkoraWhateverOthersMadeInTmp) {
  if (geteuid() != 0) GTEST_SKIP() << "the console login's folder is root's";
  if (testsupport::run({"unshare", "--mount", "true"}, "", true).exitCode != 0)
    GTEST_SKIP() << "no mount namespace here (unshare --mount)";
  const std::string person = newPerson("hank");
  const fs::path run = home / "root-run", tmp = home / "root-tmp";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string environment;  // for the session command
  };
  const auto byNobody = [](const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0); };
  const Case cases[] = {
      {"XDG_RUNTIME_DIR at a folder of root's, 0700", [] {}, "XDG_RUNTIME_DIR=/tmp/xdg"},
      {"another user's folder of the old name",
       [&] {
         fs::create_directory(tmp / "velkora-0");
         byNobody(tmp / "velkora-0");
       },
       "-u XDG_RUNTIME_DIR"},
      {"another user's link of the old name",
       [&] {
         fs::create_directory(tmp / "elsewhere");
         byNobody(tmp / "elsewhere");
         fs::create_directory_symlink("/tmp/elsewhere", tmp / "velkora-0");
         byNobody(tmp / "velkora-0");
       },
       "-u XDG_RUNTIME_DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(run);
    fs::remove_all(tmp);
    fs::create_directories(run);
    fs::create_directories(tmp);
    fs::permissions(run, fs::perms(0755));
    fs::permissions(tmp, fs::perms(01777));
    fs::create_directory(tmp / "xdg");
    fs::permissions(tmp / "xdg", fs::perms(0700));
    c.prepare();
    struct stat before {};
    lstat((tmp / "velkora-0").c_str(), &before);
    accounts = tmp / "accounts";
    addAccount(person, "Geheim-1");
    openTerminal();
    // The build may itself lie under /tmp (a checkout there): it is carried into the new /run.
    const fs::path build = fs::path(VELKORA_SESSION_BINARY).parent_path().parent_path();
    fs::create_directory(run / "product");
    terminal->type("unshare --mount sh -c 'mount --bind " + build.string() + " " +
                       (run / "product").string() + " && mount --rbind " + run.string() +
                       " /run && mount --bind " + tmp.string() + " /tmp && exec env " +
                       c.environment +
                       " /run/product/bin/velkora-session --accounts /tmp/accounts'; echo "
                       "\"exit=$?\"",
                   true);
    ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
    findProcesses();
    struct stat folder {};
    ASSERT_EQ(stat((run / "velkora").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0710u);
    EXPECT_TRUE(fs::exists(run / "velkora" / "socket"));
    struct stat after {};
    lstat((tmp / "velkora-0").c_str(), &after);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    kill(*session, SIGTERM);
    ASSERT_TRUE(terminal->waitForText("exit=0")) << terminal->screen();
    EXPECT_TRUE(waitUntilGone(30s));
    terminal.reset();
  }
}

// kill -9 or the OOM killer: the session cannot end its children, so they end with it (SIGTERM as
// their parent's death signal); velkora still puts the terminal back, and the next session starts.
TEST_F(SessionE2E, KillingTheSessionOutrightEndsItsChildren) {
  addAccount(newPerson("erin"), "Geheim-1");
  openTerminal();
  startSession();
  kill(*session, SIGKILL);
  // The shell may print its exit line while velkora still shows its desktop (on the alternate
  // screen, where the line then goes), so the processes are what to wait for.
  EXPECT_TRUE(waitUntilGone(30s));
  for (const auto& pid : {sesd, velkora}) EXPECT_FALSE(testsupport::alive(*pid)) << *pid;
  EXPECT_EQ(terminal->format("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_FALSE(fs::exists(home / "run" / "velkora" / "socket"));

  terminal->type("clear", true);
  startSession();
  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
}

// Only what the session means to give reaches sesd and velkora: nothing it inherited itself (here
// two files its shell left open) and none of its own descriptors but the terminal.
TEST_F(SessionE2E, ChildrenGetOnlyTheDescriptorsMeantForThem) {
  addAccount(newPerson("fred"), "Geheim-1");
  openTerminal();
  terminal->type(sessionCommand() + " --accounts " + accounts.string() + " 7<" + accounts.string() +
                     " 8>>" + (home / "stray").string() + "; echo \"exit=$?\"",
                 true);
  ASSERT_TRUE(terminal->waitFor(logonDialogShown)) << terminal->screen();
  findProcesses();
  const auto sessionFds = testsupport::descriptorsOf(*session);
  // velkora cannot be looked into by its own user (it is not dumpable), only by root.
  const bool root = geteuid() == 0;
  std::vector<pid_t> children = {*sesd};
  if (root) children.push_back(*velkora);
  for (const pid_t child : children) {
    SCOPED_TRACE(testsupport::commandOf(child));
    for (const auto& [fd, target] : testsupport::descriptorsOf(child)) {
      EXPECT_EQ(target.find(accounts.string()), std::string::npos) << fd << " -> " << target;
      EXPECT_EQ(target.find("stray"), std::string::npos) << fd << " -> " << target;
      for (const auto& [ours, ourTarget] : sessionFds) {
        // The terminal is shared with sesd (as /dev/null); velkora as the desktop user gets none
        // of it, nor anything else of the session's.
        if (ours <= STDERR_FILENO && child == *sesd) continue;
        EXPECT_FALSE(testsupport::sameOpenFile(child, fd, *session, ours))
            << fd << " -> " << target << " is the session's " << ours << " -> " << ourTarget;
      }
    }
  }
  // The desktop channel: each child has its own end, a packet socket, under the number it is told.
  const int sesdEnd = numberAfter(readFile("/proc/" + std::to_string(*sesd) + "/cmdline"),
                                  std::string("--desktop-fd") + '\0');
  EXPECT_EQ(testsupport::socketTypeOf(*sesd, sesdEnd), SOCK_SEQPACKET);
  if (root) {
    const int velkoraEnd = numberAfter(readFile("/proc/" + std::to_string(*velkora) + "/environ"),
                                       "VELKORA_DESKTOP_FD=");
    EXPECT_EQ(testsupport::socketTypeOf(*velkora, velkoraEnd), SOCK_SEQPACKET);
    EXPECT_FALSE(testsupport::sameOpenFile(*sesd, sesdEnd, *velkora, velkoraEnd))
        << "one end each, not one shared";
    // The terminal's bytes come over a stream socket of velkora's own, its terminal beside it.
    const int link = numberAfter(readFile("/proc/" + std::to_string(*velkora) + "/environ"),
                                 "VELKORA_TERMINAL_FD=");
    EXPECT_EQ(testsupport::socketTypeOf(*velkora, link), SOCK_STREAM);
  } else {
    EXPECT_TRUE(testsupport::descriptorsOf(*velkora).empty());
  }
  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
}

// Started as root, velkora runs as the desktop's system user with its groups and cannot become
// root again; the runtime folder and socket open to that user's group only, and the service
// accepts it (the logon dialog is up). As another user, velkora runs as that same user.
TEST_F(SessionE2E, VelkoraRunsAsTheDesktopUserWhenStartedAsRoot) {
  addAccount(newPerson("gina"), "Geheim-1");
  openTerminal();
  startSession();
  const std::string status = readFile("/proc/" + std::to_string(*velkora) + "/status");
  if (geteuid() != 0) {
    const std::string own = std::to_string(geteuid());
    EXPECT_NE(status.find("Uid:\t" + own + "\t" + own + "\t" + own + "\t" + own + "\n"),
              std::string::npos)
        << status;
  } else {
    const passwd* desktop = getpwnam("velkora");
    ASSERT_NE(desktop, nullptr) << "velkora-session makes the user";
    const std::string uid = std::to_string(desktop->pw_uid);
    const std::string gid = std::to_string(desktop->pw_gid);
    EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"),
              std::string::npos)
        << status;
    const group* audio = getgrnam("audio");
    if (audio != nullptr) {
      const std::size_t groups = status.find("Groups:");
      ASSERT_NE(groups, std::string::npos);
      std::string line = status.substr(groups, status.find('\n', groups) - groups) + " ";
      std::replace(line.begin(), line.end(), '\t', ' ');
      EXPECT_NE(line.find(" " + std::to_string(audio->gr_gid) + " "), std::string::npos) << line;
    }
    struct stat folder {};
    ASSERT_EQ(stat((home / "run" / "velkora").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0710u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, desktop->pw_gid);
    struct stat socket {};
    ASSERT_EQ(stat((home / "run" / "velkora" / "socket").c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(socket.st_gid, desktop->pw_gid);
  }
  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
}

// In a forked child as `uid` (the test's own where that is not root): whether velkora's memory can
// be read through /proc and whether velkora can be traced. Bit 1: memory, bit 2: trace.
int whatTheSameUserReaches(pid_t velkora, uid_t uid, gid_t gid) {
  const auto reach = [velkora] {
    int reached = 0;
    const std::string mem = "/proc/" + std::to_string(velkora) + "/mem";
    const int fd = open(mem.c_str(), O_RDONLY);
    if (fd >= 0) reached |= 1;
    if (ptrace(PTRACE_ATTACH, velkora, nullptr, nullptr) == 0) {
      reached |= 2;
      waitpid(velkora, nullptr, __WALL);
      ptrace(PTRACE_DETACH, velkora, nullptr, nullptr);
    }
    return reached;
  };
  return testsupport::exitStatusAs(uid, gid, reach);
}

// Every desktop of a machine runs as the same user: none may read another's memory (a password
// typed into its dialog) or trace it. And velkora starts with none of the starter's environment
// but the terminal's type, the locale and what the session gives it; a TERMINFO the desktop user
// cannot read stays behind.
TEST_F(SessionE2E, VelkoraCannotBeReadOrTracedByItsOwnUserAndStartsClean) {
  addAccount(newPerson("hank"), "Geheim-1");
  const fs::path privateTerminfo = home / "terminfo";
  fs::create_directories(privateTerminfo);
  fs::permissions(privateTerminfo, fs::perms::owner_all);
  std::vector<std::string> env = environment();
  env.insert(env.end(), {"TERMINFO=" + privateTerminfo.string(), "VELKORA_E2E_STRAY=secret"});
  terminal.emplace(env);
  startSession();
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (geteuid() == 0) {
    const passwd* desktop = getpwnam("velkora");
    ASSERT_NE(desktop, nullptr);
    uid = desktop->pw_uid;
    gid = desktop->pw_gid;
  }
  EXPECT_EQ(whatTheSameUserReaches(*velkora, uid, gid), 0);
  if (geteuid() == 0) {
    // Entries separated by NUL; the names only.
    std::vector<std::string> names;
    std::string entries = readFile("/proc/" + std::to_string(*velkora) + "/environ");
    for (std::size_t at = 0; at < entries.size();) {
      const std::size_t end = entries.find('\0', at);
      const std::string entry = entries.substr(at, end - at);
      names.push_back(entry.substr(0, entry.find('=')));
      at = end == std::string::npos ? entries.size() : end + 1;
    }
    for (const char* kept : {"TERM", "LC_ALL", "SES_SOCKET", "VELKORA_DESKTOP_FD"})
      EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
    for (const char* gone : {"HOME", "PATH", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "TMUX",
                             "VELKORA_E2E_STRAY", "TERMINFO"})
      EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;
  }
  kill(*session, SIGTERM);
  expectSessionGone("exit=0");
}

// The line of `screen` that starts with `key`, without it; empty if there is none.
std::string lineAfter(const std::string& screen, const std::string& key) {
  const std::size_t at = screen.find(key);
  if (at == std::string::npos) return {};
  const std::size_t end = screen.find('\n', at);
  return screen.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

// As root, velkora runs as another user on a terminal of its own, relayed by the session: what
// runs as the desktop user (here a stand-in for velkora that tries) holds no descriptor of the
// starter's terminal, cannot type into the starter's shell, follows the terminal's size, and
// leaves no process behind; the terminal is as it was afterwards.
TEST_F(SessionE2E, TheDesktopUserCannotReachTheStartersTerminalNorOutliveTheSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: velkora runs as another user only then";
  // velkora-session takes velkora from its own folder: a copy of it with the stand-in there.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::copy_file(VELKORA_SESSION_BINARY, bin / "velkora-session");
  const fs::path built = fs::path(VELKORA_BINARY).parent_path();
  fs::create_symlink(built / "sesd", bin / "sesd");
  fs::create_symlink(built / "ses-account", bin / "ses-account");
  fs::create_symlink(DESKTOP_INTRUDER_BINARY, bin / "velkora");
  addAccount(newPerson("ivan"), "Geheim-1");
  openTerminal();
  terminal->type((bin / "velkora-session").string() + " --runtime-folder " +
                     (home / "run" / "velkora").string() + " --accounts " + accounts.string() +
                     "; echo \"exit=$?\"",
                 true);
  ASSERT_TRUE(terminal->waitForText("SLEEPER ")) << terminal->screen();
  const std::string screen = terminal->screen();
  const std::string seconds = lineAfter(screen, "SLEEPER ");
  ASSERT_TRUE(terminal->waitFor([&](const std::string&) { return sleepers(seconds).size() == 1; }))
      << screen;

  const std::string ttys = lineAfter(screen, "TTYS");
  EXPECT_NE(ttys.find("/dev/pts/"), std::string::npos) << screen;
  const std::string starters = terminal->format("#{pane_tty}");
  EXPECT_EQ(ttys.find(starters + " "), std::string::npos) << starters << " in" << ttys;
  EXPECT_FALSE(ttys.ends_with(starters)) << starters << " in" << ttys;

  EXPECT_NE(screen.find("SIZE 80x24"), std::string::npos) << screen;
  terminal->resize(100, 30);
  ASSERT_TRUE(terminal->waitForText("SIZE 100x30")) << terminal->screen();

  for (const pid_t child : testsupport::childrenOf(terminal->shellPid())) kill(child, SIGTERM);
  ASSERT_TRUE(terminal->waitForText("exit=0")) << terminal->screen();
  EXPECT_TRUE(sleepers(seconds).empty()) << "left behind by the desktop user";
  // Anything typed into the shell's terminal would run before this.
  terminal->type(
      "echo done-$((1+1)); stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\?icanon' | sed 's/^/mode:/'",
      true);
  ASSERT_TRUE(terminal->waitForText("done-2")) << terminal->screen();
  ASSERT_TRUE(terminal->waitFor([](const std::string& s) {
    return s.find("mode:icanon") != std::string::npos ||
           s.find("mode:-icanon") != std::string::npos;
  })) << terminal->screen();
  const std::string after = terminal->screen();
  EXPECT_EQ(after.find("42INJECTED"), std::string::npos) << after;
  EXPECT_NE(after.find("mode:icanon"), std::string::npos) << "the terminal stayed raw: " << after;
}

TEST_F(SessionE2E, ClosingTheTerminalEndsEverything) {
  addAccount(newPerson("carol"), "Geheim-1");
  openTerminal();
  startSession();
  terminal->close();
  EXPECT_TRUE(waitUntilGone(30s));
  for (const auto& pid : {session, sesd, velkora}) EXPECT_FALSE(testsupport::alive(*pid)) << *pid;
  EXPECT_FALSE(fs::exists(home / "run" / "velkora" / "socket"));
}

}  // namespace

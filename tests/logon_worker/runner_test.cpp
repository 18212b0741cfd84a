// The session runner, driven directly: the test plays the service on the worker's socket and the
// desktop on the pty's master. Who the session runs as, what its shell gets (identity, home,
// terminal, descriptors, environment), the login records, and that its end leaves no process of
// it behind. Most cases need root (CI runs as root): they make temporary Unix accounts.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "tests/logon_worker/runner_harness.h"
#include "tests/support/pam_wrapper.h"
#include "tests/support/processes.h"
#include "tests/support/read_all.h"

namespace runner_test {
namespace {

namespace w = ses::worker;
using testsupport::readFile;

// True once `done` holds, false after 10 s: a job the shell starts in the background says nothing
// when it runs, so its process is looked for.
bool soon(const std::function<bool()>& done) {
  for (int tries = 0; tries < 500; ++tries) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

std::string touch(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  std::ofstream(path).flush();
  return path;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "makes Unix accounts and changes identity: needs root";
    ASSERT_TRUE(dir.ok());
  }

  // Check, answer, Open, Started: the session's terminal.
  std::optional<Terminal> open(Worker& worker, const std::string& user,
                               const std::string& password) {
    worker.check(user, password);
    const auto answer = worker.answer();
    EXPECT_TRUE(answer && answer->outcome == auth::Outcome::Accepted)
        << (answer ? answer->why : "no answer");
    if (!answer || answer->outcome != auth::Outcome::Accepted) return std::nullopt;
    worker.order(w::Kind::Open);
    auto started = worker.report();
    EXPECT_TRUE(started && started->kind == w::Kind::Started)
        << (started ? started->text : "no report");
    if (!started || started->kind != w::Kind::Started) return std::nullopt;
    return Terminal(std::move(started->pty));
  }

  TempDir dir{"velkora-runner"};
};

TEST_F(Runner, ShellRunsAsTheAccountOnItsOwnTerminalWithLoginRecords) {
  // A supplementary group, so the shell shows whether the account's groups were set.
  testsupport::UnixGroup group;
  ASSERT_TRUE(group.ok());
  UnixAccount account("vkt", {"--groups", group.name()});
  ASSERT_TRUE(account.ok());
  const std::string utmp = touch(dir, "utmp");
  const std::string wtmp = touch(dir, "wtmp");
  // LANG comes from the service; nothing else of its environment does.
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp", utmp,
                 "--wtmp", wtmp},
                {"LANG=de_DE.UTF-8", "VELKORA_LEAK=1"});
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  const std::string tty = terminal->slavePath();
  ASSERT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;

  const std::string environment = "HOME=" + account.home() +
                                  " SHELL=/bin/bash USER=" + account.name() +
                                  " LOGNAME=" + account.name() +
                                  " PATH=/usr/local/bin:/usr/bin:/bin TERM=xterm-256color"
                                  " LANG=de_DE.UTF-8 ";
  struct Case {
    std::string expr;
    std::string value;
  };
  std::string groups = testsupport::run({"id", "-G", account.name()}).out;
  if (!groups.empty()) groups.pop_back();
  ASSERT_EQ(groups, std::to_string(account.gid()) + " " + std::to_string(group.gid()));
  const Case cases[] = {
      {"$(id -un)", account.name()},
      {"$(id -G)", groups},
      {"$(id -u):$(id -g)", std::to_string(account.uid()) + ":" + std::to_string(account.gid())},
      {"$HOME", account.home()},
      {"$(pwd)", account.home()},
      {"$0", "-bash"},
      {"$(tty)", tty},
      {"$TERM", "xterm-256color"},
      {"$USER:$LOGNAME:$SHELL", account.name() + ":" + account.name() + ":/bin/bash"},
      // What the shell was started with, before its profile changed anything.
      {"$(tr '\\0' ' ' </proc/$$/environ)", environment},
      // Set as pam_loginuid sets it: `last` takes a session of another login uid for gone.
      {"$(cat /proc/$$/loginuid)", std::to_string(account.uid())},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal->ask(c.expr), c.value) << c.expr;
  // The shell's own descriptors, seen from outside while it waits at its prompt: the terminal
  // only (bash keeps a copy of it as 255), never the worker's socket or the pty's master.
  const auto shell = terminal->ask("$$");
  ASSERT_TRUE(shell);
  const auto shellFds = testsupport::descriptorsOf(std::stoi(*shell));
  ASSERT_GE(shellFds.size(), 3u);
  for (const auto& [fd, target] : shellFds) EXPECT_EQ(target, tty) << "the shell's " << fd;
  // A foreground command gets what the shell inherited: nothing blocked, nothing ignored.
  terminal->type("grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t\\n' >~/signals\n");
  EXPECT_EQ(terminal->ask("$(cat ~/signals)"), "SigBlk:0000000000000000SigIgn:0000000000000000");

  struct stat st {};
  ASSERT_EQ(stat(tty.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid());
  EXPECT_EQ(st.st_gid, getgrnam("tty")->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  for (const auto& [fd, target] : testsupport::descriptorsOf(worker.pid()))
    EXPECT_EQ(target.find("ptmx"), std::string::npos) << "the runner kept the master as " << fd;

  const std::string line = tty.substr(5);
  const auto who = testsupport::run({"who", utmp});
  EXPECT_NE(who.out.find(account.name()), std::string::npos) << who.out;
  EXPECT_NE(who.out.find(line), std::string::npos) << who.out;
  const auto running = testsupport::run({"last", "-w", "-f", wtmp});
  EXPECT_NE(running.out.find("still logged in"), std::string::npos) << running.out;

  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  ASSERT_EQ(stat(tty.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the terminal goes back to root";
  EXPECT_EQ(testsupport::run({"who", utmp}).out, "") << "the utmp entry is closed";
  const auto last = testsupport::run({"last", "-w", "-f", wtmp});
  EXPECT_NE(last.out.find(account.name()), std::string::npos) << last.out;
  EXPECT_NE(last.out.find(line), std::string::npos) << last.out;
  EXPECT_EQ(last.out.find("still logged in"), std::string::npos) << last.out;
  EXPECT_EQ(last.out.find("gone"), std::string::npos) << last.out;
  EXPECT_TRUE(terminal->waitForEnd()) << "no process of the session holds the terminal";
}

// Whatever the session started, however it hid, is gone once the runner has ended.
TEST_F(Runner, EndLeavesNoProcessOfTheSession) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"});
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  const int base = 200000 + getpid() % 100000 * 10;
  const auto id = [&](int n) { return std::to_string(base + n); };
  // It forks in a loop once hung up; a copy in the home, so the account can surely run it.
  const std::string forker = account.home() + "/forker";
  std::filesystem::copy_file(SESSION_FORKER, forker);
  ASSERT_EQ(chmod(forker.c_str(), 0755), 0);
  struct Start {
    std::string what;
    std::string command;
    int sleeper;  // its sleep's number, which shows that it runs (0: the forker's ready file)
  };
  const Start starts[] = {
      {"background job", "sleep " + id(1) + " &", 1},
      {"own session", "setsid sleep " + id(2) + " &", 2},
      {"double fork", "(sleep " + id(3) + " &)", 3},
      {"ignores SIGHUP", "(trap '' HUP; exec sleep " + id(4) + ") &", 4},
      {"stopped", "sleep " + id(5) + " &", 5},
      {"deaf to SIGHUP and SIGTERM", "(trap '' HUP TERM; exec sleep " + id(6) + ") &", 6},
      {"forks in a loop", forker + " " + forker + ".ready &", 0},
  };
  for (const Start& start : starts) terminal->type(start.command + "\n");
  ASSERT_EQ(terminal->ask("started"), "started");
  for (const Start& start : starts) {
    std::vector<pid_t> running;
    EXPECT_TRUE(soon([&] {
      if (start.sleeper == 0) return std::filesystem::exists(forker + ".ready");
      running = processesRunning({"sleep", id(start.sleeper)});
      return !running.empty();
    })) << start.what
        << "\n"
        << terminal->output();
    if (start.what == "stopped") {
      for (pid_t pid : running) kill(pid, SIGSTOP);
    }
  }

  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed()) << "only notes, then the end; no Ended for a log-off";
  EXPECT_EQ(worker.waitExit(), 0);
  for (const Start& start : starts) {
    const auto left = processesRunning({"sleep", id(start.sleeper)});
    EXPECT_TRUE(left.empty()) << start.what;
    for (pid_t pid : left) kill(pid, SIGKILL);
  }
  EXPECT_EQ(account.processes().size(), 0u) << "the forker's children, say";
  const auto& notes = worker.notes();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
    return note.find("did not end within 2 s of SIGHUP and were killed") != std::string::npos;
  })) << ::testing::PrintToString(notes);
  EXPECT_TRUE(terminal->waitForEnd());
}

// The end hangs the session up first, so a program can save its work (an editor does on SIGHUP),
// and a session whose processes all end then needs no SIGKILL.
TEST_F(Runner, EndHangsUpTheSessionBeforeItKillsIt) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"});
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  // One a job of the shell, one in a session of its own, which the shell's own hang-up of its
  // jobs does not reach.
  const int base = 400000 + getpid() % 100000 * 10;
  const std::pair<std::string, std::string> savers[] = {{"job", ""}, {"own-session", "setsid "}};
  for (std::size_t i = 0; i < std::size(savers); ++i) {
    const auto& [mark, prefix] = savers[i];
    terminal->type(prefix + "bash -c \"trap 'echo saved >~/" + mark + "; exit 0' HUP; sleep " +
                   std::to_string(base + i) + " & wait\" &\n");
    ASSERT_TRUE(soon([&] {
      return !processesRunning({"sleep", std::to_string(base + i)}).empty();
    })) << mark
        << "\n"
        << terminal->output();
  }

  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  for (const auto& [mark, prefix] : savers)
    EXPECT_EQ(readFile(account.home() + "/" + mark), "saved\n") << mark;
  for (const std::string& note : worker.notes())
    EXPECT_EQ(note.find("were killed"), std::string::npos) << note;
  EXPECT_EQ(account.processes().size(), 0u);
  EXPECT_TRUE(terminal->waitForEnd());
}

// An identity change that leaves root within reach (here setuid made into seteuid by a preloaded
// shim) is caught before the shell runs.
TEST_F(Runner, ShellDoesNotStartWhereRootCouldBeRegained) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker(
      {"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp", dir / "none",
       "--wtmp", dir / "none"},
      {std::string("LD_PRELOAD=") + SETUID_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"});
  worker.check(account.name(), "geheim");
  const auto answer = worker.answer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->outcome, auth::Outcome::Accepted) << answer->why;
  worker.order(w::Kind::Open);
  const auto failed = worker.report();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, w::Kind::StartFailed);
  EXPECT_NE(failed->text.find("setuid(0) still worked"), std::string::npos) << failed->text;
  if (failed->kind == w::Kind::Started) worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), failed->kind == w::Kind::Started ? 0 : 4);
  EXPECT_EQ(account.processes().size(), 0u);
}

TEST_F(Runner, ShellsOwnEndIsReportedOnceAndEndsTheSession) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"});
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  terminal->type("exit 3\n");
  const auto ended = worker.report();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, w::Kind::Ended);
  EXPECT_EQ(ended->text, "the shell ended with status 3");
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  // A missing utmp and wtmp are each said once.
  ASSERT_EQ(worker.notes().size(), 2u) << ::testing::PrintToString(worker.notes());
  EXPECT_NE(worker.notes()[0].find("no utmp file"), std::string::npos);
  EXPECT_NE(worker.notes()[1].find("no wtmp file"), std::string::npos);
}

// An End that comes before Open, or while the session starts, is honoured once it can be.
TEST_F(Runner, EndBeforeOrRightAfterOpen) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  const std::string accounts = writeAccountFile(dir, {{account.name(), "geheim"}});
  {
    Worker worker({"--accounts", accounts});
    worker.check(account.name(), "geheim");
    ASSERT_TRUE(worker.answer());
    worker.order(w::Kind::End);
    EXPECT_TRUE(worker.closed());
    EXPECT_EQ(worker.waitExit(), 0);
  }
  Worker worker({"--accounts", accounts, "--utmp", dir / "none", "--wtmp", dir / "none"});
  worker.check(account.name(), "geheim");
  ASSERT_TRUE(worker.answer());
  worker.order(w::Kind::Open);
  worker.order(w::Kind::End);
  const auto started = worker.report();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, w::Kind::Started);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
}

// Another command window: a login shell of its own on a pty of its own, as the same account with
// the same environment and login records of its own. A window's shell that ends takes only its
// own jobs with it; the session ends with the last one, whichever that is.
TEST_F(Runner, MoreWindowsRunShellsOfTheirOwnAndTheLastOnesEndEndsTheSession) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  const std::string utmp = touch(dir, "utmp");
  const std::string wtmp = touch(dir, "wtmp");
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp", utmp,
                 "--wtmp", wtmp},
                {"LANG=de_DE.UTF-8"});
  auto first = open(worker, account.name(), "geheim");
  ASSERT_TRUE(first);
  const auto more = [&]() -> std::optional<Terminal> {
    worker.order(w::Kind::More);
    auto started = worker.report();
    EXPECT_TRUE(started && started->kind == w::Kind::MoreStarted)
        << (started ? started->text : "no report");
    if (!started || started->kind != w::Kind::MoreStarted) return std::nullopt;
    Terminal terminal(std::move(started->pty));
    EXPECT_EQ("/dev/" + started->text, terminal.slavePath()) << "the line of its login records";
    return terminal;
  };
  auto second = more();
  ASSERT_TRUE(second);
  const std::string tty = second->slavePath();
  ASSERT_NE(tty, first->slavePath());
  const std::string same[] = {
      "$(id -un)", "$(id -u):$(id -g):$(id -G)",        "$0",
      "$(pwd)",    "$(tr '\\0' ' ' </proc/$$/environ)", "$(cat /proc/$$/loginuid)"};
  for (const std::string& expr : same) EXPECT_EQ(second->ask(expr), first->ask(expr)) << expr;
  EXPECT_EQ(second->ask("$(id -un)"), account.name());
  EXPECT_EQ(second->ask("$(tty)"), tty);
  struct stat st {};
  ASSERT_EQ(stat(tty.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid());
  EXPECT_EQ(st.st_gid, getgrnam("tty")->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  const auto who = testsupport::run({"who", utmp}).out;
  EXPECT_NE(who.find(first->slavePath().substr(5)), std::string::npos) << who;
  EXPECT_NE(who.find(tty.substr(5)), std::string::npos) << who;

  // Its jobs go with it, also one in a session of its own it started; the first window's stay.
  const int base = 500000 + getpid() % 100000 * 10;
  const std::vector<std::string> own = {"sleep", std::to_string(base)};
  const std::vector<std::string> firsts = {"sleep", std::to_string(base + 1)};
  first->type("sleep " + firsts[1] + " &\n");
  second->type("sleep " + own[1] + " &\n");
  ASSERT_TRUE(soon([&] { return !processesRunning(own).empty(); }));
  ASSERT_TRUE(soon([&] { return !processesRunning(firsts).empty(); }));
  second->type("exit\n");
  const auto ended = worker.report();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, w::Kind::WindowEnded) << ended->text;
  EXPECT_EQ(ended->text, tty.substr(5));
  EXPECT_TRUE(soon([&] { return processesRunning(own).empty(); }));
  EXPECT_FALSE(processesRunning(firsts).empty());
  EXPECT_EQ(first->ask("$(id -un)"), account.name()) << "the first window's shell still answers";
  EXPECT_EQ(testsupport::run({"who", utmp}).out.find(tty.substr(5)), std::string::npos)
      << "its utmp entry is closed";
  ASSERT_EQ(stat(tty.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "its terminal goes back to root";
  EXPECT_TRUE(second->waitForEnd());

  // The first window ends before the last: the session goes on in the last.
  auto third = more();
  ASSERT_TRUE(third);
  first->type("exit\n");
  const auto firstEnded = worker.report();
  ASSERT_TRUE(firstEnded);
  EXPECT_EQ(firstEnded->kind, w::Kind::WindowEnded);
  EXPECT_EQ(third->ask("$(id -un)"), account.name());
  third->type("exit 5\n");
  const auto last = worker.report();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, w::Kind::Ended);
  EXPECT_EQ(last->text, "the shell ended with status 5");
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  EXPECT_EQ(testsupport::run({"who", utmp}).out, "");
  const auto wtmpLines = testsupport::run({"last", "-w", "-f", wtmp}).out;
  EXPECT_EQ(wtmpLines.find("still logged in"), std::string::npos) << wtmpLines;
  EXPECT_TRUE(processesRunning(firsts).empty());
  EXPECT_EQ(account.processes().size(), 0u);
  for (pid_t pid : processesRunning(firsts)) kill(pid, SIGKILL);
}

// The runner counts the windows, whatever the desktop asks for; a window that cannot be made
// (here: the runner out of descriptors, so no pty) is refused and the session goes on as it was.
TEST_F(Runner, WindowsBeyondTheLimitOrWithoutAPtyAreRefusedAndTheSessionGoesOn) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"});
  auto first = open(worker, account.name(), "geheim");
  ASSERT_TRUE(first);

  const auto fds = testsupport::descriptorsOf(worker.pid());
  int lowestFree = 0;
  while (
      std::any_of(fds.begin(), fds.end(), [&](const auto& fd) { return fd.first == lowestFree; }))
    ++lowestFree;
  rlimit was{};
  ASSERT_EQ(prlimit(worker.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  const rlimit none{static_cast<rlim_t>(lowestFree), was.rlim_max};
  ASSERT_EQ(prlimit(worker.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  worker.order(w::Kind::More);
  const auto failed = worker.report();
  ASSERT_EQ(prlimit(worker.pid(), RLIMIT_NOFILE, &was, nullptr), 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, w::Kind::MoreFailed);
  // Out of descriptors at the pty or at its terminal, whichever came first.
  EXPECT_NE(failed->text.find(std::strerror(EMFILE)), std::string::npos) << failed->text;
  EXPECT_EQ(first->ask("$(id -un)"), account.name());

  std::vector<Terminal> windows;
  for (std::uint32_t i = 1; i < w::kMaxWindows; ++i) {
    worker.order(w::Kind::More);
    auto started = worker.report();
    ASSERT_TRUE(started && started->kind == w::Kind::MoreStarted) << i;
    windows.emplace_back(std::move(started->pty));
  }
  worker.order(w::Kind::More);
  const auto refused = worker.report();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, w::Kind::MoreRefused);
  EXPECT_NE(refused->text.find("8 command windows"), std::string::npos) << refused->text;
  for (Terminal& window : windows) EXPECT_EQ(window.ask("$(id -un)"), account.name());

  // A window that ends makes room for another.
  windows.back().type("exit\n");
  const auto ended = worker.report();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, w::Kind::WindowEnded);
  worker.order(w::Kind::More);
  auto again = worker.report();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, w::Kind::MoreStarted);

  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  EXPECT_EQ(account.processes().size(), 0u);
  EXPECT_TRUE(first->waitForEnd());
  for (Terminal& window : windows) EXPECT_TRUE(window.waitForEnd());
}

TEST_F(Runner, SigtermEndsTheSession) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"});
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  ASSERT_EQ(terminal->ask("$(id -un)"), account.name());
  kill(worker.pid(), SIGTERM);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  EXPECT_TRUE(terminal->waitForEnd());
}

// The runner follows the service: when the service dies, the session ends as at a log-off.
TEST_F(Runner, ServicesDeathEndsTheSession) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << "the orphaned runner comes here";
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp",
                 dir / "none", "--wtmp", dir / "none"},
                {}, std::nullopt, true);
  auto terminal = open(worker, account.name(), "geheim");
  ASSERT_TRUE(terminal);
  const std::vector<std::string> sleeper = {"sleep", std::to_string(300000 + getpid() % 100000)};
  terminal->type(sleeper[0] + " " + sleeper[1] + " &\n");
  ASSERT_EQ(terminal->ask("$(pgrep -x sleep >/dev/null && echo running)"), "running");
  ASSERT_EQ(kill(worker.service(), SIGKILL), 0);
  ASSERT_EQ(waitpid(worker.service(), nullptr, 0), worker.service());
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  EXPECT_TRUE(processesRunning(sleeper).empty());
  for (pid_t pid : processesRunning(sleeper)) kill(pid, SIGKILL);
}

// Everything that can refuse a logon does so before the answer, with its reason.
TEST_F(Runner, WhoCheckRefusesBeforeAccepting) {
  UnixAccount person;
  UnixAccount system("vkt", {"--system"});
  UnixAccount noShell("vkt", {"--shell", "/nonexistent/shell"});
  ASSERT_TRUE(person.ok() && system.ok() && noShell.ok());
  const std::string notExecutable = dir / "shell";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  UnixAccount plainFile("vkt", {"--shell", notExecutable});
  ASSERT_TRUE(plainFile.ok());
  const std::string nologin = touch(dir, "nologin");
  const std::string accounts = writeAccountFile(dir, {{"root", "pw"},
                                                      {person.name(), "pw"},
                                                      {system.name(), "pw"},
                                                      {noShell.name(), "pw"},
                                                      {plainFile.name(), "pw"},
                                                      {"vktnosuchunixname", "pw"}});

  struct Case {
    std::string user;
    std::vector<std::string> extraArgs;
    std::vector<std::string> env;
    auth::Outcome outcome;
    std::string why;
  };
  const Case cases[] = {
      {person.name(), {}, {}, auth::Outcome::Accepted, ""},
      {"root", {}, {}, auth::Outcome::Refused, "is root (uid 0)"},
      {"root", {"--allow-system-accounts"}, {}, auth::Outcome::Accepted, ""},
      {system.name(), {}, {}, auth::Outcome::Refused, "is a system account"},
      {system.name(), {"--allow-system-accounts"}, {}, auth::Outcome::Accepted, ""},
      {noShell.name(), {}, {}, auth::Outcome::Refused, "/nonexistent/shell"},
      {plainFile.name(), {}, {}, auth::Outcome::Refused, "not an executable file"},
      {"vktnosuchunixname", {}, {}, auth::Outcome::Refused, "is no Unix account"},
      {person.name(),
       {},
       {"VELKORA_NOLOGIN_FILE=" + nologin},
       auth::Outcome::Refused,
       "only root may log on"},
      {"root",
       {"--allow-system-accounts"},
       {"VELKORA_NOLOGIN_FILE=" + nologin},
       auth::Outcome::Accepted,
       ""},
      {person.name() + "x", {}, {}, auth::Outcome::Refused, ""},  // not in the file at all
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--accounts", accounts};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Worker worker(args, c.env);
    worker.check(c.user, "pw");
    const auto answer = worker.answer();
    const std::string what = c.user + " " + ::testing::PrintToString(c.extraArgs);
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->outcome, c.outcome) << what << ": " << answer->why;
    EXPECT_NE(answer->why.find(c.why), std::string::npos) << what << ": " << answer->why;
    if (c.outcome == auth::Outcome::Accepted) worker.order(w::Kind::End);
    EXPECT_TRUE(worker.closed()) << what;
    EXPECT_EQ(worker.waitExit(), 0) << what;
  }
}

// A shell that passes the check but cannot be executed: StartFailed with the reason, and the
// runner cleans up and exits.
TEST_F(Runner, ShellThatCannotRunIsAStartFailure) {
  const std::string badShell = dir / "badshell";
  std::ofstream(badShell) << "not a program\n";
  ASSERT_EQ(chmod(badShell.c_str(), 0755), 0);
  UnixAccount account("vkt", {"--shell", badShell});
  ASSERT_TRUE(account.ok());
  const std::string utmp = touch(dir, "utmp");
  Worker worker({"--accounts", writeAccountFile(dir, {{account.name(), "geheim"}}), "--utmp", utmp,
                 "--wtmp", touch(dir, "wtmp")});
  worker.check(account.name(), "geheim");
  const auto answer = worker.answer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->outcome, auth::Outcome::Accepted) << answer->why;
  worker.order(w::Kind::Open);
  const auto failed = worker.report();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, w::Kind::StartFailed);
  EXPECT_NE(failed->text.find("Exec format error"), std::string::npos) << failed->text;
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 4);
  EXPECT_EQ(readFile(utmp), "") << "no login record for a session that never ran";
}

// A service that is not root: every account opens the service user's own shell, unchanged.
TEST_F(Runner, PersonalSessionKeepsTheServiceUser) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  const std::string utmp = touch(dir, "utmp");
  ASSERT_EQ(chmod(utmp.c_str(), 0666), 0);
  Worker worker({"--accounts", writeAccountFile(dir, {{"anna", "geheim"}}), "--utmp", utmp}, {},
                std::make_pair(account.uid(), account.gid()));
  auto terminal = open(worker, "anna", "geheim");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->ask("$(id -un)"), account.name());
  EXPECT_EQ(terminal->ask("$HOME"), account.home());
  EXPECT_EQ(terminal->ask("$0"), "-bash");
  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  EXPECT_EQ(readFile(utmp), "") << "no login records without root";
}

class RunnerPam : public Runner {
 protected:
  // A PAM service "velkora-test" of our test module; `accountArgs` go to its account line.
  std::vector<std::string> pamService(const std::string& unixUser,
                                      const std::string& accountArgs = "",
                                      const std::string& authArgs = "") {
    EXPECT_EQ(mkdir((dir / "pam.d").c_str(), 0755), 0);
    const std::string module = std::string(TEST_PAM_MODULE) + " journal=" + journal;
    std::ofstream(dir / "pam.d/velkora-test")
        << "auth required " << module << " password=geheim user=" << unixUser << " " << authArgs
        << "\n"
        << "account required " << module << " " << accountArgs << "\n"
        << "session required " << module << "\n";
    return testsupport::pamWrapperEnvironment(dir / "pam.d");
  }
  std::string journal = dir / "journal";
};

// PAM maps the logon name "Gast" to the temporary Unix account; the session's calls come in
// login's order on the handle that authenticated, and the PAM environment reaches the shell.
TEST_F(RunnerPam, SessionCallsInOrderAndTheirEnvironmentReachTheShell) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  // A group the credentials add, as pam_group would: the shell keeps it.
  const gid_t added = getgrnam("tty")->gr_gid;
  Worker worker({"--pam", "velkora-test", "--utmp", dir / "none", "--wtmp", dir / "none"},
                pamService(account.name(), "", "group=" + std::to_string(added)));
  auto terminal = open(worker, "Gast", "geheim");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->ask("$(id -un)"), account.name());
  EXPECT_EQ(terminal->ask("$(id -G | tr ' ' '\\n' | grep -cx " + std::to_string(added) + ")"), "1");
  EXPECT_EQ(terminal->ask("$VELKORA_TEST_PAM"), "from-pam");
  EXPECT_EQ(terminal->ask("${LD_PRELOAD:-none}"), "none") << "the worker's environment stays";
  // What the session's modules said opens the terminal, as login(1) shows it, before anything
  // typed.
  const std::string& shown = terminal->output();
  EXPECT_EQ(shown.find("hello from pam\r\n"), 0u) << shown;
  worker.order(w::Kind::End);
  EXPECT_TRUE(worker.closed());
  EXPECT_EQ(worker.waitExit(), 0);
  const std::string line = terminal->slavePath().substr(5);
  EXPECT_EQ(readFile(journal),
            "authenticate\nacct_mgmt\nsetcred establish\nopen_session tty=" + line +
                "\nclose_session tty=" + line + "\nsetcred delete tty=" + line + "\n");
  const auto& notes = worker.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "hello from pam"), notes.end())
      << ::testing::PrintToString(notes);
}

// An account PAM does not let in now is refused before the answer, and no session call is made;
// so is one whose password must change where the stack cannot change it (it has no password
// modules).
TEST_F(RunnerPam, AccountManagementRefusalsComeBeforeAccepting) {
  UnixAccount account;
  ASSERT_TRUE(account.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"expired", "the account has expired"},
      {"newtok", "the expired password was not changed"},
  };
  for (const auto& [option, why] : cases) {
    std::filesystem::remove_all(dir / "pam.d");
    std::filesystem::remove(journal);
    Worker worker({"--pam", "velkora-test"}, pamService(account.name(), option));
    worker.check("Gast", "geheim");
    const auto answer = worker.answer();
    ASSERT_TRUE(answer) << option;
    EXPECT_EQ(answer->outcome, auth::Outcome::Refused) << option;
    EXPECT_EQ(answer->why.substr(0, std::string_view(why).size()), why);
    EXPECT_TRUE(worker.closed()) << option;
    EXPECT_EQ(worker.waitExit(), 0) << option;
    EXPECT_EQ(readFile(journal), "authenticate\nacct_mgmt\n") << option;
  }
}

// Accounts the machine has disabled or that are never a person's are refused before the answer,
// with the reason. Locked and expired through the account file: its passwords are not the Unix
// ones, so the worker reads the lock and expiry itself (with PAM the machine's stack does, see
// tests/sesd/system_pam_test.cpp); nobody and a uid above UID_MAX in both modes.
TEST_F(RunnerPam, AccountsTheMachineDisabledAreRefused) {
  UnixAccount locked;
  UnixAccount expired;
  std::random_device random;
  UnixAccount aboveMax("vkt", {"--uid", std::to_string(61000 + random() % 4000)});
  ASSERT_TRUE(locked.ok() && expired.ok() && aboveMax.ok());
  // A Unix password, locked; the others have none, as accounts of the account file often do.
  ASSERT_TRUE(locked.setPassword("Unix-42"));
  ASSERT_EQ(testsupport::run({"passwd", "-l", locked.name()}, {}, true).exitCode, 0);
  ASSERT_EQ(testsupport::run({"chage", "-E", "1", expired.name()}, {}, true).exitCode, 0);
  const std::string accounts = writeAccountFile(
      dir,
      {{locked.name(), "pw"}, {expired.name(), "pw"}, {aboveMax.name(), "pw"}, {"nobody", "pw"}});

  struct Case {
    std::string user;
    bool pam;
    std::string why;
  };
  const Case cases[] = {
      {locked.name(), false, "is locked"},
      {expired.name(), false, "has expired"},
      {aboveMax.name(), false, "above UID_MAX (60000)"},
      {"nobody", false, "unprivileged nobody account"},
      {aboveMax.name(), true, "above UID_MAX (60000)"},
      {"nobody", true, "unprivileged nobody account"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "pam.d");
    const std::string what = c.user + (c.pam ? " (PAM)" : " (account file)");
    auto worker = c.pam
                      ? std::make_unique<Worker>(std::vector<std::string>{"--pam", "velkora-test"},
                                                 pamService(c.user))
                      : std::make_unique<Worker>(std::vector<std::string>{"--accounts", accounts});
    worker->check(c.pam ? "Gast" : c.user, c.pam ? "geheim" : "pw");
    const auto answer = worker->answer();
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->outcome, auth::Outcome::Refused) << what;
    EXPECT_NE(answer->why.find(c.why), std::string::npos) << what << ": " << answer->why;
    EXPECT_TRUE(worker->closed()) << what;
    EXPECT_EQ(worker->waitExit(), 0) << what;
  }
}

}  // namespace
}  // namespace runner_test

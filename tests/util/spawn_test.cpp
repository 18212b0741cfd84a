// The one way to start a child (platform/util/spawn): the child keeps exactly the descriptors named
// (also when a source is another's target), takes signals by default whatever its parent blocks or
// ignores, runs the caller's setup, and every failure before or at exec comes back with its errno.
// The child is spawn_probe, which reports what it was started with.
#include "platform/util/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/read_all.h"
#include "tests/support/temp_dir.h"

// Starts real child processes and compares what each was started with against what the test
// process set up. A fixture puts a pipe, a socket, /dev/null and one inheritable stray at fixed
// numbers; runProbe spawns the probe on them, closes its own write end, reads the report to its
// end, reaps the child and parses the text. A run therefore uses up the pipe, and handOut must
// come again before the next one. Tests that expect no report or another program build the request
// themselves. Teardown checks that no child is left, so each spawned child has to be waited for.
extern char** environ;

namespace {

using util::ChildFd;
using util::SpawnFailure;

// The probe's report in parsed form. deathSignal starts at -1 because the probe prints 0 when none
// is set, so a missing line stays distinguishable.
struct Probe {
  std::map<int, std::pair<dev_t, ino_t>> fds;
  std::set<int> blocked;
  std::set<int> ignored;
  bool leader = false;
  int deathSignal = -1;
};

// Reads word by word: a keyword picks how many numbers follow, and an unknown word is skipped.
// Thus "fd 3 12 99" becomes fds[3] = {12, 99}.
Probe parse(const std::string& text) {
  Probe probe;
  std::istringstream in(text);
  for (std::string what; in >> what;) {
    if (what == "fd") {
      int fd = 0;
      dev_t dev = 0;
      ino_t ino = 0;
      in >> fd >> dev >> ino;
      probe.fds[fd] = {dev, ino};
    } else if (what == "blocked" || what == "ignored") {
      int sig = 0;
      in >> sig;
      (what == "blocked" ? probe.blocked : probe.ignored).insert(sig);
    } else if (what == "leader") {
      in >> probe.leader;
    } else if (what == "deathsig") {
      in >> probe.deathSignal;
    }
  }
  return probe;
}

// Device and inode tell which open file a number refers to, and duplicates made by dup share them.
// That lets a descriptor here be matched with the probe's copy under another number.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0) << fd;
  return {st.st_dev, st.st_ino};
}

// Waits on the pidfd itself, then takes the wait status through it.
siginfo_t waitEnd(const util::SpawnedChild& child) {
  // A pidfd turns readable when its process ends. The timeout of -1 means a child that never ends
  // hangs the test.
  pollfd ended{child.pidfd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, -1), 1);
  siginfo_t info{};
  // WEXITED without WNOWAIT also reaps the child, which the noChildLeft check in TearDown relies
  // on.
  EXPECT_EQ(waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_pid, child.pid);
  return info;
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended, so only
// -1 with ECHILD means there is none. In the second case the call reaps that child as a side
// effect.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The descriptors a test hands out, at fixed numbers of the test process, close-on-exec like
// every descriptor of ours; plus one without close-on-exec that no child may get.
class SpawnTest : public testing::Test {
 protected:
  static constexpr int kOut = 40;     // the write end of the probe's report pipe
  static constexpr int kSocket = 41;  // one end of a socket pair
  static constexpr int kNull = 42;    // /dev/null
  static constexpr int kStray = 43;   // inheritable, never named

  void SetUp() override { handOut(); }

  // Fresh files at the fixed numbers (a probe run uses up the report pipe).
  void handOut() {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    reportRead_.reset(ends[0]);
    // dup3 replaces whatever is open at the number, so handOut can run repeatedly without closing
    // the earlier set.
    ASSERT_EQ(dup3(ends[1], kOut, O_CLOEXEC), kOut);
    // A second write end left open here would keep the report pipe from ever reaching end of file.
    close(ends[1]);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    socketPeer_.reset(pair[1]);
    ASSERT_EQ(dup3(pair[0], kSocket, O_CLOEXEC), kSocket);
    close(pair[0]);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_EQ(dup3(null, kNull, O_CLOEXEC), kNull);
    close(null);
    // Unlike dup3 with O_CLOEXEC, dup2 leaves close-on-exec off, so exec alone would not remove
    // this one from a child.
    ASSERT_EQ(dup2(kNull, kStray), kStray);
  }

  void TearDown() override {
    // kOut may already be closed by the test; close then fails harmlessly with EBADF.
    for (int fd : {kOut, kSocket, kNull, kStray}) close(fd);
    EXPECT_TRUE(noChildLeft());
  }

  // Runs the probe, reporting on `out` (a target fd), and returns what it said once it ended
  // with status 0.
  Probe runProbe(std::vector<ChildFd> fds, int out, std::function<int()> setup = {},
                 int program = -1) {
    // The probe gets the number as it stands in the child, after the descriptors are arranged: for
    // {{3, kOut}} that is 3, not 40.
    const std::string outArg = std::to_string(out);
    util::CStrings argv({SPAWN_PROBE, outArg});
    util::SpawnRequest request;
    // With a program descriptor the path stays null, so the run can't succeed by falling back to
    // the path.
    request.path = program >= 0 ? nullptr : SPAWN_PROBE;
    request.program = program;
    request.argv = argv.get();
    request.envp = environ;
    request.fds = fds;
    request.setup = std::move(setup);
    SpawnFailure failure;
    auto child = util::spawn(request, failure);
    if (!child) {
      ADD_FAILURE() << "spawn failed at step " << static_cast<int>(failure.step) << ": "
                    << strerror(failure.error);
      return {};
    }
    close(kOut);  // the probe's copy is the last: its exit ends the report
    // Reading comes before waiting: a report larger than the pipe's capacity would block the probe
    // in write, and a wait first would never return.
    const std::string text = testsupport::readAll(reportRead_.get());
    const siginfo_t end = waitEnd(*child);
    EXPECT_EQ(end.si_code, CLD_EXITED);
    EXPECT_EQ(end.si_status, 0) << text;
    return parse(text);
  }

  util::UniqueFd reportRead_;
  util::UniqueFd socketPeer_;
};

TEST_F(SpawnTest, ChildKeepsExactlyTheNamedDescriptors) {
  struct Case {
    const char* layout;
    std::vector<ChildFd> fds;
    int out;
  };
  // Pairs are {target, source}. In the swap, copying 40 onto 41 first would destroy the socket
  // before it reaches 40, so plain in-order dup2 fails. In the last layout source and target are
  // equal, where dup2 changes nothing and close-on-exec would still drop the descriptor at exec.
  const Case cases[] = {
      {"a socket as 3 and nothing else", {{3, kOut}}, 3},
      {"a terminal as 0, 1 and 2", {{0, kOut}, {1, kOut}, {2, kOut}}, 1},
      {"standard descriptors and sparse extras",
       {{0, kNull}, {1, kOut}, {2, kOut}, {5, kSocket}, {9, kNull}},
       1},
      {"each source the other's target", {{kSocket, kOut}, {kOut, kSocket}}, kSocket},
      {"a source kept at its own number", {{kOut, kOut}, {0, kNull}}, kOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    handOut();
    // Taken before the run, since runProbe closes kOut and fstat on it would fail afterwards.
    const std::map<int, std::pair<dev_t, ino_t>> files = {
        {kOut, identity(kOut)}, {kSocket, identity(kSocket)}, {kNull, identity(kNull)}};
    const Probe probe = runProbe(c.fds, c.out);
    std::map<int, std::pair<dev_t, ino_t>> expected;
    for (const ChildFd& named : c.fds) expected[named.target] = files.at(named.source);
    // Whole maps are compared, so an extra descriptor such as kStray fails the case just as a
    // missing or swapped one does.
    EXPECT_EQ(probe.fds, expected);
  }
}

// Restores the test process's signal mask and dispositions when the test ends.
class SignalStateGuard {
 public:
  SignalStateGuard() {
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &actions_[sig]);
  }
  ~SignalStateGuard() {
    // Actions go back before the mask, so a pending signal that the mask lets through meets its
    // restored action. Calls for signals that can't be changed, such as SIGKILL, fail and are
    // ignored.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &actions_[sig], nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_{};
  struct sigaction actions_[NSIG] {};
};

TEST_F(SpawnTest, ChildTakesSignalsByDefaultWhateverItsParentBlocksOrIgnores) {
  SignalStateGuard guard;
  sigset_t blocked;
  sigemptyset(&blocked);
  // Blocked and ignored signals both survive exec, so a child would inherit them unless reset.
  // SIGCHLD is blocked but not ignored: ignoring it makes the kernel discard exit statuses, and
  // waitid would fail.
  for (int sig : {SIGTERM, SIGCHLD, SIGUSR1, SIGHUP}) sigaddset(&blocked, sig);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_IGN);

  const Probe probe = runProbe({{1, kOut}}, 1);
  EXPECT_EQ(probe.blocked, std::set<int>{});
  EXPECT_EQ(probe.ignored, std::set<int>{});

  // The pidfd reaches and watches the child: a SIGTERM the parent ignores ends it.
  util::CStrings argv({"/bin/cat"});
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  util::UniqueFd inputRead(input[0]);
  util::UniqueFd inputWrite(input[1]);
  // cat waits for input as long as inputWrite stays open here, so it doesn't end by itself and the
  // signal must do it.
  const ChildFd fds[] = {{0, inputRead.get()}, {1, kNull}};
  util::SpawnRequest request;
  request.path = "/bin/cat";
  request.argv = argv.get();
  request.envp = environ;
  request.fds = fds;
  SpawnFailure failure;
  auto child = util::spawn(request, failure);
  ASSERT_TRUE(child) << strerror(failure.error);
  ASSERT_EQ(pidfd_send_signal(child->pidfd.get(), SIGTERM, nullptr, 0), 0);
  const siginfo_t end = waitEnd(*child);
  EXPECT_EQ(end.si_code, CLD_KILLED);
  EXPECT_EQ(end.si_status, SIGTERM);
}

TEST_F(SpawnTest, SetupRunsInTheChildBeforeExec) {
  // Taken before the spawn, because getpid inside the setup would return the child's own pid.
  const pid_t parent = getpid();
  const Probe probe = runProbe({{1, kOut}}, 1, [parent] {
    if (setsid() < 0) return 1;
    if (util::dieWithParent(SIGUSR2, parent) != 0) return 2;
    return 0;
  });
  EXPECT_TRUE(probe.leader);
  EXPECT_EQ(probe.deathSignal, SIGUSR2);
}

// A child whose parent is already gone when its death signal is set ends there, without exec.
TEST_F(SpawnTest, ChildOfAParentAlreadyGoneEndsBeforeExec) {
  util::CStrings argv({SPAWN_PROBE, "1"});
  const ChildFd fds[] = {{1, kOut}};
  util::SpawnRequest request;
  request.path = SPAWN_PROBE;
  request.argv = argv.get();
  request.envp = environ;
  request.fds = fds;
  // The test process's own parent is never the spawned child's parent, so the child finds a
  // different parent than it was told, just as if the real one had gone.
  const pid_t notTheParent = getppid();
  request.setup = [notTheParent] { return util::dieWithParent(SIGKILL, notTheParent) ? 1 : 0; };
  SpawnFailure failure;
  auto child = util::spawn(request, failure);
  ASSERT_TRUE(child);
  close(kOut);
  EXPECT_EQ(testsupport::readAll(reportRead_.get()), "");
  const siginfo_t end = waitEnd(*child);
  EXPECT_EQ(end.si_code, CLD_EXITED);
  // A normal exit with 127, rather than CLD_KILLED, shows that the child ended itself and was not
  // hit by the SIGKILL it asked for.
  EXPECT_EQ(end.si_status, 127);
}

TEST_F(SpawnTest, ProgramRunsFromItsDescriptorAndAScriptByItsPath) {
  util::UniqueFd probeProgram(open(SPAWN_PROBE, O_PATH | O_CLOEXEC));
  ASSERT_TRUE(probeProgram);
  const Probe probe = runProbe({{1, kOut}}, 1, {}, probeProgram.get());
  EXPECT_EQ(probe.fds.size(), 1u) << "the program's descriptor or the failure pipe leaked";

  handOut();
  testsupport::TempDir temp("velkora-spawn");
  const std::string script = temp / "script";
  // The temporary stream closes at the end of the statement, which matters: executing a file still
  // open for writing fails with ETXTBSY.
  std::ofstream(script) << "#!/bin/sh\necho script ran\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  util::UniqueFd scriptProgram(open(script.c_str(), O_PATH | O_CLOEXEC));
  util::CStrings argv({script});
  const ChildFd fds[] = {{1, kOut}};
  util::SpawnRequest request;
  // Both path and descriptor are given. An interpreter has to open its script by name, and a
  // close-on-exec descriptor is gone by then.
  request.path = script.c_str();
  request.program = scriptProgram.get();
  request.argv = argv.get();
  request.envp = environ;
  request.fds = fds;
  SpawnFailure failure;
  auto child = util::spawn(request, failure);
  ASSERT_TRUE(child) << strerror(failure.error);
  close(kOut);
  EXPECT_EQ(testsupport::readAll(reportRead_.get()), "script ran\n");
  EXPECT_EQ(waitEnd(*child).si_status, 0);
}

TEST_F(SpawnTest, FailureBeforeOrAtExecComesBackWithItsErrno) {
  testsupport::TempDir temp("velkora-spawn");
  const std::string notExecutable = temp / "plain";
  std::ofstream(notExecutable) << "not a program\n";
  // Without an execute bit exec gives EACCES even to root.
  ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
  constexpr int kClosed = 44;
  // Makes sure the number is free; an error from closing an unopened one doesn't matter.
  close(kClosed);
  const std::vector<ChildFd> tooMany(util::kMaxChildFds + 1, ChildFd{1, kOut});

  struct Case {
    const char* what;
    std::string path;
    std::vector<ChildFd> fds;
    std::function<int()> setup;
    SpawnFailure::Step step;
    int setupStep;
    int error;
  };
  const Case cases[] = {
      {"no such program",
       "/nonexistent/program",
       {{1, kOut}},
       {},
       SpawnFailure::Step::Exec,
       0,
       ENOENT},
      {"not executable", notExecutable, {{1, kOut}}, {}, SpawnFailure::Step::Exec, 0, EACCES},
      {"a named source that is not open",
       SPAWN_PROBE,
       {{1, kOut}, {3, kClosed}},
       {},
       SpawnFailure::Step::Descriptors,
       0,
       EBADF},
      {"the setup's own step",
       SPAWN_PROBE,
       {{1, kOut}},
       [] {
         // The two values travel separately: 7 is expected in setupStep and ENOTTY in error.
         errno = ENOTTY;
         return 7;
       },
       SpawnFailure::Step::Setup,
       7,
       ENOTTY},
      {"more descriptors than a request carries",
       SPAWN_PROBE,
       tooMany,
       {},
       SpawnFailure::Step::Fork,
       0,
       EINVAL},
      {"a negative target", SPAWN_PROBE, {{-1, kOut}}, {}, SpawnFailure::Step::Fork, 0, EINVAL},
  };
  // No handOut is needed between cases, since nothing here closes kOut in the test process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::CStrings argv({c.path, "1"});
    util::SpawnRequest request;
    request.path = c.path.c_str();
    request.argv = argv.get();
    request.envp = environ;
    request.fds = c.fds;
    request.setup = c.setup;
    SpawnFailure failure;
    auto child = util::spawn(request, failure);
    EXPECT_FALSE(child);
    EXPECT_EQ(failure.step, c.step);
    EXPECT_EQ(failure.setupStep, c.setupStep);
    EXPECT_EQ(failure.error, c.error) << strerror(failure.error);
    EXPECT_TRUE(noChildLeft()) << "a failed child is reaped before spawn returns";
  }
}

}  // namespace

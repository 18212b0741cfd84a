// The session command's children under another identity, in-process: velkora's identity as the
// desktop user is all of it (user, group, groups) before it runs, and a child whose identity
// cannot be set never runs; the runtime folder's reachability check for that user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/read_all.h"
#include "tests/support/temp_dir.h"
#include "velkora_session/child.h"
#include "velkora_session/desktop_identity.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::readFile;

// Runs `id -u; id -g; id -G` as `who`, its output into `out`; the spawn's error if it failed.
std::string runId(const velkora_session::Identity& who, const std::string& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  velkora_session::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"};
  options.stdoutFd = fd;
  options.runAs = who;
  std::string error;
  auto child = velkora_session::Child::spawn(options, error);
  close(fd);
  if (child) child->waitFor(30s);
  return error;
}

// As root: the child is the given user, with that group and exactly those groups. As anyone
// else: root's identity cannot be taken, and the child reports why without running its program.
TEST(SessionIdentity, ChildRunsAsTheGivenUserWithItsGroupsOrNotAtAll) {
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir / "id";
  if (geteuid() == 0) {
    ASSERT_EQ(runId({65534, 65534, {65534, 29}}, out), "");
    EXPECT_EQ(readFile(out), "65534\n65534\n65534 29\n");
  } else {
    const std::string error = runId({0, 0, {}}, out);
    EXPECT_NE(error.find("Operation not permitted"), std::string::npos) << error;
    EXPECT_EQ(readFile(out), "");
  }
}

// A program the other user cannot reach (a checkout in root's private home folder) still runs as
// that user: the session opens it as root and runs it from the descriptor.
TEST(SessionIdentity, ChildRunsAProgramItsUserCannotReach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  const std::string program = dir / "id";
  fs::copy_file("/usr/bin/id", program);
  const std::string out = dir / "out";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  velkora_session::SpawnOptions options;
  options.argv = {program, "-u"};
  options.stdoutFd = fd;
  options.runAs = velkora_session::Identity{65534, 65534, {65534}};
  std::string error;
  auto child = velkora_session::Child::spawn(options, error);
  close(fd);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->waitFor(30s));
  EXPECT_EQ(child->howItEnded(), "exit status 0");
  EXPECT_EQ(readFile(out), "65534\n");
}

// What of the session's environment velkora gets as the desktop user, and the terminal check as
// that user sees the description.
TEST(SessionIdentity, DesktopEnvironmentKeepsOnlyTheTerminalAndTheLocale) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "open");
  fs::create_directories(dir / "shut");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "shut").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> kept;
    bool problem;
  };
  const std::string readable = "TERMINFO=" + (dir / "open");
  const std::string unreadable = "TERMINFO=" + (dir / "shut");
  const Case cases[] = {
      {"the starter's own go",
       {"TERM=xterm", "HOME=/root", "TMUX=/tmp/x,1,0", "PATH=/usr/bin", "LANG=de_DE.UTF-8",
        "LC_ALL=C.UTF-8", "LANGUAGE=de", "COLORTERM=truecolor", "LD_PRELOAD=/tmp/x.so"},
       {"TERM=xterm", "LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8", "LANGUAGE=de", "COLORTERM=truecolor"},
       false},
      {"a readable TERMINFO stays", {"TERM=xterm", readable}, {"TERM=xterm", readable}, false},
      {"an unreadable TERMINFO goes", {"TERM=xterm", unreadable}, {"TERM=xterm"}, false},
      {"the check is made for the user", {"TERM=dumb"}, {"TERM=dumb"}, true},
  };
  const velkora_session::Identity nobody{65534, 65534, {65534}};
  std::vector<std::string> saved;
  for (char** e = environ; *e != nullptr; ++e) saved.emplace_back(*e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearenv();
    for (const std::string& entry : c.env) putenv(const_cast<char*>(entry.c_str()));
    std::optional<std::string> problem;
    const auto env = velkora_session::desktopEnvironment(nobody, problem);
    EXPECT_EQ(env, c.kept);
    EXPECT_EQ(problem.has_value(), c.problem) << problem.value_or("");
  }
  clearenv();
  for (const std::string& entry : saved) {
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}

TEST(SessionIdentity, RuntimeFolderMustBeReachableForTheDesktopUser) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "open/run");
  fs::create_directories(dir / "shut/run");
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "open/run").c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "shut").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "shut/run").c_str(), 0711), 0);
  const velkora_session::Identity stranger{65534, 65534, {65534}};
  std::string error;
  EXPECT_TRUE(velkora_session::canReach(stranger, dir / "open/run/velkora", error)) << error;
  error.clear();
  EXPECT_FALSE(velkora_session::canReach(stranger, dir / "shut/run/velkora", error));
  EXPECT_NE(error.find(dir / "shut"), std::string::npos) << error;
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
  // The owner of a folder passes by its owner bits, a member of its group by the group's.
  const struct stat owner = [&] {
    struct stat st {};
    stat((dir / "shut").c_str(), &st);
    return st;
  }();
  const velkora_session::Identity theOwner{owner.st_uid, owner.st_gid, {owner.st_gid}};
  EXPECT_TRUE(velkora_session::canReach(theOwner, dir / "shut/run/velkora", error)) << error;
  ASSERT_EQ(chmod((dir / "shut").c_str(), 0710), 0);
  const velkora_session::Identity member{65534, 65534, {65534, owner.st_gid}};
  EXPECT_TRUE(velkora_session::canReach(member, dir / "shut/run/velkora", error)) << error;
}

}  // namespace

// The session command's children under another identity, in-process: velkora's identity as the
// desktop user is all of it (user, group, groups) before it runs, and a child whose identity
// cannot be set never runs; the runtime folder's reachability check for that user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "session/child.h"
#include "session/desktop_user.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `id -u; id -g; id -G` as `who`, its output into `out`; the spawn's error if it failed.
std::string runId(const session::Identity& who, const std::string& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  session::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"};
  options.stdoutFd = fd;
  options.runAs = who;
  std::string error;
  auto child = session::Child::spawn(options, error);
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

TEST(SessionIdentity, RuntimeFolderMustBeReachableForTheDesktopUser) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "open/run");
  fs::create_directories(dir / "shut/run");
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "open/run").c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir / "shut").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "shut/run").c_str(), 0711), 0);
  const session::Identity stranger{65534, 65534, {65534}};
  std::string error;
  EXPECT_TRUE(session::canReach(stranger, dir / "open/run/velkora", error)) << error;
  error.clear();
  EXPECT_FALSE(session::canReach(stranger, dir / "shut/run/velkora", error));
  EXPECT_NE(error.find(dir / "shut"), std::string::npos) << error;
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
  // The owner of a folder passes by its owner bits, a member of its group by the group's.
  const struct stat owner = [&] {
    struct stat st {};
    stat((dir / "shut").c_str(), &st);
    return st;
  }();
  const session::Identity theOwner{owner.st_uid, owner.st_gid, {owner.st_gid}};
  EXPECT_TRUE(session::canReach(theOwner, dir / "shut/run/velkora", error)) << error;
  ASSERT_EQ(chmod((dir / "shut").c_str(), 0710), 0);
  const session::Identity member{65534, 65534, {65534, owner.st_gid}};
  EXPECT_TRUE(session::canReach(member, dir / "shut/run/velkora", error)) << error;
}

}  // namespace

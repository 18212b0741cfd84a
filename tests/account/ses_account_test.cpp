// ses-account beside other runs of itself: parallel changes are all kept, a change never undoes
// another, and what a killed run left behind is cleaned up. Also its command line (list,
// --version, --help).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "tests/account/hash_in_file.h"
#include "tests/sesd/sesd_harness.h"

namespace sesd_test {
namespace {

// A run of the account tool started without waiting for it, its password already in a pipe.
class Started {
 public:
  // Starts the tool and returns at once, so several runs can overlap; wait() later collects the
  // exit code. If the pipe cannot be made, pid_ stays -1 and wait() answers -1.
  Started(const std::string& file, const std::vector<std::string>& args, const std::string& input) {
    int in[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool. A write end inherited there
    // would stop its standard input from ever reaching end of file. The copy dup2 makes on
    // descriptor 0 does not carry the flag and survives the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {SES_ACCOUNT_BINARY, "--file", file, "--stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // These pointers go into the strings of argv, so argv must be complete before this loop and
    // must not grow after it.
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execv(pointers[0], pointers.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
      // the test process, and 127 makes the caller's check for 0 fail.
      _exit(127);
    }
    close(in[0]);
    (void)!write(in[1], input.data(), input.size());
    // With the parent's write end closed, the tool reads the password line and then end of file.
    close(in[1]);
  }
  int wait() {
    int status = 0;
    // The check on pid_ matters because waitpid(-1) would collect some other child. A run ended by
    // a signal also gives -1, so it cannot pass for success.
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Returns a set because a directory is listed in no fixed order.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(SesAccountTogether, TwentyParallelAddsAreAllKept) {
  TempDir dir;
  const std::string file = dir / "accounts";
  constexpr int kRuns = 20;
  // Growing the vector copies the Started objects, which is harmless: they hold just a process id
  // and have no destructor that waits or kills.
  std::vector<Started> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back(file, std::vector<std::string>{"add", "user" + std::to_string(i)},
                      "pw" + std::to_string(i) + "\n");
  // Waits only after all twenty are started, and reads the file only after all have ended.
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(runs[i].wait(), 0) << "add user" << i;
  // Each user has a different password, so a hash stored under the wrong name fails as well as a
  // missing one: user7 must verify with pw7.
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(
        auth::verifyPassword("pw" + std::to_string(i), hashOf(file, "user" + std::to_string(i))))
        << "user" << i << " lost";
  }
}

TEST(SesAccountTogether, PasswdBesideAnAddIsNotUndone) {
  TempDir dir;
  const std::string file = dir / "accounts";
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "alt\n").exitCode, 0);
  for (int trial = 0; trial < 5; ++trial) {
    const std::string oldPassword = "alt" + std::to_string(trial);
    const std::string newPassword = "neu" + std::to_string(trial);
    // Sets a known starting password with nothing else running. In trial 0 anna goes from "alt" to
    // "alt0" here, then to "neu0" beside the add of bert0.
    ASSERT_EQ(accountTool(file, {"passwd", "anna"}, oldPassword + "\n").exitCode, 0);
    // A new name for each trial, since the accounts added earlier stay in the file.
    const std::string other = "bert" + std::to_string(trial);
    Started passwd(file, {"passwd", "anna"}, newPassword + "\n");
    Started add(file, {"add", other}, "pw\n");
    ASSERT_EQ(passwd.wait(), 0);
    ASSERT_EQ(add.wait(), 0);
    // If the add wrote back what it had read before the password change, anna would have the old
    // hash again; in the opposite order the new account would be missing. The three checks cover
    // both.
    EXPECT_TRUE(auth::verifyPassword(newPassword, hashOf(file, "anna"))) << "trial " << trial;
    EXPECT_FALSE(auth::verifyPassword(oldPassword, hashOf(file, "anna"))) << "trial " << trial;
    EXPECT_NE(hashOf(file, other), "") << "trial " << trial;
  }
}

// A run killed between writing its new file and the rename leaves FILE.new; the next run (whatever
// its change) removes it.
TEST(SesAccountTogether, WhatAKilledRunLeftIsCleanedUp) {
  // Only the first element spells out its type; the two brace-only ones take theirs from it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "bert"}, {"remove", "anna"}, {"passwd", "anna"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    const std::string file = dir / "accounts";
    ASSERT_EQ(accountTool(file, {"add", "anna"}, "geheim\n").exitCode, 0);
    // The temporary stream closes at the end of the statement, so the half line is on disk before
    // the tool runs.
    std::ofstream(file + ".new") << "anna:$y$half";
    ASSERT_EQ(chmod((file + ".new").c_str(), 0600), 0);
    ASSERT_EQ(accountTool(file, args, "anders\n").exitCode, 0);
    // The comparison is exact: accounts.new must be gone, while the lock file is expected to stay.
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"accounts", "accounts.lock"}));
    std::string error;
    EXPECT_TRUE(auth::parseAccounts(readFile(file), error)) << error;
  }
}

TEST(SesAccountCommandLine, ListVersionAndHelp) {
  TempDir dir;
  const std::string file = dir / "accounts";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // exactly, or the start of it with `prefix`
    bool prefix;
  };
  // Must come before the adds, while the accounts file does not exist yet.
  const RunResult empty = run({SES_ACCOUNT_BINARY, "--file", file, "list"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "") << "no file, no accounts";
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "geheim\n").exitCode, 0);
  ASSERT_EQ(accountTool(file, {"add", "J\xC3\xBCrgen"}, "zweites\n").exitCode, 0);
  const Case cases[] = {
      {{"--file", file, "list"}, 0, "anna\nJ\xC3\xBCrgen\n", false},
      {{"--version"}, 0, "ses-account 1.0.0\n", false},
      {{"--help"}, 0, "Usage: ses-account", true},
      {{"--file", file, "list", "anna"}, 2, "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SES_ACCOUNT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    const std::string what = c.args.back();
    EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << what;
    }
  }
  EXPECT_EQ(readFile(file).find("geheim"), std::string::npos);
}

}  // namespace
}  // namespace sesd_test

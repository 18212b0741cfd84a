// The account file and the ses-account tool: hashes only, atomic rewrite with mode 0600, the
// refusals of names and passwords the logon dialog could not type, and the file checks the
// service relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "auth/account_file.h"
#include "tests/account/hash_in_file.h"
#include "tests/sesd/sesd_harness.h"
#include "tests/support/pty.h"

namespace sesd_test {
namespace {

using auth::verifyPassword;

TEST(SesAccountTool, AddChangeRemove) {
  TempDir dir;
  const std::string file = dir / "cfg/velkora/accounts";  // folders made on the way
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "erstes Pa\xC3\x9F\n").exitCode, 0);
  ASSERT_EQ(accountTool(file, {"add", "J\xC3\xBCrgen"}, "zweites\n").exitCode, 0);
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("erstes"), std::string::npos) << "hashes only";
  EXPECT_EQ(text.find("zweites"), std::string::npos) << "hashes only";
  EXPECT_TRUE(verifyPassword("erstes Pa\xC3\x9F", hashOf(file, "anna")));
  EXPECT_TRUE(verifyPassword("zweites", hashOf(file, "J\xC3\xBCrgen")));
  EXPECT_EQ(hashOf(file, "anna").rfind("$y$", 0), 0u) << "yescrypt";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(accountTool(file, {"passwd", "anna"}, "neues\n").exitCode, 0);
  EXPECT_TRUE(verifyPassword("neues", hashOf(file, "anna")));
  EXPECT_FALSE(verifyPassword("erstes Pa\xC3\x9F", hashOf(file, "anna")));
  EXPECT_TRUE(verifyPassword("zweites", hashOf(file, "J\xC3\xBCrgen"))) << "others untouched";

  ASSERT_EQ(accountTool(file, {"remove", "anna"}).exitCode, 0);
  EXPECT_EQ(hashOf(file, "anna"), "");
  EXPECT_NE(hashOf(file, "J\xC3\xBCrgen"), "");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SesAccountTool, Refusals) {
  TempDir dir;
  const std::string file = dir / "accounts";
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "geheim\n").exitCode, 0);
  const std::string before = readFile(file);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* message;
  };
  const std::string name31(31, 'n');
  const Case cases[] = {
      {{"add", std::string(32, 'n')}, "pw\n", 3, "longer than 31"},
      {{"add", name31}, std::string(32, 'p') + "\n", 3, "longer than 31"},
      {{"add", "a:b"}, "pw\n", 3, "':'"},
      {{"add", ""}, "pw\n", 3, "empty"},
      {{"add", "euro\xE2\x82\xAC"}, "pw\n", 3, "outside code page 437"},
      {{"add", "tab\tname"}, "pw\n", 3, "control character"},
      {{"add", "bert"}, "\n", 3, "empty"},
      {{"add", "bert"}, "", 3, "no password"},
      {{"add", "bert"}, "caf\xC3\xA9\xE2\x82\xAC\n", 3, "outside code page 437"},
      {{"add", "bert"}, "bad\xFFutf8\n", 3, "not valid UTF-8"},
      {{"add", "bert"}, std::string(200, 'p') + "\n", 3, "longer than 31"},
      {{"add", "anna"}, "pw\n", 4, "exists already"},
      {{"passwd", "bert"}, "pw\n", 4, "no account"},
      {{"remove", "bert"}, "", 4, "no account"},
      {{"rename", "anna"}, "", 2, "unknown command"},
      {{"add"}, "", 2, "one account name"},
      {{"--bogus", "add", "x"}, "", 2, "unknown option"},
  };
  for (const Case& c : cases) {
    const RunResult r = accountTool(file, c.args, c.input);
    const std::string what = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
  }
  EXPECT_EQ(accountTool(file, {"add", name31}, std::string(31, 'p') + "\n").exitCode, 0)
      << "31 characters are fine";
  EXPECT_TRUE(verifyPassword("geheim", hashOf(file, "anna"))) << "refusals changed nothing";
  EXPECT_EQ(readFile(file).rfind(before, 0), 0u);
}

TEST(SesAccountTool, NeedsATerminalWithoutStdin) {
  TempDir dir;
  const RunResult r = run({SES_ACCOUNT_BINARY, "--file", dir / "accounts", "add", "anna"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--stdin"), std::string::npos) << r.err;
}

// Runs the tool on a terminal of its own, typing `lines`; returns its exit code and everything the
// terminal showed.
std::pair<int, std::string> onTerminal(const std::string& file,
                                       const std::vector<std::string>& lines) {
  testsupport::Pty terminal;
  const pid_t pid = terminal.spawn([&] {
    execl(SES_ACCOUNT_BINARY, SES_ACCOUNT_BINARY, "--file", file.c_str(), "add", "anna", nullptr);
  });
  std::string screen;
  std::size_t typed = 0;
  while (terminal.readSome(screen, kGuard)) {  // ends once the tool has exited
    // Types the next line once its prompt is on the screen.
    const std::size_t prompts = (screen.find("Password for") != std::string::npos) +
                                (screen.find("again") != std::string::npos);
    while (typed < prompts && typed < lines.size()) terminal.type(lines[typed++] + "\n");
  }
  terminal.hangUp();
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
}

TEST(SesAccountTool, PasswordTypedTwiceWithoutEcho) {
  TempDir dir;
  const std::string file = dir / "accounts";
  auto [differ, shown] = onTerminal(file, {"geheim", "geHeim"});
  EXPECT_EQ(differ, 3) << shown;
  EXPECT_NE(shown.find("differ"), std::string::npos) << shown;
  EXPECT_EQ(readFile(file), "") << "nothing written";
  auto [same, screen] = onTerminal(file, {"geheim", "geheim"});
  EXPECT_EQ(same, 0) << screen;
  EXPECT_EQ(screen.find("geheim"), std::string::npos) << "echoed: " << screen;
  EXPECT_TRUE(verifyPassword("geheim", hashOf(file, "anna")));
}

TEST(SesAccountTool, RefusesAFileOthersCanWrite) {
  TempDir dir;
  const std::string file = dir / "accounts";
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "geheim\n").exitCode, 0);
  ASSERT_EQ(chmod(file.c_str(), 0620), 0);
  const RunResult r = accountTool(file, {"add", "bert"}, "pw\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("group or others"), std::string::npos) << r.err;
}

// A FIFO or a link in place of the account file or its lock is refused, never waited on.
TEST(SesAccountTool, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "target", {"add", "anna"}, "geheim\n").exitCode, 0);
  struct Case {
    std::string name;
    bool fifo;  // else a symbolic link to a good account file
    const char* says;
  };
  for (const Case& c : {Case{"accounts", true, "not a regular file"},
                        Case{"accounts.lock", true, "not a regular file"},
                        Case{"accounts", false, "symbolic links"}}) {
    const std::string path = dir / c.name;
    ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0600) : symlink((dir / "target").c_str(), path.c_str()),
              0);
    const RunResult r = accountTool(dir / "accounts", {"add", "bert"}, "pw\n");
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST(SesdAccountFile, ParseRefusesBadLines) {
  const std::string good = "anna:$y$j9T$abc$def\n\nbert:$6$salt$hash\n";
  std::string error;
  const auto accounts = auth::parseAccounts(good, error);
  ASSERT_TRUE(accounts) << error;
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[1].name, "bert");
  EXPECT_EQ(auth::formatAccounts(*accounts), "anna:$y$j9T$abc$def\nbert:$6$salt$hash\n");
  for (const char* bad : {"anna\n", "anna:\n", "anna:clear text\n", ":$y$x$y\n",
                          "anna:$y$a$b\nanna:$y$c$d\n", "anna:$y$a:b\n"}) {
    EXPECT_FALSE(auth::parseAccounts(bad, error)) << bad;
    EXPECT_NE(error.find("line"), std::string::npos);
  }
}

// The service reads this file at every logon: whatever it holds, parsing either refuses it with a
// reason or gives accounts that write back to text that parses to the same accounts.
TEST(SesdAccountFile, ParseOfArbitraryTextRefusesOrRoundTrips) {
  std::mt19937 random(437);
  const std::string alphabet = "ab:$./\n\r\t \x81\xC3\xBC\xFFy6j9T";
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 64);
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    if (i % 2 == 0) text = "anna:$y$" + text;  // nearer to valid lines
    std::string error;
    const auto accounts = auth::parseAccounts(text, error);
    if (!accounts) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ++parsed;
    const auto again = auth::parseAccounts(auth::formatAccounts(*accounts), error);
    ASSERT_TRUE(again) << text;
    ASSERT_EQ(again->size(), accounts->size());
    for (std::size_t k = 0; k < accounts->size(); ++k) {
      EXPECT_EQ((*again)[k].name, (*accounts)[k].name);
      EXPECT_EQ((*again)[k].hash, (*accounts)[k].hash);
    }
  }
  EXPECT_GT(parsed, 0) << "the generator reaches valid files too";
}

// Compares every character of the hash: a wrong hash that matches the right one except at one
// place before the last is refused wherever that place is.
TEST(SesdAccountFile, VerifyComparesTheWholeHash) {
  const auto hash = auth::hashPassword("geheim");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(verifyPassword("geheim", *hash));
  const std::size_t start = hash->rfind('$') + 1;  // the setting before it stays as it is
  const std::size_t last = hash->size() - 1;
  for (std::size_t at : {start, (start + last) / 2, last - 1}) {
    std::string wrong = *hash;
    wrong[at] = wrong[at] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(verifyPassword("geheim", wrong)) << "differs only at " << at << ": " << wrong;
  }
}

// What the service and the tool read must be a regular file of this user or root that nobody
// else can write, reached without a link; anything else is refused at once, without blocking.
TEST(SesdAccountFile, ReadRefusesAnythingButASafeRegularFile) {
  TempDir dir;
  const std::string good = dir / "good";
  ASSERT_EQ(accountTool(good, {"add", "anna"}, "geheim\n").exitCode, 0);
  const std::string others = dir / "others";
  ASSERT_EQ(accountTool(others, {"add", "anna"}, "geheim\n").exitCode, 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink(good.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* says;
  };
  std::vector<Case> cases = {{dir / "link", "symbolic link"},
                             {dir / "fifo", "not a regular file"},
                             {dir / "folder", "not a regular file"}};
  // Only root can give a file away; CI runs as root.
  if (root) cases.push_back({others, "owned by another user"});
  std::string error;
  ASSERT_TRUE(auth::readAccountFile(good, error)) << error;
  for (const Case& c : cases) {
    auto reading = std::async(std::launch::async, [&c] {
      std::string error;
      const bool read = auth::readAccountFile(c.path, error).has_value();
      return std::make_pair(read, error);
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets a reader stuck on the FIFO go, so the test fails instead of hanging.
      const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << c.path << " blocked the reader";
    }
    const auto [read, error] = reading.get();
    EXPECT_FALSE(read) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
  }
}

TEST(SesdAccountFile, AuthorityOutcomes) {
  TempDir dir;
  const std::string file = dir / "accounts";
  ASSERT_EQ(accountTool(file, {"add", "anna"}, "geheim\n").exitCode, 0);
  auth::AccountFileAuthority authority(file);
  std::string why;
  EXPECT_EQ(authority.check("anna", "geheim", why), auth::Outcome::Accepted);
  EXPECT_EQ(authority.check("anna", "Geheim", why), auth::Outcome::Refused);
  EXPECT_EQ(authority.check("bert", "geheim", why), auth::Outcome::Refused);
  // Read at each check: a change applies at once, an unsafe file is a temporary failure.
  ASSERT_EQ(accountTool(file, {"passwd", "anna"}, "anders\n").exitCode, 0);
  EXPECT_EQ(authority.check("anna", "anders", why), auth::Outcome::Accepted);
  ASSERT_EQ(chmod(file.c_str(), 0602), 0);
  EXPECT_EQ(authority.check("anna", "anders", why), auth::Outcome::TemporaryFailure);
  EXPECT_NE(why.find("group or others"), std::string::npos);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  std::ofstream(file, std::ios::app) << "broken line\n";
  EXPECT_EQ(authority.check("anna", "anders", why), auth::Outcome::TemporaryFailure);
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(authority.check("anna", "anders", why), auth::Outcome::TemporaryFailure);
}

}  // namespace
}  // namespace sesd_test

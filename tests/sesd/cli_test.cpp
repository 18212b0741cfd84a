// sesd's command line and start-up refusals: each with its exit code and a clear message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <paths.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sesd/options.h"
#include "tests/sesd/sesd_harness.h"
#include "tests/support/unix_account.h"

namespace sesd_test {
namespace {

// Leaves a socket file at `path` that nobody listens on.
void bindSocketAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(SesdCommandLine, ParsesOrSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {{"--socket", "/s", "--accounts", "/a"}, ""},
      {{"--socket=/s", "--pam=login", "--log", "/l", "--status-fd", "3"}, ""},
      {{"--help"}, ""},
      {{"--socket", "/s", "--pam", "login", "--allow-system-accounts", "--utmp=/u", "--wtmp", "/w"},
       ""},
      {{"--socket", "/s", "--pam", "login", "--allow-system-accounts=yes"}, "takes no value"},
      {{"--socket", "/s", "--pam", "login", "--utmp", "/u", "--utmp", "/v"}, "given twice"},
      {{}, "--socket is required"},
      {{"--socket", "/s"}, "exactly one of"},
      {{"--socket", "/s", "--accounts", "/a", "--pam", "login"}, "exactly one of"},
      {{"--socket", "/s", "--accounts"}, "needs a value"},
      {{"--socket", "", "--accounts", "/a"}, "non-empty"},
      {{"--socket", "/s", "--socket", "/t", "--accounts", "/a"}, "given twice"},
      {{"--socket", "/s", "--accounts", "/a", "--status-fd", "x"}, "descriptor number"},
      {{"--socket", "/s", "--accounts", "/a", "--desktop-fd", "4", "--desktop-fd=5"},
       "descriptor number"},
      {{"--socket", "/s", "--accounts", "/a", "--desktop-fd", "-1"}, "descriptor number"},
      {{"--socket", "/s", "--accounts", "/a", "--verbose"}, "unknown argument"},
      {{"--socket", "/s", "--accounts", "/a", "--prompt-timeout=5"}, ""},
      {{"--socket", "/s", "--accounts", "/a", "--prompt-timeout", "0"}, "number of seconds"},
      {{"--socket", "/s", "--accounts", "/a", "--prompt-timeout", "5s"}, "number of seconds"},
      {{"--socket", "/s", "--accounts", "/a", "--prompt-timeout", "5", "--prompt-timeout", "6"},
       "number of seconds"},
      {{"--socket", "/s", "--pam", "velkora", "--pam-config-dir", "/d"}, ""},
      {{"--socket", "/s", "--accounts", "/a", "--pam-config-dir", "/d"}, "needs --pam"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto options = sesd::parseOptions(c.args, error);
    const std::string line = ::testing::PrintToString(c.args);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(options) << line << ": " << error;
    } else {
      EXPECT_FALSE(options) << line;
      EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
    }
  }
}

TEST(SesdStartup, RefusalsHaveTheirExitCodes) {
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  ASSERT_EQ(accountTool(dir / "unsafe", {"add", "anna"}, "geheim\n").exitCode, 0);
  ASSERT_EQ(chmod((dir / "unsafe").c_str(), 0660), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  // Log paths that must be refused before anything else is set up: a link (it would be
  // followed to wherever it points) and a FIFO (someone reads it, so opening it does not block).
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.log").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  const int fifoReader = open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoReader, 0);
  // Desktop channels that are not the packet socket pair: inherited by sesd (no close-on-exec).
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int streamFds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, streamFds), 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown argument"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "missing"}, 5, "cannot open"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "unsafe"}, 5, "group or others"},
      // PAM would fall back to its "other" service: named, with the folder it looked in.
      {{"--socket", dir / "s/sock", "--pam", "velkora-nowhere", "--pam-config-dir", dir / "open"},
       5,
       "PAM service 'velkora-nowhere' not found: no file velkora-nowhere in " + dir / "open"},
      {{"--socket", dir / "s/sock", "--pam", "velkora-nowhere"},
       5,
       "no file velkora-nowhere in /etc/pam.d or /usr/lib/pam.d"},
      {{"--socket", dir / "s/sock", "--pam", "../pam.d/login"}, 5, "is not a PAM service name"},
      {{"--socket", dir / "open/sock", "--accounts", dir / "accounts"}, 4, "0700"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "accounts", "--status-fd", "77"},
       2,
       "not open"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "accounts", "--desktop-fd", "77"},
       2,
       "not a SOCK_SEQPACKET socket"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "accounts", "--desktop-fd",
        std::to_string(pipeFds[0])},
       2,
       "not a SOCK_SEQPACKET socket"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "accounts", "--desktop-fd",
        std::to_string(streamFds[0])},
       2,
       "not a SOCK_SEQPACKET socket"},
      {{"--socket", dir / "s/sock", "--accounts", dir / "accounts", "--log", dir / "no/log"},
       6,
       "log file"},
      {{"--socket", dir / "open/sock", "--accounts", dir / "accounts", "--log", dir / "link.log"},
       6,
       "not a link"},
      {{"--socket", dir / "open/sock", "--accounts", dir / "accounts", "--log", dir / "fifo.log"},
       6,
       "regular file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SESD_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  close(fifoReader);
  for (int fd : {pipeFds[0], pipeFds[1], streamFds[0], streamFds[1]}) close(fd);
  struct stat st {};
  EXPECT_NE(lstat((dir / "target").c_str(), &st), 0) << "the log's link was followed";
  const RunResult help = run({SESD_BINARY, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  for (const char* option : {"--allow-system-accounts", "--utmp FILE", "--wtmp FILE",
                             "--desktop-fd N", "--prompt-timeout S"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The session's options reach the worker as given, and the login records default to the system's.
TEST(SesdCommandLine, SessionOptionsAndTheirDefaults) {
  std::string error;
  const auto plain = sesd::parseOptions({"--socket", "/s", "--pam", "login"}, error);
  ASSERT_TRUE(plain) << error;
  EXPECT_FALSE(plain->allowSystemAccounts);
  EXPECT_EQ(plain->utmp, _PATH_UTMP);
  EXPECT_EQ(plain->wtmp, _PATH_WTMP);
  const auto given = sesd::parseOptions(
      {"--socket", "/s", "--pam", "login", "--allow-system-accounts", "--utmp=/u", "--wtmp", "/w"},
      error);
  ASSERT_TRUE(given) << error;
  EXPECT_TRUE(given->allowSystemAccounts);
  EXPECT_EQ(given->utmp, "/u");
  EXPECT_EQ(given->wtmp, "/w");
}

// A service of an ordinary user opens that user's own shell for every account of its file, so it
// says so in its log once, at start; one running as root does not.
TEST(SesdStartup, AnOrdinaryUsersServiceSaysOnceThatSessionsAreItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
  testsupport::UnixAccount person("vkown");
  ASSERT_TRUE(person.ok());
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  // The person may not reach the build (a checkout in a private folder): a copy of the service
  // in the test's own folder, with the logon worker it looks for beside itself.
  const std::string sesd = dir / "sesd";
  std::filesystem::copy_file(SESD_BINARY, sesd);
  std::filesystem::copy_file(std::filesystem::path(SESD_BINARY).parent_path() / "sesd-logon-worker",
                             dir / "sesd-logon-worker");
  const std::string wrapper = dir / "as-person";
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=" << person.uid()
                         << " --regid=" << person.gid() << " --clear-groups " << sesd
                         << " \"$@\"\n";
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  for (const std::string& path : {dir.path(), dir / "accounts"})
    ASSERT_EQ(chown(path.c_str(), person.uid(), person.gid()), 0) << path;

  const std::string line = "running as an ordinary user (uid " + std::to_string(person.uid()) +
                           "): every account opens this user's own shell";
  {
    Sesd own(dir, {"--accounts", dir / "accounts"}, {}, wrapper);
    ASSERT_TRUE(own.ok()) << own.log();
    const std::string log = own.log();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("running as an ordinary user"), log.rfind("running as an ordinary user"));
  }
  TempDir rootDir;
  ASSERT_EQ(accountTool(rootDir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  Sesd asRoot(rootDir, {"--accounts", rootDir / "accounts"});
  ASSERT_TRUE(asRoot.ok()) << asRoot.log();
  EXPECT_EQ(asRoot.log().find("ordinary user"), std::string::npos) << asRoot.log();
}

TEST(SesdStartup, SecondInstanceRefusedStaleSocketReplaced) {
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  {
    Sesd first(dir, {"--accounts", dir / "accounts"});
    ASSERT_TRUE(first.ok());
    struct stat st {};
    ASSERT_EQ(stat(first.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const RunResult second =
        run({SESD_BINARY, "--socket", first.socket(), "--accounts", dir / "accounts"});
    EXPECT_EQ(second.exitCode, 3) << second.err;
    EXPECT_NE(second.err.find("another instance"), std::string::npos);
    Client client(first.socket());
    EXPECT_EQ(client.start(SES_EVENTNUM_LOGOFF), SES_RC_NOTHING_TO_START) << "first one serves";
  }
  // A socket nobody listens on, as a crashed service leaves it.
  bindSocketAt(dir / "run/socket");
  Sesd again(dir, {"--accounts", dir / "accounts"});
  EXPECT_TRUE(again.ok()) << again.log();
}

// One service per folder, even when the first one's socket path has gone; and a service ending
// leaves alone a socket at its path that is not its own.
TEST(SesdStartup, OneServicePerFolderAndOnlyItsOwnSocketRemoved) {
  TempDir dir;
  ASSERT_EQ(accountTool(dir / "accounts", {"add", "anna"}, "geheim\n").exitCode, 0);
  Sesd first(dir, {"--accounts", dir / "accounts"});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(unlink(first.socket().c_str()), 0);
  {
    Sesd second(dir, {"--accounts", dir / "accounts"});
    EXPECT_FALSE(second.ok()) << "a second service runs in the same folder";
    EXPECT_EQ(second.waitExit(), 3);
  }
  bindSocketAt(first.socket());
  struct stat before {};
  ASSERT_EQ(lstat(first.socket().c_str(), &before), 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(), 0);
  struct stat after {};
  ASSERT_EQ(lstat(first.socket().c_str(), &after), 0) << "the service removed a socket not its own";
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace sesd_test

// Real system accounts through the machine's own PAM stack: the velkora service file that a
// machine installs, read from a folder of the test's own (its @include lines still read the
// system's common stacks), a temporary Unix account whose password chpasswd set, and the real
// service and session runner. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/sesd/sesd_harness.h"
#include "tests/support/processes.h"
#include "tests/support/unix_account.h"

namespace sesd_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Richtig-42";

bool logShows(const Sesd& sesd, const std::string& part) {
  for (int i = 0; i < 100; ++i) {
    if (sesd.log().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class SystemPam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: PAM checks a real account's password";
    ASSERT_TRUE(person.ok());
    ASSERT_TRUE(person.setPassword(kPassword));
    ASSERT_EQ(mkdir((dir / "pam.d").c_str(), 0700), 0);
    fs::copy_file(VELKORA_DIST_DIR "/velkora.pam", dir / "pam.d/velkora");
    sesd.emplace(dir,
                 std::vector<std::string>{"--pam", "velkora", "--pam-config-dir", dir / "pam.d"});
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, SES_EVENTNUM_LOGON)) << sesd->log();
  }

  // One logon answered by the daemon; the status of the logon's report.
  ULONG logon(const std::string& password) {
    auto request = daemon->wait(id, 60s);
    EXPECT_TRUE(request);
    if (!request) return 0;
    fillLogon(*request, person.name(), password);
    EXPECT_EQ(daemon->returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    auto done = daemon->wait(id);
    EXPECT_TRUE(done);
    if (!done) return 0;
    EXPECT_EQ(daemon->returnEvent(*done, id, 0), SES_RC_OK);
    return done->EventStatus;
  }

  testsupport::UnixAccount person{"vkpam"};
  TempDir dir;
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(SystemPam, RightPasswordOpensTheSessionWrongOneIsRefusedWithTheDelay) {
  EXPECT_EQ(logon("Falsch-42"), static_cast<ULONG>(SES_STATUS_LOGON_REJECTED));
  EXPECT_TRUE(logShows(*sesd, "next logon request in 2 s")) << sesd->log();

  EXPECT_EQ(logon(kPassword), static_cast<ULONG>(SES_STATUS_LOGON_ENTERED)) << sesd->log();
  // The PAM session opened (pam_loginuid, pam_limits, pam_env ...) and the login shell runs.
  EXPECT_TRUE(logShows(*sesd, "session of '" + person.name() + "' started")) << sesd->log();
  bool shellRuns = false;
  for (int i = 0; i < 100 && !shellRuns; ++i) {
    for (pid_t pid : person.processes()) shellRuns |= testsupport::commandOf(pid) == "bash";
    if (!shellRuns) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shellRuns);
  EXPECT_EQ(sesd->log().find(kPassword), std::string::npos);
}

TEST_F(SystemPam, LockedAndExpiredAccountsAreRefused) {
  ASSERT_EQ(testsupport::run({"usermod", "-L", person.name()}, {}, true).exitCode, 0);
  EXPECT_EQ(logon(kPassword), static_cast<ULONG>(SES_STATUS_LOGON_REJECTED));
  EXPECT_TRUE(logShows(*sesd, "logon of '" + person.name() + "': refused")) << sesd->log();

  ASSERT_EQ(testsupport::run({"usermod", "-U", person.name()}, {}, true).exitCode, 0);
  ASSERT_EQ(testsupport::run({"chage", "-E", "0", person.name()}, {}, true).exitCode, 0);
  EXPECT_EQ(logon(kPassword), static_cast<ULONG>(SES_STATUS_LOGON_REJECTED));
  EXPECT_TRUE(logShows(*sesd, "expired")) << sesd->log();
  EXPECT_TRUE(person.processes().empty());
}

}  // namespace
}  // namespace sesd_test

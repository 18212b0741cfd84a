// The PAM authority through the real service, with pam_wrapper standing in for the system's PAM
// configuration and pam_matrix holding the test's one account.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/sesd/sesd_harness.h"
#include "tests/support/pam_wrapper.h"
#include "tests/support/unix_account.h"

namespace sesd_test {
namespace {

constexpr const char* kModules = "/usr/lib/x86_64-linux-gnu/pam_wrapper";

class SesdPam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "pam.d").c_str(), 0700), 0);
    // Each passdb line reads user:password:service, so the last field has to equal the service
    // name passed with --pam. The password is stored in UTF-8, where C3 BC is the u-umlaut. The
    // unnamed stream is destroyed at the end of the statement, which writes the file out.
    std::ofstream(dir / "passdb") << anna << ":geheim\xC3\xBC:velkora-test\n";
    std::ofstream service(dir / "pam.d/velkora-test");
    for (const char* stack : {"auth", "account"}) {
      service << stack << " required " << kModules << "/pam_matrix.so passdb=" << (dir / "passdb")
              << "\n";
    }
    // Closed by hand because the stream lives until SetUp returns, and the daemon's start below
    // already needs the complete stack on disk.
    service.close();
    sesd.emplace(
        dir, std::vector<std::string>{"--pam", "velkora-test", "--pam-config-dir", dir / "pam.d"},
        testsupport::pamWrapperEnvironment(dir / "pam.d"));
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, SES_EVENTNUM_LOGON)) << sesd->log();
  }

  // Plays the logon daemon for one round: takes the request, returns it filled in, then waits for
  // the verdict. A missing event is recorded as a failure and yields a zeroed SESEVENT, so no
  // empty optional is dereferenced.
  SESEVENT logon(const std::string& user, const std::string& password) {
    auto request = daemon->wait(id);
    EXPECT_TRUE(request);
    if (!request) return {};
    EXPECT_EQ(request->EventData.Logon.AuthoritySource, 2u) << "PAM";
    fillLogon(*request, user, password);
    EXPECT_EQ(daemon->returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    auto done = daemon->wait(id);
    EXPECT_TRUE(done);
    return done ? *done : SESEVENT{};
  }

  // As root, an accepted logon must name a Unix account.
  testsupport::UnixAccount account;
  // Members initialise in declaration order, so this has to stay below account.
  const std::string anna = account.ok() ? account.name() : "anna";
  TempDir dir;
  std::optional<Sesd> sesd;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(SesdPam, RightPasswordAccepted) {
  const SESEVENT done = logon(anna, "geheim\x81");  // u-umlaut in code page 437
  EXPECT_EQ(done.Event, SES_EVENT_LOGON_DONE);
  EXPECT_EQ(done.EventStatus, SES_STATUS_LOGON_ENTERED) << sesd->log();
}

TEST_F(SesdPam, WrongPasswordRefused) {
  // The stored password without its last letter, so a matching prefix must not be enough.
  const SESEVENT done = logon(anna, "geheim");
  EXPECT_EQ(done.Event, SES_EVENT_LOGON_DONE);
  EXPECT_EQ(done.EventStatus, SES_STATUS_LOGON_REJECTED);
  EXPECT_NE(sesd->log().find("logon of '" + anna + "': refused"), std::string::npos) << sesd->log();
}

}  // namespace
}  // namespace sesd_test

// The path of a PAM prompt from end to end, short of the program itself: the real sesd and its
// real worker check a logon with a module that asks for a code, the real desktop shell on the
// headless display shows the dialog, the person types, and the logon is decided by what was typed.
// The test plays the program's daemon on the public socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/pm/headless.h"
#include "platform/pmwin.h"
#include "platform/shell/desktop_shell.h"
#include "platform/util/unique_fd.h"
#include "tests/sesd/sesd_harness.h"
#include "tests/support/unix_account.h"

namespace {

using namespace sesd_test;
constexpr int kDesktopFdInSesd = 9;

pm::HeadlessDisplay& screen() { return pm::headless(); }

bool dialogShows(const std::string& part) {
  return screen().waitUntil([&] {
    const std::string text = screen().text();
    return text.find("SES-Anmeldung") != std::string::npos && text.find(part) != std::string::npos;
  });
}

class PromptPath : public ::testing::Test {
 protected:
  void SetUp() override {
    screen();  // the desktop exists, as the program's WinInitialize would have made it
    ASSERT_TRUE(!person || person->ok());
    std::filesystem::create_directories(dir / "pam.d");
    // As root an accepted logon must name a Unix account: the module maps the name to the
    // temporary one.
    std::ofstream(dir / "pam.d/velkora-path")
        << "auth required " << TEST_PAM_MODULE << " password=Geheim-1 hidden=Kode-4711"
        << (person ? " user=" + person->name() : std::string()) << "\naccount required "
        << TEST_PAM_MODULE << "\nsession required " << TEST_PAM_MODULE << "\n";
    for (const char* records : {"utmp", "wtmp"}) std::ofstream(dir / records).flush();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const util::UniqueFd theirs(ends[1]);
    sesd.emplace(
        dir,
        std::vector<std::string>{"--pam", "velkora-path", "--pam-config-dir", dir / "pam.d",
                                 "--desktop-fd", std::to_string(kDesktopFdInSesd), "--utmp",
                                 dir / "utmp", "--wtmp", dir / "wtmp"},
        std::vector<std::string>{}, SESD_BINARY,
        std::vector<std::pair<int, int>>{{kDesktopFdInSesd, theirs.get()}});
    shell = std::make_unique<shell::DesktopShell>(util::UniqueFd(ends[0]));
    ASSERT_TRUE(startDaemon(*sesd, daemon, id, SES_EVENTNUM_LOGON | SES_EVENTNUM_LOGOFF))
        << sesd->log();
  }

  void TearDown() override {
    shell.reset();
    daemon.reset();
    sesd.reset();
  }

  // Enters the logon as the dialog would; the code goes into the prompt dialog once it shows.
  ULONG logon(const std::string& code) {
    auto request = daemon->wait(id);
    EXPECT_TRUE(request);
    if (!request) return 0;
    fillLogon(*request, "gast", "Geheim-1");
    EXPECT_EQ(daemon->returnEvent(*request, id, SES_STATUS_LOGON_ENTERED), SES_RC_OK);
    EXPECT_TRUE(dialogShows("Einmalcode:")) << screen().text() << "\n" << sesd->log();
    screen().type(code);
    EXPECT_TRUE(screen().waitUntil([&] {
      return screen().text().find(std::string(code.size(), '*')) != std::string::npos;
    })) << screen().text();
    EXPECT_EQ(screen().text().find(code), std::string::npos) << "a hidden answer shows as '*'";
    screen().key(VK_NEWLINE);
    auto done = daemon->wait(id);
    EXPECT_TRUE(done);
    if (!done) return 0;
    EXPECT_EQ(daemon->returnEvent(*done, id, SES_STATUS_SERVED), SES_RC_OK);
    return done->EventStatus;
  }

  std::optional<testsupport::UnixAccount> person =
      geteuid() == 0 ? std::make_optional<testsupport::UnixAccount>("vkpath") : std::nullopt;
  TempDir dir;
  std::optional<Sesd> sesd;
  std::unique_ptr<shell::DesktopShell> shell;
  std::optional<Client> daemon;
  ULONG id = 0;
};

TEST_F(PromptPath, TheCodeTypedIntoTheDialogDecidesTheLogon) {
  EXPECT_EQ(logon("Kode-0000"), SES_STATUS_LOGON_REJECTED) << sesd->log();
  EXPECT_TRUE(screen().waitUntil([] {
    return screen().text().find("SES-Anmeldung") == std::string::npos;
  })) << "the dialog goes with the check";
  EXPECT_EQ(logon("Kode-4711"), SES_STATUS_LOGON_ENTERED) << sesd->log();
  for (const char* secret : {"Geheim-1", "Kode-0000", "Kode-4711"})
    EXPECT_EQ(sesd->log().find(secret), std::string::npos) << secret;
}

}  // namespace

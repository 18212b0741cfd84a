// The who-check's rules on the machine's own accounts, with login.defs and nologin files of the
// test's own: which uid counts as a person's, and what refuses an account with which reason.
// The refusals through the real worker, with accounts made for the test, are in
// tests/logon_worker/runner_test.cpp.
#include "auth/who_check.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

TEST(WhoCheck, FirstPersonUidComesFromLoginDefs) {
  testsupport::TempDir dir;
  const std::pair<const char*, uid_t> cases[] = {
      {"UID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000},
      {"# UID_MIN 5\nSYS_UID_MIN 100\nUID_MIN 2000\n", 2000},
      {"UID_MIN\n", 1000},
      {"UID_MIN -4\n", 1000},
      {"", 1000},
  };
  for (const auto& [text, uid] : cases) {
    std::ofstream(dir / "login.defs") << text;
    EXPECT_EQ(auth::firstPersonUid(dir / "login.defs"), uid) << text;
  }
  EXPECT_EQ(auth::firstPersonUid(dir / "missing"), 1000u);
  std::ofstream(dir / "login.defs") << "UID_MIN 1000\nUID_MAX\t\t 65000\n";
  EXPECT_EQ(auth::lastPersonUid(dir / "login.defs"), 65000u);
  EXPECT_EQ(auth::lastPersonUid(dir / "missing"), 60000u);
}

TEST(WhoCheck, RulesForAnExistingAccount) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // uid 1 (daemon on Debian) stands for an account exactly at UID_MIN.
  const passwd* one = getpwuid(1);
  ASSERT_NE(one, nullptr);
  const std::string first = one->pw_name;
  testsupport::TempDir dir;
  std::ofstream(dir / "high") << "UID_MIN 70000\n";
  std::ofstream(dir / "low") << "UID_MIN 1000\n";
  std::ofstream(dir / "at-one") << "UID_MIN 1\n";
  std::ofstream(dir / "above-one") << "UID_MIN 2\n";
  std::ofstream(dir / "wide") << "UID_MIN 1\nUID_MAX 70000\n";
  std::ofstream(dir / "max-zero") << "UID_MIN 1\nUID_MAX 0\n";
  std::ofstream(dir / "nologin") << "maintenance\n";
  struct Case {
    const char* name;
    const char* loginDefs;
    bool allow;
    bool nologin;
    const char* why;  // empty: accepted
  };
  const Case cases[] = {
      {"nobody", "high", false, false, "is a system account (uid 65534)"},
      {"nobody", "high", true, false, "unprivileged nobody account"},
      {"nobody", "low", false, false, "unprivileged nobody account"},
      {"nobody", "wide", false, false, "unprivileged nobody account"},
      {first.c_str(), "at-one", true, false, ""},
      {first.c_str(), "at-one", false, true, "only root may log on"},
      {first.c_str(), "max-zero", true, false, "above UID_MAX (0)"},
      {"root", "low", false, false, "is root (uid 0)"},
      {"root", "low", true, true, ""},
      {"no-such-account-here", "low", true, false, "is no Unix account"},
      {first.c_str(), "at-one", false, false, ""},
      {first.c_str(), "above-one", false, false, "is a system account (uid 1)"},
  };
  for (const Case& c : cases) {
    auth::WhoRules rules;
    rules.allowSystemAccounts = c.allow;
    rules.loginDefs = dir / c.loginDefs;
    rules.nologin = c.nologin ? dir / "nologin" : dir / "absent";
    std::string error;
    std::string shown;
    const auto person = auth::whoRunsAsRoot(c.name, rules, error, &shown);
    const std::string what = std::string(c.name) + " " + c.loginDefs;
    if (c.why[0] == '\0') {
      ASSERT_TRUE(person) << what << ": " << error;
      const passwd* pw = getpwnam(c.name);
      EXPECT_EQ(person->uid, pw->pw_uid) << what;
      EXPECT_EQ(person->home, pw->pw_dir) << what;
      EXPECT_EQ(person->shell, pw->pw_shell) << what;
    } else {
      EXPECT_FALSE(person) << what;
      EXPECT_NE(error.find(c.why), std::string::npos) << what << ": " << error;
      // Public facts may be shown; whether a name exists may not.
      const bool unknown = error.find("is no Unix account") != std::string::npos;
      EXPECT_EQ(shown, unknown ? "" : c.nologin ? "maintenance" : "Systemkonto") << what;
    }
  }
}

// /etc/nologin's text reaches the person's status line as one bounded line of UTF-8.
TEST(WhoCheck, NoLoginTextIsShownAsOneBoundedLine) {
  const passwd* one = getpwuid(1);
  ASSERT_NE(one, nullptr);
  testsupport::TempDir dir;
  std::ofstream(dir / "login.defs") << "UID_MIN 1\n";
  const std::string longText(300, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"Wartung bis 18 Uhr.\nGrüße, die Verwaltung\n", "Wartung bis 18 Uhr. Grüße, die Verwaltung"},
      {"\x1b[2J  zu\r\n\tspät ", "[2J zu spät"},
      {"", "Anmeldungen sind gesperrt"},
      {longText, std::string(120, 'x')},
      // Cut before a character that would not fit whole.
      {std::string(119, 'x') + "ü", std::string(119, 'x')},
  };
  for (const auto& [text, line] : cases) {
    std::ofstream(dir / "nologin", std::ios::trunc) << text;
    auth::WhoRules rules;
    rules.loginDefs = dir / "login.defs";
    rules.nologin = dir / "nologin";
    std::string error;
    std::string shown;
    EXPECT_FALSE(auth::whoRunsAsRoot(one->pw_name, rules, error, &shown));
    EXPECT_EQ(shown, line);
  }
}

}  // namespace

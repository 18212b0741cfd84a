// The session command's runtime folder and program search, in-process: which folder it takes,
// what it accepts, what it repairs, what it refuses, and that a held folder stays as it is.
#include "velkora_session/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SessionPaths : public testing::Test {
 protected:
  testsupport::TempDir temp{"velkora-session-paths"};
  fs::path dir = temp.path();
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// As root the folder never depends on the environment: root's XDG_RUNTIME_DIR is closed to the
// desktop user, and a name under /tmp can be taken first by anyone.
TEST(SessionRuntimeFolder, RootUsesRunVelkoraUnlessOneIsNamed) {
  struct Case {
    std::string named;
    uid_t uid;
    const char* xdg;
    std::string folder;
  };
  const Case cases[] = {
      {"", 0, "/run/user/0", "/run/velkora"},
      {"", 0, nullptr, "/run/velkora"},
      {"/srv/vk", 0, "/run/user/0", "/srv/vk"},
      {"", 1000, "/run/user/1000", "/run/user/1000/velkora"},
      {"", 1000, nullptr, "/tmp/velkora-1000"},
      {"", 1000, "relative", "/tmp/velkora-1000"},
      {"/srv/vk", 1000, "/run/user/1000", "/srv/vk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named + " uid " + std::to_string(c.uid) + " " + (c.xdg ? c.xdg : "-"));
    EXPECT_EQ(velkora_session::runtimeFolderPath(c.named, c.uid, c.xdg), c.folder);
  }
}

// A named folder (and every folder of root's) is used as it is or refused: it and everything
// above it must be beyond the reach of other users.
TEST_F(SessionPaths, NamedFolderIsUsedOnlyWhereNobodyElseCanChangeIt) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // gets the folder, whose parent exists
    bool accepted;
    const char* reason;  // in the error when refused
  };
  const auto giveAway = [](const fs::path& p) { return lchown(p.c_str(), 65534, 65534) == 0; };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true, ""},
      {"ours, 0700", [](const fs::path& f) { mkdir(f.c_str(), 0700); }, true, ""},
      {"ours, 0710 as a session leaves it",
       [](const fs::path& f) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0710);
       },
       true, ""},
      {"ours but open to others",
       [](const fs::path& f) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0755);
       },
       false, "mode 0700 or 0710"},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, false, "not a folder"},
      {"a link to a folder",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-target");
         fs::create_directory_symlink(f.string() + "-target", f);
       },
       false, "not a folder"},
      {"another user's, 0700",
       [&](const fs::path& f) {
         mkdir(f.c_str(), 0700);
         // Only root can give a folder away; as another user the folder stays ours.
         if (!giveAway(f)) fs::remove(f);
       },
       !root, "another user"},
      {"in a folder others can write",
       [](const fs::path& f) { chmod(f.parent_path().c_str(), 0777); }, false,
       "another user could change"},
      {"in a sticky folder others can write, like /tmp",
       [](const fs::path& f) { chmod(f.parent_path().c_str(), 01777); }, true, ""},
      {"in another user's folder (as another user: one its group can write)",
       [&](const fs::path& f) {
         if (!root || !giveAway(f.parent_path())) chmod(f.parent_path().c_str(), 0770);
       },
       false, "another user could change"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = dir / std::to_string(++n);
    fs::create_directories(parent);
    chmod(parent.c_str(), 0755);
    const fs::path folder = parent / "velkora";
    c.prepare(folder);
    std::string error;
    const auto made = velkora_session::openRuntimeFolder(folder.string(), error);
    EXPECT_EQ(made.has_value(), c.accepted) << error;
    if (made) {
      EXPECT_EQ(made->path, folder.string());
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      EXPECT_EQ(modeOf(folder), 0700u) << "private while the service starts";
    } else {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_NE(error.find(folder.string()), std::string::npos) << error;
    }
  }
}

// A second session in the same folder is refused before it changes anything: the running one
// keeps the folder open to its desktop user.
TEST_F(SessionPaths, FolderHeldByASessionIsRefusedUnchanged) {
  const fs::path folder = dir / "velkora";
  std::string error;
  auto first = velkora_session::openRuntimeFolder(folder.string(), error);
  ASSERT_TRUE(first) << error;
  ASSERT_EQ(chmod(folder.c_str(), 0710), 0);
  const auto second = velkora_session::openRuntimeFolder(folder.string(), error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("already running in this runtime folder (" + folder.string() + ")"),
            std::string::npos)
      << error;
  EXPECT_EQ(modeOf(folder), 0710u);
  first.reset();
  const auto third = velkora_session::openRuntimeFolder(folder.string(), error);
  EXPECT_TRUE(third) << error;
  EXPECT_EQ(modeOf(folder), 0700u);
}

// An ordinary user's own runtime folder: $XDG_RUNTIME_DIR/velkora, made private if it was not.
// Run as that user (nobody, where the test runs as root) in a child.
TEST_F(SessionPaths, PersonalFolderIsMadePrivateOrRefused) {
  const bool root = geteuid() == 0;
  const uid_t uid = root ? 65534 : geteuid();
  const gid_t gid = root ? 65534 : getegid();
  if (root) {
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0) << "nobody passes through the test's folder";
  }
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    bool accepted;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"ours but open to others",
       [](const fs::path& f) {
         mkdir(f.c_str(), 0777);
         chmod(f.c_str(), 0755);
       },
       true},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
      {"a link to a folder",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-target");
         fs::create_directory_symlink(f.string() + "-target", f);
       },
       false},
  };
  enum Outcome { kAsExpected, kAcceptedWrongly, kRefusedWrongly, kElsewhere, kNotPrivate, kUnsaid };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path runtime = dir / std::to_string(++n);
    fs::create_directories(runtime);
    ASSERT_EQ(chown(runtime.c_str(), uid, gid), 0);
    const fs::path folder = runtime / "velkora";
    const int outcome = testsupport::exitStatusAs(uid, gid, [&] {
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      c.prepare(folder);
      std::string error;
      const auto made = velkora_session::openRuntimeFolder("", error);
      if (made.has_value() != c.accepted) return made ? kAcceptedWrongly : kRefusedWrongly;
      if (!made) return error.find(folder.string()) == std::string::npos ? kUnsaid : kAsExpected;
      if (made->path != folder.string() || !fs::is_directory(fs::symlink_status(folder)))
        return kElsewhere;
      return modeOf(folder) == 0700u ? kAsExpected : kNotPrivate;
    });
    EXPECT_EQ(outcome, kAsExpected) << "1 accepted wrongly, 2 refused wrongly, 3 another folder, "
                                       "4 not 0700, 5 the refusal does not name the folder, "
                                    << testsupport::kIdentityRefused << " cannot become the user";
  }
}

TEST_F(SessionPaths, ProgramsAreFoundBesideTheSessionFirstThenInPath) {
  const std::string name = "velkora-probe-" + std::to_string(getpid());
  const auto makeProgram = [&](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  makeProgram(dir / "a" / name, fs::perms::owner_read | fs::perms::owner_write);  // not runnable
  makeProgram(dir / "b" / name, fs::perms::owner_all);
  const ScopedEnv path("PATH", (dir / "a").string() + "::" + (dir / "b").string());
  EXPECT_EQ(velkora_session::findProgram(name), (dir / "b" / name).string());
  EXPECT_EQ(velkora_session::findProgram(name + "-missing"), std::nullopt);

  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / name;
  makeProgram(beside, fs::perms::owner_all);
  EXPECT_EQ(velkora_session::findProgram(name), beside.string());
  fs::remove(beside);
}

}  // namespace

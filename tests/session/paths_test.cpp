// The session command's runtime folder and program search, in-process: what it accepts, what it
// repairs and what it refuses.
#include "session/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then restores its earlier value, or
// unsets it if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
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
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class SessionPaths : public testing::Test {
 protected:
  testsupport::TempDir temp{"velkora-session-paths"};
  // Declared after temp because it is initialised from it.
  fs::path dir = temp.path();
};

// Permission bits without the file type; lstat reports on a link itself, not its target.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SessionPaths, RuntimeFolderIsMadePrivateOrRefused) {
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
         // The umask trims the mode given to mkdir, so chmod sets exactly 0755.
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
      {"another user's",
       [](const fs::path& f) {
         mkdir(f.c_str(), 0700);
         // Only root can give a folder away; as another user the folder stays ours.
         if (chown(f.c_str(), 65534, 65534) != 0) fs::remove(f);
       },
       geteuid() != 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered parent, so nothing one case leaves behind reaches the next.
    const fs::path runtime = dir / std::to_string(++n);
    fs::create_directories(runtime);
    const ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path folder = runtime / "velkora";
    c.prepare(folder);
    std::string error;
    const auto made = session::makeRuntimeFolder(error);
    EXPECT_EQ(made.has_value(), c.accepted) << error;
    if (made) {
      EXPECT_EQ(*made, folder.string());
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      EXPECT_EQ(modeOf(folder), 0700u);
    } else {
      EXPECT_NE(error.find(folder.string()), std::string::npos) << error;
    }
  }
}

TEST_F(SessionPaths, ProgramsAreFoundBesideTheSessionFirstThenInPath) {
  // The process id keeps the name from matching an installed program or a parallel run's file.
  const std::string name = "velkora-probe-" + std::to_string(getpid());
  const auto makeProgram = [&](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  makeProgram(dir / "a" / name, fs::perms::owner_read | fs::perms::owner_write);  // not runnable
  makeProgram(dir / "b" / name, fs::perms::owner_all);
  // The search must pass over a's copy, which has no execute bit, and the empty entry between the
  // colons to reach b.
  const ScopedEnv path("PATH", (dir / "a").string() + "::" + (dir / "b").string());
  EXPECT_EQ(session::findProgram(name), (dir / "b" / name).string());
  EXPECT_EQ(session::findProgram(name + "-missing"), std::nullopt);

  // This file lies outside the temporary folder, so it is removed by hand below; b's copy is still
  // in PATH, which shows that the neighbour wins.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / name;
  makeProgram(beside, fs::perms::owner_all);
  EXPECT_EQ(session::findProgram(name), beside.string());
  fs::remove(beside);
}

}  // namespace

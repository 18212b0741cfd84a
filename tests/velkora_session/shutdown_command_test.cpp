// The command run after a clean shutdown: its success, its failure and a hang, each reported, and
// a hanging command killed with everything it started.
#include "velkora_session/shutdown_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command with standard error caught in a file; returns the exit code and what it said.
std::pair<int, std::string> runCaught(const std::string& command, std::chrono::milliseconds limit,
                                      const fs::path& errFile) {
  const int saved = dup(STDERR_FILENO);
  const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(err, STDERR_FILENO);
  close(err);
  const int code = velkora_session::runShutdownCommand(command, limit);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(errFile);
  return {code, std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST(ShutdownCommand, SucceedsFailsOrIsKilledAndSaysWhich) {
  testsupport::TempDir temp("velkora-shutdown-command");
  const std::string mark = temp / "mark";
  const std::string pidFile = temp / "pid";
  struct Case {
    std::string command;
    std::chrono::milliseconds limit;
    int code;
    std::string said;  // empty: says nothing
  };
  const Case cases[] = {
      {"touch " + mark, 10s, 0, ""},
      {"exit 3", 10s, 1, "failed with exit status 3"},
      {"kill -9 $$", 10s, 1, "was killed by signal 9"},
      // A child in the background holding on: the whole group goes when the time is up.
      {"sleep 300 & echo $! > " + pidFile + "; wait", 500ms, 1, "did not finish in 1 s"},
      {"/nonexistent/poweroff", 10s, 1, "failed with exit status 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto [code, said] = runCaught(c.command, c.limit, temp / "err");
    EXPECT_EQ(code, c.code);
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
  EXPECT_TRUE(fs::exists(mark));
  std::ifstream in(pidFile);
  pid_t background = 0;
  ASSERT_TRUE(in >> background);
  EXPECT_FALSE(testsupport::alive(background));
}

}  // namespace

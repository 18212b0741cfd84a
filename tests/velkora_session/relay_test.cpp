// The terminal relay as root, where velkora runs as the desktop user on a terminal of its own:
// the real velkora-session on a pseudo-terminal of this test, with a stand-in for velkora
// (terminal_standin) that echoes what comes over the terminal link. Bytes of every value pass
// both ways in order, also more than any buffer on the way holds; what velkora writes on its own
// terminal still reaches the real one; a size change and a hang-up reach velkora; and velkora's
// last words reach the terminal before the session puts it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SessionRelay : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: velkora runs on a terminal of its own only then";
    // The desktop user passes through to the runtime folder, and the stand-in, running as that
    // user, writes its events beside itself.
    chmod(home.c_str(), 0711);
    fs::create_directories(bin);
    chmod(bin.c_str(), 0777);
    fs::create_directories(home / "run");
    chmod((home / "run").c_str(), 0711);
    // velkora-session takes its programs from its own folder: a copy of it with the stand-in.
    const fs::path built = fs::path(VELKORA_SESSION_BINARY).parent_path();
    fs::copy_file(VELKORA_SESSION_BINARY, bin / "velkora-session");
    fs::create_symlink(built / "sesd", bin / "sesd");
    fs::create_symlink(built / "ses-account", bin / "ses-account");
    fs::create_symlink(TERMINAL_STANDIN_BINARY, bin / "velkora");
    const auto added = testsupport::run(
        {(built / "ses-account").string(), "--file", accounts(), "--stdin", "add", "relay"},
        "Relay-Kennwort-1\n");
    ASSERT_EQ(added.exitCode, 0);
  }

  void TearDown() override {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string accounts() const { return (home / "accounts").string(); }

  // Starts the session on a new terminal; true once the stand-in has said it is ready on the link
  // and on its own terminal.
  bool start() {
    pty.emplace(80, 24);
    shown.clear();
    status_.reset();
    tcgetattr(pty->master(), &modesAtStart);
    std::vector<std::string> argv = {(bin / "velkora-session").string(), "--runtime-folder",
                                     (home / "run" / "velkora").string(), "--accounts", accounts()};
    std::vector<std::string> env = {"TERM=xterm", "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    pid_ = pty->spawn([&] {
      std::vector<char*> args, envp;
      for (std::string& a : argv) args.push_back(a.data());
      for (std::string& e : env) envp.push_back(e.data());
      args.push_back(nullptr);
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
    });
    return readUntil([](const std::string& s) {
      return s.find("READY 80x24\r\n") != std::string::npos &&
             s.find("ON THE TERMINAL") != std::string::npos;
    });
  }

  bool readUntil(const std::function<bool(const std::string&)>& done) {
    const auto end = Clock::now() + 30s;
    while (!done(shown)) {
      if (Clock::now() >= end || !pty->readSome(shown, 100ms)) {
        if (Clock::now() >= end || exited()) return done(shown);
      }
    }
    return true;
  }

  bool exited() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  // Waits for the session's end, reading what it shows until the terminal closes (unless it
  // was hung up); its exit code, -1 after a signal.
  int waitExit(bool hungUp) {
    if (!hungUp) shown += pty->readToEnd();
    int status = 0;
    if (!status_ && waitpid(pid_, &status, 0) == pid_) status_ = status;
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  // The signals the stand-in took, one name a line; it records each before it answers it, and
  // the session has reaped it before it ends.
  std::string events() const {
    std::ifstream in(bin / "events");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testsupport::TempDir temp{"velkora-session-relay"};
  fs::path home = temp.path();
  fs::path bin = home / "bin";
  std::optional<testsupport::Pty> pty;
  std::string shown;
  termios modesAtStart{};  // the terminal's modes before the session took it
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(SessionRelay, BytesPassBothWaysInOrderAndTheSizeFollows) {
  ASSERT_TRUE(start()) << shown;
  // Every byte value, far more than a pipe, socket or terminal buffer holds, typed while the echo
  // is read: nothing may be lost, doubled or reordered on either way.
  std::string sent(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : sent) c = static_cast<char>(random());
  std::string echoed;
  std::size_t typed = 0;
  const auto end = Clock::now() + 60s;
  while (echoed.size() < sent.size() && Clock::now() < end) {
    pollfd p{pty->master(), static_cast<short>(POLLIN | (typed < sent.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLOUT) {
      const std::size_t chunk = std::min<std::size_t>(4096, sent.size() - typed);
      const ssize_t n = write(pty->master(), sent.data() + typed, chunk);
      if (n > 0) typed += static_cast<std::size_t>(n);
    }
    if (p.revents & POLLIN) pty->readSome(echoed, 0ms);
  }
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "first difference at byte "
                              << std::distance(
                                     sent.begin(),
                                     std::mismatch(sent.begin(), sent.end(), echoed.begin()).first);

  shown.clear();
  pty->setSize(100, 30);
  EXPECT_TRUE(readUntil([](const std::string& s) {
    return s.find("SIZE 100x30\r\n") != std::string::npos;
  })) << shown;
  EXPECT_NE(events().find("WINCH\n"), std::string::npos);
}

// However the session ends, velkora hears of it, and what it writes while ending still reaches
// the terminal before the session puts the terminal's modes back.
TEST_F(SessionRelay, EveryWayOutReachesVelkoraAndItsLastWordsTheTerminal) {
  struct Case {
    const char* name;
    bool hangUp;  // else SIGTERM to the session
    const char* heard;
  };
  for (const Case& c : {Case{"SIGTERM", false, "TERM"}, Case{"hang-up", true, "HUP"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(bin / "events");
    ASSERT_TRUE(start()) << shown;
    if (c.hangUp) {
      pty->hangUp();
    } else {
      kill(pid_, SIGTERM);
    }
    const int code = waitExit(c.hangUp);
    EXPECT_NE(events().find(std::string(c.heard) + "\n"), std::string::npos) << events();
    if (c.hangUp) continue;  // the terminal is gone with its master
    EXPECT_EQ(code, 0) << shown;
    EXPECT_NE(shown.find("BYE\r\n"), std::string::npos) << shown;
    termios after{};
    ASSERT_EQ(tcgetattr(pty->master(), &after), 0);
    EXPECT_EQ(after.c_lflag, modesAtStart.c_lflag);
    EXPECT_EQ(after.c_iflag, modesAtStart.c_iflag);
    EXPECT_EQ(after.c_oflag, modesAtStart.c_oflag);
  }
}

}  // namespace

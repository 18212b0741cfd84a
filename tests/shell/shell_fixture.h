// The desktop shell's tests' fixtures: the service's end of the desktop channel (a socket pair)
// with a shell on the other end, on the headless display, and a session's pty whose terminal side
// the test keeps, as a program in the session would, which may flood it. Used by the shell's tests
// of the status line and of the command window, and by the control window's test under a flood.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/cp437/cp437.h"
#include "platform/pm/headless.h"
#include "platform/pmwin.h"
#include "platform/shell/desktop_shell.h"
#include "platform/util/unique_fd.h"
#include "tests/support/eventually.h"

namespace shelltest {

using namespace std::chrono_literals;
using ses::desktop::Kind;
using ses::desktop::Message;
using testsupport::eventually;

inline pm::HeadlessDisplay& screen() { return pm::headless(); }

// The service's end of the desktop channel and a shell on the other.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen();  // the desktop exists, as the program's WinInitialize would have made it
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    service_.reset(pair[0]);
    shell_ = std::make_unique<shell::DesktopShell>(
        util::UniqueFd(pair[1]), shell::Scrollback::kDefaultMaxLines, redrawInterval_);
  }
  void TearDown() override {
    shell_.reset();
    screen().resize(80, 24);  // the next test starts on the desktop every test expects
  }

  void send(Kind kind, std::uint32_t delay = 0) {
    Message m;
    m.kind = kind;
    m.delaySeconds = delay;
    ASSERT_TRUE(ses::desktop::send(service_.get(), m));
  }

  util::UniqueFd service_;
  std::unique_ptr<shell::DesktopShell> shell_;
  // Set by a fixture's constructor, before the shell starts.
  std::chrono::milliseconds redrawInterval_ = shell::DesktopShell::kRedrawInterval;
};

// A session's pty: the shell gets the master, the test keeps the terminal side in raw mode, as a
// program in the session that reads keys one by one.
class Session {
 public:
  Session() {
    int master = -1, terminal = -1;
    EXPECT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    master_.reset(master);
    terminal_.reset(terminal);
    termios modes{};
    tcgetattr(terminal, &modes);
    cfmakeraw(&modes);
    tcsetattr(terminal, TCSANOW, &modes);
  }
  util::UniqueFd takeMaster() { return std::move(master_); }
  int terminal() const { return terminal_.get(); }
  void end() { terminal_.reset(); }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(terminal_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{terminal_.get(), POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `expected` has arrived (true) or nothing more comes for a generous while.
  bool readUntil(std::string_view expected, std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(expected) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{terminal_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(terminal_.get(), buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  winsize size() const {
    winsize ws{};
    ioctl(terminal_.get(), TIOCGWINSZ, &ws);
    return ws;
  }

 private:
  util::UniqueFd master_;
  util::UniqueFd terminal_;
};

// A program in a session that writes lines without end, from a thread of its own, until stopped.
class Flood {
 public:
  explicit Flood(Session& session) : thread_([this, fd = session.terminal()] { run(fd); }) {}
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  std::size_t written() const { return written_; }

 private:
  void run(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string line = "flood flood flood flood flood flood flood flood flood\r\n";
    std::string block;
    while (block.size() < 4096) block += line;
    while (!stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n > 0) written_ += static_cast<std::size_t>(n);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

class CommandWindowTest : public ShellTest {
 protected:
  // Opens the session's window for `user` and waits until it is the active frame.
  void open(const std::string& user = "anna") {
    Message m;
    m.kind = Kind::SessionOpened;
    m.user = user;
    m.pty = session_.takeMaster();
    ASSERT_TRUE(ses::desktop::send(service_.get(), m));
    ASSERT_TRUE(eventually([&] { return activeTitle() == "Befehlszeile - " + user; }))
        << activeTitle();
    frame_ = WinQueryActiveWindow(HWND_DESKTOP);
  }

  static std::string activeTitle() {
    const HWND active = WinQueryActiveWindow(HWND_DESKTOP);
    char title[128] = {};
    if (active == NULLHANDLE || WinQueryWindowText(active, sizeof title, title) <= 0) return {};
    return cp437::toUtf8(title);
  }

  // The first cell of the grid that shows `ch` as a terminal cell.
  static std::optional<pm::Cell> terminalCell(char32_t ch) {
    const pm::CellGrid g = screen().grid();
    for (int r = 0; r < g.rows(); ++r) {
      for (int c = 0; c < g.cols(); ++c) {
        const pm::Cell& cell = g.at(c, r);
        if (cell.style == pm::Style::Terminal && cell.text == ch) return cell;
      }
    }
    return std::nullopt;
  }

  Session session_;
  HWND frame_ = NULLHANDLE;
};

}  // namespace shelltest

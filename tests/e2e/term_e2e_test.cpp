// The real velkora binary in a tmux pane, against a scripted SES service: the logon dialog and
// the control window look exactly like the window manager's golden screens, typed keys (an umlaut
// among them) reach the service as code page 437 bytes, the control window appears after a
// successful logon, Ctrl+A starts a log-off, and after SIGTERM the pane is a normal shell again.
// The first dialog is centred on the terminal's real size at every start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ses/ses.h"
#include "tests/support/scripted_ses_server.h"

namespace {

using namespace std::chrono_literals;

// Runs a program and returns what it wrote to standard output.
std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

class Tmux {
 public:
  explicit Tmux(const std::string& folder)
      : socket_("velkora-term-e2e-" + std::to_string(::getpid())), config_(folder + "/tmux.conf") {
    std::ofstream(config_) << "set -g default-terminal tmux-256color\n"
                              "set -s extended-keys on\n"
                              "set -s escape-time 0\n";
  }
  ~Tmux() { tmux({"kill-server"}); }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", config_});
    return run(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p"}); }
  std::string format(const std::string& f) {
    std::string s = tmux({"display-message", "-p", f});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits (guarded against hangs only) until the pane shows `text`.
  bool waitForText(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (screen().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string socket_;
  std::string config_;
};

// A screen the window manager's own tests hold as text (UTF-8, trailing blanks cut, as tmux
// shows a pane).
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELKORA_GOLDEN_DIR) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where `label` starts on a pane's screen (first match from the top), as tmux reports a shown
// cursor: "1 col row". Columns count characters, not UTF-8 bytes.
std::string cursorOn(const std::string& screen, const std::string& label) {
  int row = 0;
  for (std::size_t start = 0; start < screen.size(); ++row) {
    const std::size_t end = std::min(screen.find('\n', start), screen.size());
    const std::string line = screen.substr(start, end - start);
    if (const std::size_t at = line.find(label); at != std::string::npos) {
      int col = 0;
      for (std::size_t i = 0; i < at; ++i) col += (line[i] & 0xC0) != 0x80;
      return "1 " + std::to_string(col) + " " + std::to_string(row);
    }
    start = end + 1;
  }
  return "not on the screen";
}

// Waits (guarded against hangs only) until the pane shows its cursor on `label`.
bool cursorArrives(Tmux& tmux, const std::string& label) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (tmux.format("#{cursor_flag} #{cursor_x} #{cursor_y}") == cursorOn(tmux.screen(), label))
      return true;
  }
  return false;
}

SESEVENT event(ULONG code, ULONG id, ULONG status = 0) {
  SESEVENT e{};
  e.DaemonID = 7;
  e.ReqPID = 1;
  e.ReqTID = 1;
  e.EventID = id;
  e.Event = code;
  e.EventStatus = status;
  return e;
}

TEST(TerminalEndToEnd, LogonControlWindowLogOffAndCleanEnd) {
  ::setenv("LC_ALL", "C.UTF-8", 1);  // tmux reads and writes UTF-8
  sestest::ScriptedSesServer ses;
  SESEVENT logon = event(0x20000004, 1);
  logon.EventData.Logon.CUHandle = 0x11;
  logon.EventData.Logon.AuthoritySource = 0x22;
  ses.queueEvent(logon);

  const std::string folder = ses.socketPath().substr(0, ses.socketPath().rfind('/'));
  Tmux tmux(folder);
  const std::string pane =
      std::string("'") + VELKORA_BINARY + "'; echo \"ended $?\"; stty -a; exec sleep 600";
  tmux.tmux({"new-session", "-d", "-x", "80", "-y", "24", "-e", "SES_SOCKET=" + ses.socketPath(),
             "-e", "LANG=C.UTF-8", "sh", "-c", pane});

  ASSERT_TRUE(ses.waitForRegistration(10s));
  ASSERT_TRUE(tmux.waitForText("SES-Anmeldedialog")) << tmux.screen();
  // The terminal shows exactly the window manager's picture, cell for cell.
  EXPECT_EQ(tmux.screen(), golden("logon_80x24_empty.txt"));
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");

  tmux.tmux({"send-keys", "-l", "J\u00fcrgen"});
  tmux.tmux({"send-keys", "Tab"});
  tmux.tmux({"send-keys", "-l", "geheim"});
  ASSERT_TRUE(tmux.waitForText("******")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("geheim"), std::string::npos) << "the password is never shown";
  // The terminal shows its cursor on the focused control, for a screen reader: on the button,
  // at its label; Enter there chooses it.
  tmux.tmux({"send-keys", "Tab"});
  EXPECT_TRUE(cursorArrives(tmux, "OK")) << tmux.format("#{cursor_flag} #{cursor_x} #{cursor_y}");
  tmux.tmux({"send-keys", "Enter"});

  const auto answer = ses.waitForReturn(10s);
  ASSERT_TRUE(answer);
  const SESLOGON& typed = answer->EventData.Logon;
  EXPECT_EQ(answer->EventStatus, 1u);
  EXPECT_EQ(typed.UserNameLen, 6u);
  EXPECT_EQ(std::string(typed.UserName), "J\x81rgen");
  EXPECT_EQ(typed.UserTokenLen, 6u);
  EXPECT_EQ(std::string(typed.UserToken), "geheim");

  // Logged on: the control window comes up with its menu bar.
  ses.queueEvent(event(0x40000004, 2, 1));
  ASSERT_TRUE(ses.waitForReturn(10s));
  ASSERT_TRUE(tmux.waitForText("SES")) << tmux.screen();
  EXPECT_EQ(tmux.screen(), golden("control_window.txt"));
  EXPECT_TRUE(cursorArrives(tmux, "SES")) << "no field: the cursor is on the menu bar";

  tmux.tmux({"send-keys", "C-a"});
  const auto start = ses.waitForStart(10s);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Event, 8u);
  // Ctrl+Shift+A arrives through modifyOtherKeys as its own sequence (tmux: ESC [ 65 ; 6 u).
  tmux.tmux({"send-keys", "C-S-a"});
  const auto again = ses.waitForStart(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Event, 8u);

  const std::string shell = tmux.format("#{pane_pid}");
  const std::string velkora = run({"pgrep", "-P", shell});
  ASSERT_FALSE(velkora.empty());
  ::kill(std::atoi(velkora.c_str()), SIGTERM);
  ASSERT_TRUE(tmux.waitForText("ended 143")) << tmux.screen();
  const std::string after = tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  EXPECT_EQ(tmux.format("#{mouse_any_flag}"), "0");
  EXPECT_EQ(after.find("-icanon"), std::string::npos) << after;
  EXPECT_EQ(after.find("-echo "), std::string::npos) << after;
  EXPECT_NE(after.find("icanon"), std::string::npos) << after;
}

// Where the logon dialog's frame sits on a screen: the rows of its top and bottom borders and the
// column of its top-left corner (the rows before it are blank, so bytes count as columns).
struct FramePlace {
  int top = -1;
  int bottom = -1;
  std::size_t left = std::string::npos;
  bool operator==(const FramePlace&) const = default;
};

FramePlace framePlace(const std::string& screen) {
  FramePlace place;
  std::size_t start = 0;
  for (int row = 0; start < screen.size(); ++row) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (place.top < 0 && line.find("\u2554") != std::string::npos) {
      place.top = row;
      place.left = line.find("\u2554");
    }
    if (line.find("\u255a") != std::string::npos) place.bottom = row;
    start = end + 1;
  }
  return place;
}

// The desktop must know the terminal's size before the program places its first window; a start
// that raced the display's first size report centred the dialog on 80x24.
TEST(TerminalEndToEnd, FirstDialogIsCentredOnTheRealSizeAtEveryStart) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  const FramePlace expected = framePlace(golden("logon_100x30.txt"));
  ASSERT_GE(expected.top, 0);
  for (int start = 1; start <= 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    sestest::ScriptedSesServer ses;
    ses.queueEvent(event(0x20000004, 1));
    const std::string folder = ses.socketPath().substr(0, ses.socketPath().rfind('/'));
    Tmux tmux(folder);
    const std::string pane = std::string("exec '") + VELKORA_BINARY + "'";
    tmux.tmux({"new-session", "-d", "-x", "100", "-y", "30", "-e", "SES_SOCKET=" + ses.socketPath(),
               "-e", "LANG=C.UTF-8", "sh", "-c", pane});
    ASSERT_TRUE(tmux.waitForText("SES-Anmeldedialog")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_EQ(framePlace(screen), expected) << screen;
    ::kill(std::atoi(tmux.format("#{pane_pid}").c_str()), SIGTERM);
  }
}

}  // namespace

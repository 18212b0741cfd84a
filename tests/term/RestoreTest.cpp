// Every way a process with a terminal display can end gives the terminal back: a child runs the
// display on a pseudo-terminal and ends by exit(), by SIGTERM, SIGHUP, SIGINT or SIGQUIT, or by a
// crash (also on a 32 KiB thread); the parent checks the reset bytes, the modes and how the
// child ended.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/term/TermDisplay.h"
#include "tests/term/FakeDesktop.h"

namespace {

void* crashOnSmallStack(void*) {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  return nullptr;
}

// The child: a display on its terminal, then the way out that the parent names.
[[noreturn]] void runChild(int commands) {
  const struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  term::TermDisplay::blockSignals();
  termtest::FakeDesktop desktop(80, 24);
  desktop.text(1, 1, "Velkora");
  auto display =
      term::TermDisplay::create(desktop, {STDIN_FILENO, STDOUT_FILENO, "xterm-256color", true});
  if (!display) ::_exit(90);
  display->invalidate();
  char how = 0;
  if (::read(commands, &how, 1) != 1) ::_exit(91);
  switch (how) {
    case 'x':
      std::exit(0);  // static clean-up and atexit, the display still alive
    case 'a':
      std::abort();
    case 's': {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 32768);
      pthread_t thread;
      pthread_create(&thread, &attr, crashOnSmallStack, nullptr);
      pthread_join(thread, nullptr);
      ::_exit(92);
    }
    default:
      for (;;) ::pause();  // the parent sends a signal
  }
}

struct Ending {
  const char* name;
  char how;
  int signal;  // sent by the parent when how is 'w'; else the signal the child dies of, or 0
};

struct Outcome {
  std::string output;  // everything written after the display started
  int status = 0;
  struct termios modes {};
};

Outcome run(const Ending& ending) {
  Outcome outcome;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return outcome;
  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child == 0) {
    ::close(pipeFds[1]);
    runChild(pipeFds[0]);
  }
  ::close(pipeFds[0]);
  if (child < 0) return outcome;

  std::string started;
  char buf[4096];
  while (started.find("Velkora") == std::string::npos) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    started.append(buf, static_cast<std::size_t>(n));
  }
  [[maybe_unused]] const ssize_t w = ::write(pipeFds[1], &ending.how, 1);
  if (ending.how == 'w') ::kill(child, ending.signal);
  for (;;) {  // until the child's side is closed for good
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<std::size_t>(n));
  }
  ::waitpid(child, &outcome.status, 0);
  ::tcgetattr(master, &outcome.modes);
  ::close(master);
  ::close(pipeFds[1]);
  return outcome;
}

TEST(TerminalRestore, EveryWayOutGivesTheTerminalBack) {
  const Ending endings[] = {
      {"exit", 'x', 0},
      {"SIGTERM", 'w', SIGTERM},
      {"SIGHUP", 'w', SIGHUP},
      {"SIGINT", 'w', SIGINT},
      {"SIGQUIT", 'w', SIGQUIT},
      {"abort", 'a', SIGABRT},
      {"segfault on a 32 KiB thread", 's', SIGSEGV},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const Outcome o = run(ending);
    for (const char* reset : {"\x1b[?1006l\x1b[?1000l\x1b[>4m", "\x1b[?25h", "\x1b[?1049l"}) {
      EXPECT_NE(o.output.find(reset), std::string::npos)
          << testing::PrintToString(reset) << " in " << testing::PrintToString(o.output);
    }
    EXPECT_NE(o.modes.c_lflag & ICANON, 0u);
    EXPECT_NE(o.modes.c_lflag & ECHO, 0u);
    if (ending.signal == 0) {
      EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    } else {
      // The process still dies of its signal, so its parent learns why.
      EXPECT_TRUE(WIFSIGNALED(o.status)) << o.status;
      EXPECT_EQ(WTERMSIG(o.status), ending.signal);
    }
  }
}

}  // namespace

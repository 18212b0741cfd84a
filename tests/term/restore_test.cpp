// Every way a process with a terminal display can end gives the terminal back: a child runs the
// display on a pseudo-terminal and ends by exit(), by the session's end key, by SIGTERM, SIGHUP,
// SIGINT or SIGQUIT, or by a crash (also on a 32 KiB thread); the parent checks the reset bytes,
// the modes and how the child ended. A terminal without an alternate screen (TERM=linux) gets the
// desktop cleared.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/term/term_display.h"
#include "tests/support/pty.h"
#include "tests/term/fake_desktop.h"

namespace {

// A real memory fault (a page nobody may touch), which no sanitizer reports as undefined
// behaviour before it happens.
void* crashOnSmallStack(void*) {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own handler takes the fault after ours and ends the process with an exit
// status (1 for AddressSanitizer, 66 for ThreadSanitizer).
constexpr bool kSanitizerEndsFaults = true;
#else
constexpr bool kSanitizerEndsFaults = false;
#endif

// The child: a display on its terminal, then the way out that the parent names.
[[noreturn]] void runChild(int commands, const char* termType) {
  const struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  termtest::FakeDesktop desktop(80, 24);
  desktop.text(1, 1, "Velkora");
  auto display = term::TermDisplay::create(desktop, {STDIN_FILENO, STDOUT_FILENO, termType, true});
  if (!display) ::_exit(90);
  display->invalidate();
  char how = 0;
  if (::read(commands, &how, 1) != 1) ::_exit(91);
  switch (how) {
    case 'x':
      std::exit(0);  // static clean-up and atexit, the display still alive
    case 'a':
      std::abort();
    case 'e':
      display->endSession();  // what the window manager does on the session's end key
      ::alarm(10);            // a guard: the display takes the signal and dies of it
      for (;;) ::pause();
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

// The child on a pseudo-terminal, seen from the parent.
class DisplayChild {
 public:
  explicit DisplayChild(const char* termType = "xterm-256color") {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = pty_.spawn([&] {
      ::close(pipeFds[1]);
      runChild(pipeFds[0], termType);
    });
    ::close(pipeFds[0]);
    commands_ = pipeFds[1];
    readUntil("Velkora");
  }
  ~DisplayChild() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (commands_ >= 0) ::close(commands_);
  }

  pid_t pid() const { return pid_; }
  void command(char how) { [[maybe_unused]] const ssize_t n = ::write(commands_, &how, 1); }
  // Reads until `text` came or the child's side closed; returns what was read.
  std::string readUntil(const std::string& text) { return pty_.readUntil(text); }
  std::string readToEnd() { return pty_.readToEnd(); }
  tcflag_t localModes() const {
    struct termios modes {};
    ::tcgetattr(pty_.master(), &modes);
    return modes.c_lflag;
  }
  int wait(int options = 0) {
    int status = 0;
    ::waitpid(pid_, &status, options);
    if (!WIFSTOPPED(status)) status_ = status;
    return status;
  }
  void hangUp() { pty_.hangUp(); }

 private:
  testsupport::Pty pty_;
  int commands_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
};

const char* const kResets[] = {"\x1b[?1003l\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[>4m",
                               "\x1b[?25h", "\x1b[?1049l"};

// How each terminal is given back after the last picture: the alternate screen left, or, where
// there is none, the screen cleared (never both: clearing the main screen would take the
// person's shell output with it).
struct Terminal {
  const char* type;
  std::vector<const char*> resets;
  const char* clear;
  bool clears;
};

const Terminal kTerminals[] = {
    {"xterm-256color", {kResets[0], kResets[1], kResets[2]}, "\x1b[H\x1b[2J", false},
    {"linux", {kResets[0], kResets[1]}, "\x1b[H\x1b[J", true},
};

// What the child wrote after it last drew the desktop.
std::string afterLastPicture(const std::string& output) {
  const std::size_t last = output.rfind("Velkora");
  return last == std::string::npos ? output : output.substr(last);
}

struct Ending {
  const char* name;
  char how;    // 'w': the parent sends `signal`; else the child's own way out
  int signal;  // the signal the child dies of, or 0 for exit status 0
};

TEST(TerminalRestore, EveryWayOutGivesTheTerminalBack) {
  const Ending endings[] = {
      {"exit", 'x', 0},
      {"the session's end key", 'e', 0},
      {"SIGTERM", 'w', SIGTERM},
      {"SIGHUP", 'w', SIGHUP},
      {"SIGINT", 'w', SIGINT},
      {"SIGQUIT", 'w', SIGQUIT},
      // Any other signal that ends a process by default ends it the same way.
      {"SIGUSR1", 'w', SIGUSR1},
      {"SIGALRM", 'w', SIGALRM},
      {"abort", 'a', SIGABRT},
      {"segfault on a 32 KiB thread", 's', SIGSEGV},
  };
  for (const Terminal& terminal : kTerminals) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(terminal.type) + ", " + ending.name);
      DisplayChild child(terminal.type);
      child.command(ending.how);
      if (ending.how == 'w') ::kill(child.pid(), ending.signal);
      const std::string output = afterLastPicture(child.readToEnd());
      const int status = child.wait();
      for (const char* reset : terminal.resets) {
        EXPECT_NE(output.find(reset), std::string::npos)
            << testing::PrintToString(reset) << " in " << testing::PrintToString(output);
      }
      EXPECT_EQ(output.find(terminal.clear) != std::string::npos, terminal.clears)
          << testing::PrintToString(output);
      EXPECT_NE(child.localModes() & ICANON, 0u);
      EXPECT_NE(child.localModes() & ECHO, 0u);
      if (ending.signal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else if (ending.signal == SIGSEGV && kSanitizerEndsFaults) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
      } else {
        // The process still dies of its signal, so its parent learns why.
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), ending.signal);
      }
    }
  }
}

// Closing the terminal ends the process as SIGHUP does.
TEST(TerminalRestore, HangUpEndsTheProcess) {
  DisplayChild child;
  child.command('w');
  child.hangUp();
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

// SIGTSTP gives the terminal back while stopped; SIGCONT takes it again and redraws.
TEST(TerminalRestore, JobControlSuspendsAndResumes) {
  DisplayChild child;
  child.command('w');
  ::kill(child.pid(), SIGTSTP);
  const int stopped = child.wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(stopped)) << stopped;
  const std::string suspended = child.readUntil("\x1b[?1049l");
  EXPECT_NE(suspended.find(kResets[0]), std::string::npos) << testing::PrintToString(suspended);
  EXPECT_NE(child.localModes() & ICANON, 0u);

  ::kill(child.pid(), SIGCONT);
  std::string resumed = child.readUntil("\x1b[?1006h");
  if (resumed.find("Velkora", resumed.find("\x1b[?1006h")) == std::string::npos) {
    resumed += child.readUntil("Velkora");  // the whole picture again
  }
  for (const char* mode : {"\x1b[?1049h", "\x1b[>4;2m", "\x1b[?1006h", "\x1b[?2004h"}) {
    EXPECT_NE(resumed.find(mode), std::string::npos) << testing::PrintToString(mode);
  }
  EXPECT_EQ(child.localModes() & ICANON, 0u);

  ::kill(child.pid(), SIGTERM);
  child.readToEnd();
  EXPECT_EQ(WTERMSIG(child.wait()), SIGTERM);
}

}  // namespace

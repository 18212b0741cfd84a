// The platform's start-up in the real velkora binary, on a pseudo-terminal: --help and --version
// are answered, a command line is refused, and so are a terminal that cannot show the desktop
// and a machine where no SES service answers. Each ends with its exit status and a message on
// standard error, and leaves the terminal exactly as it was: no byte written to it (so no
// alternate screen, no modes), its settings unchanged. A desktop channel starts the desktop
// shell; anything else named as one is said on standard error and leaves the top row plain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ses/desktop_channel.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_ses_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool ended = false;  // by itself, within the guard time
  int status = -1;
  std::string terminal;  // every byte it wrote to the terminal
  std::string error;     // its standard error
  bool modesKept = false;
};

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

// Runs velkora with `args` and exactly the environment `env` on a fresh 80x24 terminal. One that
// has not ended after a generous guard time is killed and reported as not ended.
Outcome runVelkora(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Outcome outcome;
  testsupport::Pty pty(80, 24);
  int errPipe[2];
  if (!pty.ok() || ::pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
  termios before{};
  ::tcgetattr(pty.master(), &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(pty.terminal(), STDIN_FILENO);
    ::dup2(pty.terminal(), STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(VELKORA_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(VELKORA_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  const auto drain = [](int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  const auto end = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    pollfd fds[2] = {{pty.master(), POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    ::poll(fds, 2, 50);
    if (fds[0].revents & POLLIN) drain(pty.master(), outcome.terminal);
    if (fds[1].revents & POLLIN) drain(errPipe[0], outcome.error);
    if (::waitpid(pid, &outcome.status, WNOHANG) == pid) {
      outcome.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &outcome.status, 0);
      break;
    }
  }
  outcome.terminal += pty.readQuiet(100);
  while (drain(errPipe[0], outcome.error)) {
  }
  ::close(errPipe[0]);
  termios after{};
  ::tcgetattr(pty.master(), &after);
  outcome.modesKept = sameModes(before, after);
  return outcome;
}

// A socket file that nobody listens on, as a service that died leaves behind.
bool makeStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A terminfo entry for a terminal that can ring and clear but not move the cursor.
bool makeTerminalWithoutCursorAddressing(const std::string& folder) {
  const std::string source = folder + "/nocup.src";
  std::ofstream(source) << "velkora-nocup|a terminal without cursor addressing,\n"
                           "\tam, cols#80, lines#24, bel=^G, clear=\\E[H\\E[J, cr=\\r, "
                           "cud1=\\n, ind=\\n,\n";
  const std::string command = "tic -o '" + folder + "/terminfo' '" + source + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;  // besides PATH and LANG
  int status;
  std::vector<std::string> onTerminal;  // what it writes to the terminal (standard output)
  std::vector<std::string> onError;     // what standard error says
};

TEST(StartUp, AnswersOrRefusesWithoutTouchingTheTerminal) {
  testsupport::TempDir folder("velkora-start");
  ASSERT_TRUE(folder.ok());
  sestest::ScriptedSesServer service;
  const std::string dir = folder.path();
  const std::string stale = dir + "/stale";
  ASSERT_TRUE(makeStaleSocket(stale));
  ASSERT_TRUE(makeTerminalWithoutCursorAddressing(dir));
  const std::string answering = "SES_SOCKET=" + service.socketPath();
  const std::string xterm = "TERM=xterm-256color";

  const Case cases[] = {
      {"--help",
       {"--help"},
       {xterm, "SES_SOCKET=" + dir + "/none"},
       0,
       {"Usage: velkora", "velkora-session"},
       {}},
      {"--version", {"--version"}, {xterm}, 0, {"velkora " VELKORA_VERSION}, {}},
      {"an unknown option", {"--foo"}, {xterm, answering}, 2, {}, {"--foo", "Usage"}},
      {"an argument after --help", {"--help", "x"}, {xterm, answering}, 2, {}, {" x\n"}},
      {"no socket at SES_SOCKET",
       {},
       {xterm, "SES_SOCKET=" + dir + "/none"},
       1,
       {},
       {dir + "/none", "velkora-session"}},
      {"no socket in XDG_RUNTIME_DIR",
       {},
       {xterm, "XDG_RUNTIME_DIR=" + dir},
       1,
       {},
       {dir + "/ses/socket", "velkora-session"}},
      {"a socket nobody listens on",
       {},
       {xterm, "SES_SOCKET=" + stale},
       1,
       {},
       {stale, "refused", "velkora-session"}},
      {"TERM=dumb", {}, {"TERM=dumb", answering}, 1, {}, {"TERM=dumb", "cursor addressing"}},
      {"a terminal type without cursor addressing",
       {},
       {"TERM=velkora-nocup", "TERMINFO=" + dir + "/terminfo", answering},
       1,
       {},
       {"TERM=velkora-nocup", "cursor addressing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Outcome outcome = runVelkora(c.args, env);
    ASSERT_TRUE(outcome.ended) << "still running: " << testing::PrintToString(outcome.terminal);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == c.status)
        << outcome.status << "\n"
        << outcome.error;
    EXPECT_EQ(outcome.terminal.find('\x1b'), std::string::npos)
        << testing::PrintToString(outcome.terminal);
    if (c.onTerminal.empty()) {
      EXPECT_EQ(outcome.terminal, "");
    }
    for (const std::string& text : c.onTerminal)
      EXPECT_NE(outcome.terminal.find(text), std::string::npos)
          << text << " in " << outcome.terminal;
    if (c.onError.empty()) {
      EXPECT_EQ(outcome.error, "");
    }
    for (const std::string& text : c.onError)
      EXPECT_NE(outcome.error.find(text), std::string::npos) << text << " in " << outcome.error;
    EXPECT_TRUE(outcome.modesKept);
  }
  EXPECT_EQ(service.registrations(), 0u) << "a refused velkora never reached the program";
}

// Whether every thread of process `pid` blocks `sig`, from /proc.
bool everyThreadBlocks(pid_t pid, int sig) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (1ULL << (sig - 1))) == 0) return false;
      ++threads;
    }
  }
  return threads > 0;
}

// With a service that answers and a terminal that can show it, velkora starts as before, and
// every thread of it, the main thread too, keeps asynchronous signals blocked: the display takes
// them, so none can end the process without the terminal being put back.
TEST(StartUp, AGoodTerminalAndAnAnsweringServiceStartTheProgram) {
  sestest::ScriptedSesServer service;
  testsupport::Pty pty(80, 24);
  ASSERT_TRUE(pty.ok());
  const std::string socket = "SES_SOCKET=" + service.socketPath();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(pty.terminal(), STDIN_FILENO);
    ::dup2(pty.terminal(), STDOUT_FILENO);
    const char* const argv[] = {VELKORA_BINARY, nullptr};
    const char* const envp[] = {"TERM=xterm-256color", "LANG=C.UTF-8", socket.c_str(), nullptr};
    ::execve(VELKORA_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  EXPECT_TRUE(service.waitForRegistration(10s));
  EXPECT_NE(pty.readUntil("\x1b[?1049h").find("\x1b[?1049h"), std::string::npos);
  for (int sig : {SIGTERM, SIGUSR1, SIGALRM, SIGCHLD})
    EXPECT_TRUE(everyThreadBlocks(pid, sig)) << sig;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// What velkora is handed as its desktop channel, as descriptor 10 of its own.
enum class Channel { None, NotANumber, Closed, Pipe, StreamSocket, SeqpacketSocket };

struct ChannelCase {
  const char* name;
  Channel channel;
  std::string variable;  // VELKORA_DESKTOP_FD's value, empty for none
  bool shellStarts;
};

TEST(StartUp, ADesktopChannelStartsTheShellAndNothingElseDoes) {
  const ChannelCase cases[] = {
      {"no variable", Channel::None, "", false},
      {"not a number", Channel::NotANumber, "ten", false},
      {"a closed descriptor", Channel::Closed, "10", false},
      {"a pipe", Channel::Pipe, "10", false},
      {"a stream socket", Channel::StreamSocket, "10", false},
      {"a seqpacket socket", Channel::SeqpacketSocket, "10", true},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    sestest::ScriptedSesServer service;
    testsupport::Pty pty(80, 24);
    ASSERT_TRUE(pty.ok());
    int ends[2] = {-1, -1};
    int made = 0;
    if (c.channel == Channel::Pipe) made = ::pipe2(ends, O_CLOEXEC);
    if (c.channel == Channel::StreamSocket)
      made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    if (c.channel == Channel::SeqpacketSocket)
      made = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
    ASSERT_EQ(made, 0);
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    const std::string socket = "SES_SOCKET=" + service.socketPath();
    const std::string variable = "VELKORA_DESKTOP_FD=" + c.variable;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(pty.terminal(), STDIN_FILENO);
      ::dup2(pty.terminal(), STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      if (ends[1] >= 0 && ends[1] != 10) ::dup2(ends[1], 10);  // dup2 clears close-on-exec
      if (ends[1] == 10) ::fcntl(10, F_SETFD, 0);
      const char* const argv[] = {VELKORA_BINARY, nullptr};
      const char* const envp[] = {"TERM=xterm-256color", "LANG=C.UTF-8", socket.c_str(),
                                  c.variable.empty() ? nullptr : variable.c_str(), nullptr};
      ::execve(VELKORA_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(errPipe[1]);
    if (ends[1] >= 0) ::close(ends[1]);
    EXPECT_TRUE(service.waitForRegistration(10s));
    std::string screen = pty.readUntil("\x1b[?1049h");
    if (c.channel == Channel::SeqpacketSocket) {
      ses::desktop::Message loggedOff;
      loggedOff.kind = ses::desktop::Kind::LoggedOff;
      EXPECT_TRUE(ses::desktop::send(ends[0], loggedOff));
      // The display skips cells that look the same already (a space between words, say), so
      // the words are looked for one by one, in whatever reads they arrive.
      const std::vector<std::string> words = {"Anmeldung", "erforderlich", "Strg+Esc/F12",
                                              "Fensterliste"};
      const auto shown = [&] {
        return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return screen.find(w) != std::string::npos;
        });
      };
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!shown() && std::chrono::steady_clock::now() < deadline)
        screen += pty.readUntil("\x01 nothing writes this", 100ms);
      for (const std::string& word : words) EXPECT_NE(screen.find(word), std::string::npos) << word;
      // The channel does not reach what velkora might start.
      std::ifstream fdinfo("/proc/" + std::to_string(pid) + "/fdinfo/10");
      std::string line;
      while (std::getline(fdinfo, line) && line.rfind("flags:", 0) != 0) {
      }
      ASSERT_EQ(line.rfind("flags:", 0), 0u);
      EXPECT_NE(std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC, 0u) << line;
      for (int sig : {SIGTERM, SIGUSR1, SIGALRM, SIGCHLD})
        EXPECT_TRUE(everyThreadBlocks(pid, sig)) << sig;
    } else {
      screen += pty.readQuiet(300);
      EXPECT_EQ(screen.find("Fensterliste"), std::string::npos);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;)
      error.append(buffer, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    if (ends[0] >= 0) ::close(ends[0]);
    if (c.shellStarts || c.channel == Channel::None) {
      EXPECT_EQ(error.find("VELKORA_DESKTOP_FD"), std::string::npos) << error;
    } else {
      EXPECT_NE(error.find("VELKORA_DESKTOP_FD=" + c.variable), std::string::npos) << error;
    }
  }
}

}  // namespace

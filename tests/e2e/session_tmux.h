// A terminal for end-to-end tests of the session command: a private tmux server (its own socket,
// no user configuration) with one 80x24 pane running a plain bash, typed into with send-keys and
// read with capture-pane, the way a person would use it. Also helpers to run a program and to
// look at processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Ran {
  int exitCode = -1;
  std::string out;
};

// Runs argv (PATH search) with `input` on standard input; returns exit code and standard output.
// Standard error goes to the test's, or nowhere with `quiet`.
Ran run(const std::vector<std::string>& argv, const std::string& input = {}, bool quiet = false);

// The children of process `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// The program name (/proc/PID/comm) of a process, empty if it is gone.
std::string commandOf(pid_t pid);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);
// The open descriptors of a process and what they point at, from /proc/PID/fd.
std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid);
// True if descriptor fdA of process a and fdB of process b are one open file (kcmp), as after an
// inheritance or a dup.
bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB);

class Terminal {
 public:
  // `environment`: NAME=value entries for the shell in the pane.
  explicit Terminal(const std::vector<std::string>& environment);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types text literally, then presses Enter if asked.
  void type(const std::string& text, bool enter = false);
  // Presses keys by tmux name: "Enter", "Tab", "C-a".
  void press(const std::string& key);
  std::string screen();
  // Polls the screen (every 100 ms) until `ready` holds for it or `timeout` passes; returns
  // whether it held. Only a guard against hangs: generous timeouts are fine.
  bool waitFor(const std::function<bool(const std::string&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A tmux format about the pane, e.g. "#{alternate_on}".
  std::string format(const std::string& format);
  // The pane's shell, and what runs in it.
  pid_t shellPid();
  // Closes the pane as a person closes a terminal window (its processes get SIGHUP).
  void close();

 private:
  Ran tmux(std::vector<std::string> args);
  std::string socket_;
};

}  // namespace e2e

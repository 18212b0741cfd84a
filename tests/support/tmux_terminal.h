// A terminal for end-to-end tests: a private tmux server (its own socket, its own settings, no
// user configuration) with one pane (80x24 unless asked otherwise) running a plain bash, typed into
// with send-keys and read with capture-pane, the way a person would use it. Used by the end-to-end
// tests of the program and of the session command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class TmuxTerminal {
 public:
  // `environment`: NAME=value entries for the shell in the pane; `settings`: lines of a tmux
  // configuration ("set -s escape-time 0"), none by default.
  explicit TmuxTerminal(const std::vector<std::string>& environment,
                        const std::vector<std::string>& settings = {}, int cols = 80,
                        int rows = 24);
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // Types text literally, then presses Enter if asked.
  void type(const std::string& text, bool enter = false);
  // Presses keys by tmux name: "Enter", "Tab", "C-a".
  void press(const std::string& key);
  std::string screen();
  // The screen with its colours and attributes as escape sequences (capture-pane -e).
  std::string screenWithAttributes();
  // Polls the screen (every 100 ms) until `ready` holds for it or `timeout` passes; returns
  // whether it held. Only a guard against hangs: generous timeouts are fine.
  bool waitFor(const std::function<bool(const std::string&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A tmux format about the pane, e.g. "#{alternate_on}".
  std::string format(const std::string& format);
  // Resizes the terminal, as a person resizes its window.
  void resize(int cols, int rows);
  // The pane's shell, and what runs in it.
  pid_t shellPid();
  // Closes the pane as a person closes a terminal window (its processes get SIGHUP).
  void close();

 private:
  std::string tmux(std::vector<std::string> args);
  std::string socket_;
  std::unique_ptr<TempDir> configDir_;  // only with settings
  std::string config_ = "/dev/null";
};

}  // namespace testsupport

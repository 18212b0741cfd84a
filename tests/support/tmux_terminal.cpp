// The tmux terminal of end-to-end tests; see tmux_terminal.h.
#include "tests/support/tmux_terminal.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/processes.h"

namespace testsupport {
namespace {

// Drives a private tmux server by running one tmux command for each action and reading what it
// prints. The constructor starts a detached session with bash and waits for its prompt, so tests
// can type straight away; the destructor kills the server. Every command goes through tmux(),
// which adds the socket and settings. The process id and a counter in the socket name keep
// parallel tests, and several terminals in one test, on separate servers.
std::string uniqueSocket() {
  static std::atomic<int> count{0};
  return "velkora-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

}  // namespace

TmuxTerminal::TmuxTerminal(const std::vector<std::string>& environment,
                           const std::vector<std::string>& settings, int cols, int rows)
    : socket_(uniqueSocket()) {
  if (!settings.empty()) {
    configDir_ = std::make_unique<TempDir>("velkora-tmux");
    config_ = *configDir_ / "tmux.conf";
    std::ofstream file(config_);
    for (const std::string& line : settings) file << line << '\n';
  }
  // exec leaves no shell in between, so the pane's process, which shellPid() reports, is bash
  // itself.
  std::string command = "exec env";
  // The quotes keep spaces and $ literal; an entry must not contain a single quote itself.
  for (const std::string& e : environment) command += " '" + e + "'";
  // No history file: the shell would write it into the test's folder after the folder is gone.
  command += " PS1='e2e$ ' HISTFILE= bash --norc --noprofile";
  tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command});
  // Without the prompt's trailing space, which capture-pane trims.
  waitForText("e2e$");
}

TmuxTerminal::~TmuxTerminal() { tmux({"kill-server"}); }

std::string TmuxTerminal::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", config_});
  // Quiet: the server is already gone once the test has closed the pane.
  return run(args, {}, true).out;
}

void TmuxTerminal::type(const std::string& text, bool enter) {
  // With -l the text "Enter" arrives as five letters, not as the key.
  tmux({"send-keys", "-l", text});
  if (enter) press("Enter");
}

void TmuxTerminal::press(const std::string& key) { tmux({"send-keys", key}); }

std::string TmuxTerminal::screen() { return tmux({"capture-pane", "-p"}); }

std::string TmuxTerminal::screenWithAttributes() { return tmux({"capture-pane", "-p", "-e"}); }

bool TmuxTerminal::waitFor(const std::function<bool(const std::string&)>& ready,
                           std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready(screen())) return true;
    // Checked after the screen, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool TmuxTerminal::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

void TmuxTerminal::resize(int cols, int rows) {
  tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string TmuxTerminal::format(const std::string& format) {
  std::string out = tmux({"display-message", "-p", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

pid_t TmuxTerminal::shellPid() {
  const std::string out = format("#{pane_pid}");
  // Empty output has no number, and std::stol would throw on it.
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

void TmuxTerminal::close() { tmux({"kill-pane"}); }

}  // namespace testsupport

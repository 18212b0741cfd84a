// Harness for the logon worker and session runner tests: the real sesd-logon-worker driven over a
// socket pair as descriptor 3 (the test plays the service), account files, and the session's
// terminal seen from the desktop's side (the pty master).
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_account.h"

namespace runner_test {

using testsupport::processesRunning;

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::UnixAccount;

// Only there so a broken runner fails rather than hangs; the end's grace alone is 2 s.
inline constexpr std::chrono::milliseconds kGuard = 30s;

// An account file (mode 0644, so a worker that is not root can read it) with these accounts.
std::string writeAccountFile(const TempDir& dir,
                             const std::vector<std::pair<std::string, std::string>>& accounts);

class Worker {
 public:
  // Starts sesd-logon-worker with `args` and `env` added to the test's environment; as the user
  // `runAs` (uid, gid) if given. With `ownParent`, the worker's parent is a process of its own
  // that stands for the service, service(), which a test can kill.
  Worker(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
         std::optional<std::pair<uid_t, gid_t>> runAs = std::nullopt, bool ownParent = false);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  pid_t pid() const { return pid_; }
  pid_t service() const { return service_; }
  void check(const std::string& user, const std::string& password);
  std::optional<ses::worker::Answer> answer();
  // The check's conversation up to the answer, as the service sees it: every Notice ("said: TEXT")
  // and Prompt ("hidden: TEXT", "shown: TEXT") goes into `transcript` in the order it came, each
  // prompt answered with the next of `answers` (cancelled once they are used up). Nothing if the
  // worker sent something else or nothing within the guard.
  std::optional<ses::worker::Answer> converse(const std::vector<std::string>& answers,
                                              std::vector<std::string>& transcript);
  void order(ses::worker::Kind order);
  // The next report that is not a Note (those are kept in notes()); nothing at end of file.
  std::optional<ses::worker::Report> report();
  const std::vector<std::string>& notes() const { return notes_; }
  // True once the socket reads end of file.
  bool closed();
  // The exit code, or -1 (a signal, or still running after the guard).
  int waitExit();

 private:
  // One packet within the guard; Closed on timeout too.
  ses::worker::Received receive(ses::worker::Message& message, util::UniqueFd& passed);
  util::UniqueFd socket_;
  pid_t pid_ = -1;
  pid_t service_ = -1;
  bool reaped_ = false;
  std::vector<std::string> notes_;
};

// The session's terminal as the desktop sees it: the master end.
class Terminal {
 public:
  explicit Terminal(util::UniqueFd master) : master_(std::move(master)) {}
  int fd() const { return master_.get(); }
  std::string slavePath() const;
  void type(const std::string& text);
  // The value of the shell expression `expr` (no '$' in its value), as printed by the shell;
  // nothing if it did not come within the guard.
  std::optional<std::string> ask(const std::string& expr);
  // Reads until the pty ends (EIO); false if it did not within the guard.
  bool waitForEnd();
  const std::string& output() const { return output_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  util::UniqueFd master_;
  std::string output_;
  std::size_t consumed_ = 0;
  int asked_ = 0;
};

}  // namespace runner_test

// One logon worker process (the program sesd-logon-worker, logon_worker/) as the service's worker
// supervision sees it: starts the worker process for one logon,
// hands it the credentials, takes its answer, and, once the logon is accepted, tells the runner it
// has become when to open and end the person's session and hears what it reports. The service
// never runs an authority or a session itself; the worker supervision (worker_supervision.cpp)
// watches the worker's socket, the time it is given, and SIGCHLD to reap it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/secret.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"

namespace sesd {

// The worker program and the authority it is to use.
struct WorkerProgram {
  std::string path;
  std::vector<std::string> args;  // --accounts FILE or --pam SERVICE
  unsigned authoritySource = 0;   // what logon requests carry in Logon.AuthoritySource
  // The login records' files, for closing what a killed runner left open.
  std::string utmp;
  std::string wtmp;
  // How long a prompt of the check waits for the person before the logon is refused.
  unsigned promptSeconds = 120;
};

// sesd-logon-worker beside this executable, else where the install puts it; empty if neither.
std::string findWorkerProgram();

// The service is a subreaper: what a worker leaves behind when it is killed (a PAM module's helper
// in a session of its own, which the worker's process group does not reach) becomes the service's
// child. Ends and reaps every child but `workers`; with `wait`, until none is left.
void endLeftovers(const std::vector<pid_t>& workers, bool wait);

class WorkerProcess {
 public:
  // Starts the worker with the credentials already sent; nothing, with the reason in `error`, if
  // it could not be started.
  static std::unique_ptr<WorkerProcess> start(const WorkerProgram& program,
                                              const auth::Secret& user,
                                              const auth::Secret& password, std::string& error);
  WorkerProcess(pid_t pid, util::UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
  // Kills a worker still running, with everything it started, and reaps it.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Readable when the answer is there or the worker has gone; -1 once released.
  int socket() const { return socket_.get(); }
  pid_t pid() const { return pid_; }

  // One packet from the worker, taken when its socket is readable.
  struct Heard {
    enum class What { Nothing, Answer, Report, Prompt, Malformed, Closed } what = What::Nothing;
    ses::worker::Answer answer;
    ses::worker::Report report;
    ses::worker::Prompt prompt;
  };
  // After Closed the socket is closed (and -1).
  Heard hear();
  // Open or End to the runner; false if the worker can no longer be told.
  bool order(ses::worker::Kind order);
  // The answer to the worker's prompt (`answer` only when `given`); false if it could not be told.
  bool answerPrompt(bool given, const auth::AnswerSecret& answer);
  // Ends the worker at once, with every process of its group (a PAM module's, say).
  void kill();
  // Tells an accepted worker the service is done with it, so it ends by itself, and stops
  // listening to it.
  void release();
  // Reaps the worker if it has ended; true once it has.
  bool reap();
  // Its socket closed and its process reaped: nothing of the worker is left to hear from.
  bool gone() const { return reaped_ && !socket_; }
  // How it ended, for the log: "exit status 0", "killed by signal 9".
  std::string howItEnded() const;
  // Reaped after exiting by itself, so it has closed what it opened.
  bool exitedByItself() const { return reaped_ && WIFEXITED(status_); }

 private:
  pid_t pid_;
  util::UniqueFd socket_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace sesd

// Starting and ending one logon worker process. The child gets a process group of its own (so what
// a PAM module starts dies with it), an empty signal mask with default handlers, umask 022, its
// socket as descriptor 3 and nothing else, and dies with the service.
#include "sesd/worker_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/util/spawn.h"

// Starts a logon worker with its credentials already queued on a socket pair, then exchanges
// packets with it over that one socket until it is told to go or killed. The socket and the
// process end separately: hear(), kill() and release() close the first, reap() or the destructor
// collects the second, and both must happen before the worker counts as gone. Children the service
// inherits from killed workers are swept up by endLeftovers(), apart from any one worker.
extern char** environ;

namespace sesd {
namespace {

constexpr int kWorkerFd = 3;
constexpr const char* kProgramName = "sesd-logon-worker";

// The regular-file test matters because execute permission on a directory only means it can be
// searched.
bool executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// `workers` must name every worker not yet reaped: one left out is killed here and its status
// taken from its owner. A child list that cannot be opened reads as empty and ends the sweep.
void endLeftovers(const std::vector<pid_t>& workers, bool wait) {
  // Each round ends one generation: the children of a killed process come to the service next.
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> leftovers;
    std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; list >> pid;) {
      if (std::find(workers.begin(), workers.end(), pid) == workers.end()) leftovers.push_back(pid);
    }
    if (leftovers.empty()) return;
    for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
    for (pid_t pid : leftovers) {
      // Without `wait` a child that has not died yet gives 0 and is passed over, so a later call
      // has to reap it.
      while (waitpid(pid, nullptr, wait ? 0 : WNOHANG) < 0 && errno == EINTR) {
      }
    }
    if (!wait) return;
  }
}

std::string findWorkerProgram() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (self.parent_path() / kProgramName).string();
    if (executable(beside)) return beside;
  }
  const std::string installed = std::string(VELKORA_INSTALL_BINDIR) + "/" + kProgramName;
  return executable(installed) ? installed : std::string();
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const WorkerProgram& program,
                                                    const auth::Secret& user,
                                                    const auth::Secret& password,
                                                    std::string& error) {
  int ends[2];
  // Packets keep their borders, so one receive is one message. Close-on-exec keeps the service's
  // end out of the worker.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot make the logon worker's socket: ") + strerror(errno);
    return nullptr;
  }
  util::UniqueFd ours(ends[0]);
  util::UniqueFd theirs(ends[1]);
  {
    // The credentials wait in the socket, so the worker can read them as soon as it runs.
    ses::worker::Message request;
    ses::worker::encodeCheck(user, password, request);
    if (!ses::worker::sendPacket(ours.get(), request)) {
      error = std::string("cannot hand the logon to its worker: ") + strerror(errno);
      return nullptr;
    }
  }
  std::vector<std::string> args = program.args;
  // The path becomes argv[0]: {"--pam", "x"} turns into {path, "--pam", "x"}.
  args.insert(args.begin(), program.path);
  const util::CStrings argv(std::move(args));
  const util::ChildFd fds[] = {{kWorkerFd, theirs.get()}};
  util::SpawnRequest request;
  request.path = program.path.c_str();
  request.argv = argv.get();
  request.envp = environ;
  request.fds = fds;
  // Taken before the spawn, since getpid() in the child would give the child's own pid.
  const pid_t service = getpid();
  request.setup = [service] {
    // Its own group before it runs, so the service can kill the group from the moment it can.
    if (setpgid(0, 0) != 0) return 1;
    umask(022);
    return util::dieWithParent(SIGKILL, service) == 0 ? 0 : 1;
  };
  util::SpawnFailure failure;
  const auto child = util::spawn(request, failure);
  if (!child) {
    error = std::string("cannot start the logon worker: ") + strerror(failure.error);
    return nullptr;
  }
  // Returning closes `theirs` here, leaving the worker's side as the other end, so its exit shows
  // as Closed.
  return std::make_unique<WorkerProcess>(child->pid, std::move(ours));
}

// Blocks until the killed process is collected. A reaped worker is skipped, as its pid may already
// belong to another process.
WorkerProcess::~WorkerProcess() {
  if (reaped_) return;
  kill();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

WorkerProcess::Heard WorkerProcess::hear() {
  using Received = ses::worker::Received;
  using What = Heard::What;
  Heard heard;
  if (!socket_) {
    heard.what = What::Closed;
    return heard;
  }
  ses::worker::Message message;
  util::UniqueFd passed;
  switch (ses::worker::receivePacket(socket_.get(), message, passed, MSG_DONTWAIT)) {
    case Received::Nothing:
      return heard;
    case Received::Closed:
      // A closed peer stays readable, so keeping the descriptor would wake the event loop again
      // and again.
      socket_.reset();
      heard.what = What::Closed;
      return heard;
    case Received::Malformed:
      heard.what = What::Malformed;
      return heard;
    case Received::Packet:
      break;
  }
  // Answers and prompts carry no descriptor, so a packet that brings one can only be a report,
  // which takes it over.
  if (!passed) {
    if (auto answer = ses::worker::decodeAnswer(message.bytes())) {
      heard.what = What::Answer;
      heard.answer = std::move(*answer);
      return heard;
    }
    if (auto prompt = ses::worker::decodePrompt(message.bytes())) {
      heard.what = What::Prompt;
      heard.prompt = std::move(*prompt);
      return heard;
    }
  }
  if (auto report = ses::worker::decodeReport(message.bytes(), std::move(passed))) {
    heard.what = What::Report;
    heard.report = std::move(*report);
    return heard;
  }
  heard.what = What::Malformed;
  return heard;
}

// Does not wait for room in the socket, so a worker that stops reading cannot stall the service.
bool WorkerProcess::order(ses::worker::Kind order) {
  if (!socket_) return false;
  ses::worker::Message message;
  ses::worker::encodeOrder(order, message);
  return ses::worker::sendPacket(socket_.get(), message, -1, MSG_DONTWAIT);
}

bool WorkerProcess::answerPrompt(bool given, const auth::AnswerSecret& answer) {
  if (!socket_) return false;
  ses::worker::Message message;
  ses::worker::encodePromptAnswer(given, answer, message);
  return ses::worker::sendPacket(socket_.get(), message, -1, MSG_DONTWAIT);
}

void WorkerProcess::kill() {
  // Once reaped, the pid and group number may be reused, and the signals would hit strangers.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  socket_.reset();
}

// After kill() the socket is already closed, so no End is sent. The process still has to be reaped
// afterwards.
void WorkerProcess::release() {
  (void)order(ses::worker::Kind::End);
  socket_.reset();
}

bool WorkerProcess::reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // 0 means still running. ECHILD means there is no such child left to wait for, so it counts as
  // reaped and the owner stops asking.
  reaped_ = got == pid_ || (got < 0 && errno == ECHILD);
  if (got == pid_) status_ = status;
  return reaped_;
}

std::string WorkerProcess::howItEnded() const {
  if (!reaped_) return "still running";
  // A raw status of 9 gives "killed by signal 9", while 256 gives "exit status 1". Stops are not
  // waited for, so whatever was not a signal is an exit.
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "exit status " + std::to_string(WEXITSTATUS(status_));
}

}  // namespace sesd

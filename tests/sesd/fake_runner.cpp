// A stand-in for sesd-logon-worker, placed beside a copy of sesd by runner_test.cpp, so the
// service's side of the session can be tested in every way a runner can behave, including the
// ways a real one only shows under faults. It speaks the real worker messages on descriptor 3.
//
// FAKE_RUNNER says how it behaves once told to open the session:
//   run        Started (with a pty whose slave it keeps, "hello" written to it), then waits for End
//   exit       Started, then Ended by itself, as a shell that exits
//   fail       StartFailed
//   slow       waits for the file "go" in FAKE_RUNNER_DIR before Started, then as run
//   deaf       Started, then ignores End
// While the session runs, each More is answered in turn as FAKE_RUNNER_MORE lists (a
// comma-separated list of "started", "refused" and "failed"; "started" once the list is used up):
// MoreStarted with a pty of its own ("window N" written to it), MoreRefused, MoreFailed; with
// "late-" before it, the answer waits for the next order, End, as a runner busy with the window
// would answer only once the session was ending. Each More also adds a line to "more". Every mode
// accepts the password "pw" and refuses any other. In FAKE_RUNNER_DIR it leaves "runner.pid",
// "child.pid" (a process of the "session" in a session of its own, as a shell's setsid'd job would
// be), "opened" when Open arrives and "end" when End does.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"

namespace {

namespace w = ses::worker;
constexpr int kService = 3;

std::string dir() {
  const char* d = getenv("FAKE_RUNNER_DIR");
  return d != nullptr ? d : ".";
}

void mark(const std::string& name, const std::string& text = {}) {
  std::ofstream(dir() + "/" + name) << text;
}

bool exists(const std::string& name) { return access((dir() + "/" + name).c_str(), F_OK) == 0; }

void report(w::Kind kind, std::string_view text = {}, int fd = -1) {
  w::Message message;
  w::encodeReport(kind, text, message);
  w::sendPacket(kService, message, fd);
}

// Blocks for the service's next order; End also when the service is gone.
w::Kind nextOrder() {
  w::Message message;
  util::UniqueFd passed;
  if (w::receivePacket(kService, message, passed) != w::Received::Packet) return w::Kind::End;
  return w::decodeOrder(message.bytes()).value_or(w::Kind::End);
}

// The answer to the `n`th More (from 1); the ptys' slaves stay open in `slaves`. True if End was
// taken before the answer (a late one), which marks "end".
bool answerMore(int n, std::vector<util::UniqueFd>& slaves) {
  std::ofstream(dir() + "/more", std::ios::app) << n << "\n";
  std::string plan = getenv("FAKE_RUNNER_MORE") != nullptr ? getenv("FAKE_RUNNER_MORE") : "";
  std::string answer = "started";
  for (int i = 1; !plan.empty(); ++i) {
    const std::size_t comma = plan.find(',');
    if (i == n) {
      answer = plan.substr(0, comma);
      break;
    }
    plan = comma == std::string::npos ? "" : plan.substr(comma + 1);
  }
  const bool late = answer.starts_with("late-");
  if (late) {
    answer.erase(0, 5);
    while (nextOrder() != w::Kind::End) {
    }
    mark("end");
  }
  if (answer == "refused") {
    report(w::Kind::MoreRefused, "the most windows");
    return late;
  }
  const util::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (answer == "failed" || !master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    report(w::Kind::MoreFailed, "no pseudo-terminal");
    return late;
  }
  slaves.emplace_back(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const std::string text = "window " + std::to_string(n) + "\n";
  (void)!write(slaves.back().get(), text.data(), text.size());
  report(w::Kind::MoreStarted, {}, master.get());
  return late;
}

// A process of the session that double-forked into a session of its own: it becomes the
// runner's child again only because the runner is a subreaper, as a real runner is.
pid_t startOrphanToBe() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t first = fork();
  if (first == 0) {
    setsid();
    const pid_t second = fork();
    if (second == 0) {
      for (;;) pause();
    }
    (void)!write(pipeFds[1], &second, sizeof second);
    _exit(0);
  }
  pid_t grandchild = -1;
  (void)!read(pipeFds[0], &grandchild, sizeof grandchild);
  close(pipeFds[0]);
  close(pipeFds[1]);
  waitpid(first, nullptr, 0);
  return grandchild;
}

}  // namespace

int main() {
  const std::string mode = getenv("FAKE_RUNNER") != nullptr ? getenv("FAKE_RUNNER") : "run";
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  mark("runner.pid", std::to_string(getpid()));
  {
    w::Message message;
    util::UniqueFd passed;
    auth::Secret user, password;
    if (w::receivePacket(kService, message, passed) != w::Received::Packet ||
        !w::decodeCheck(message.bytes(), user, password))
      return 3;
    report(w::Kind::Notice, "checking " + std::string(user.view()));
    w::Answer answer;
    answer.outcome = password.view() == "pw" ? auth::Outcome::Accepted : auth::Outcome::Refused;
    answer.why = answer.outcome == auth::Outcome::Accepted ? "" : "wrong password";
    // As the who-check refuses root whatever the password: a reason that may be shown.
    if (user.view() == "root") {
      answer.outcome = auth::Outcome::Refused;
      answer.why = "'root' is root (uid 0)";
      answer.shown = "Systemkonto";
    }
    w::Message reply;
    w::encodeAnswer(answer, reply);
    if (!w::sendPacket(kService, reply)) return 3;
    if (answer.outcome != auth::Outcome::Accepted) return 0;
  }
  if (nextOrder() != w::Kind::Open) return 0;
  mark("opened");
  if (mode == "fail") {
    report(w::Kind::StartFailed, "the shell /nonexistent cannot be run");
    return 0;
  }
  if (mode == "slow") {
    while (!exists("go")) usleep(10000);
  }
  const util::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return 4;
  const util::UniqueFd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const pid_t child = startOrphanToBe();
  mark("child.pid", std::to_string(child));
  (void)!write(slave.get(), "hello\n", 6);
  report(w::Kind::Started, {}, master.get());
  if (mode == "exit") {
    report(w::Kind::Ended, "the shell ended with exit status 0");
  } else {
    std::vector<util::UniqueFd> slaves;
    int more = 0;
    bool ended = false;
    for (w::Kind order; !ended && (order = nextOrder()) != w::Kind::End;) {
      if (order == w::Kind::More) ended = answerMore(++more, slaves);
    }
    mark("end");
    if (mode == "deaf") {
      for (;;) pause();
    }
  }
  // What a runner does at the end: nothing of the session is left.
  kill(child, SIGKILL);
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  return 0;
}

// The harness's processes and terminal I/O; see runner_harness.h.
#include "tests/logon_worker/runner_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "auth/account_file.h"
#include "tests/support/processes.h"

// Runs the worker program as a child process that holds one end of a packet socket as descriptor
// 3, while the test speaks the service's side on the other end. A logon goes through check(), then
// answer() or converse(), then order() and report(), and ends with closed() and waitExit().
// Incoming packets are tried against the protocol's decoders, and notes passed over on the way are
// kept for the test. Terminal works on the pty master from a started session and gathers what it
// reads in one buffer, which ask() searches for marked replies.
extern char** environ;

namespace runner_test {

std::string writeAccountFile(const TempDir& dir,
                             const std::vector<std::pair<std::string, std::string>>& accounts) {
  std::vector<auth::Account> list;
  for (const auto& [name, password] : accounts)
    list.push_back({name, auth::hashPassword(password).value_or("")});
  const std::string path = dir / "accounts";
  std::ofstream(path) << auth::formatAccounts(list);
  chmod(path.c_str(), 0644);
  chmod(dir.path().c_str(), 0755);
  return path;
}

Worker::Worker(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::optional<std::pair<uid_t, gid_t>> runAs, bool ownParent) {
  int ends[2];
  // Sequenced packets keep message boundaries, so one receive yields one message. On failure pid_
  // stays -1, which makes waitExit() return -1 and leaves the destructor nothing to kill.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  socket_.reset(ends[0]);
  std::vector<std::string> argStrings = {WORKER_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's environment, with the variables of `env` in place of its own.
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so a given "LANGUAGE=de" does not displace an inherited "LANG=C": it
    // does not begin with "LANG=".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : env) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not grow or change from here until the exec.
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto startWorker = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      // A blocked-signal mask survives exec, so the worker would otherwise start with whatever the
      // test's thread had blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(ends[1], 3) != 3) _exit(126);
      // This must come before the program is opened, or it would close that descriptor too.
      close_range(4, ~0U, 0);
      // Opened before the identity changes: the other user may not reach the build.
      const int program = open(argv[0], O_PATH | O_CLOEXEC);
      // Groups go first and the uid last: once root is given up, the process may no longer change
      // its groups.
      if (runAs && (setgroups(0, nullptr) != 0 ||
                    setresgid(runAs->second, runAs->second, runAs->second) != 0 ||
                    setresuid(runAs->first, runAs->first, runAs->first) != 0))
        _exit(126);
      // The empty path with AT_EMPTY_PATH executes the open descriptor itself, so the new user
      // needs no access to the directories leading to it.
      execveat(program, "", argv.data(), envp.data(), AT_EMPTY_PATH);
      _exit(127);
    }
    return pid;
  };
  if (!ownParent) {
    pid_ = startWorker();
  } else {
    // The worker is a grandchild here, so its pid has to come back through a pipe.
    int pids[2];
    if (pipe2(pids, O_CLOEXEC) != 0) return;
    service_ = fork();
    if (service_ == 0) {
      const pid_t worker = startWorker();
      (void)!write(pids[1], &worker, sizeof worker);
      // This process keeps its copies of both socket ends, so the test sees end of file only when
      // it is gone as well as the worker.
      for (;;) pause();
    }
    close(pids[1]);
    if (read(pids[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    close(pids[0]);
  }
  // The test must not hold the worker's end, or the socket would never reach end of file after the
  // worker exits.
  close(ends[1]);
}

Worker::~Worker() {
  // After waitExit() has reaped the worker its pid may belong to another process, so it must not
  // be signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (service_ > 0) {
    kill(service_, SIGKILL);
    waitpid(service_, nullptr, 0);
  }
}

void Worker::check(const std::string& user, const std::string& password) {
  auth::Secret u;
  auth::Secret p;
  u.append(user);
  p.append(password);
  ses::worker::Message message;
  ses::worker::encodeCheck(u, p, message);
  ses::worker::sendPacket(socket_.get(), message);
}

ses::worker::Received Worker::receive(ses::worker::Message& message, util::UniqueFd& passed) {
  pollfd fd{socket_.get(), POLLIN, 0};
  // A hang-up also wakes poll, so a real end of file is still found by receivePacket.
  if (poll(&fd, 1, static_cast<int>(kGuard.count())) != 1) return ses::worker::Received::Closed;
  return ses::worker::receivePacket(socket_.get(), message, passed, MSG_DONTWAIT);
}

std::optional<ses::worker::Answer> Worker::answer() {
  ses::worker::Message message;
  util::UniqueFd passed;
  if (receive(message, passed) != ses::worker::Received::Packet) return std::nullopt;
  return ses::worker::decodeAnswer(message.bytes());
}

std::optional<ses::worker::Answer> Worker::converse(const std::vector<std::string>& answers,
                                                    std::vector<std::string>& transcript) {
  std::size_t given = 0;
  for (;;) {
    ses::worker::Message message;
    util::UniqueFd passed;
    if (receive(message, passed) != ses::worker::Received::Packet) return std::nullopt;
    if (auto answer = ses::worker::decodeAnswer(message.bytes())) return answer;
    if (auto prompt = ses::worker::decodePrompt(message.bytes())) {
      transcript.push_back((prompt->hidden ? "hidden: " : "shown: ") + prompt->text);
      auth::AnswerSecret answer;
      // With two answers and three prompts, the third reply goes out with give false and an empty
      // answer.
      const bool give = given < answers.size();
      if (give && !answer.append(answers[given++])) return std::nullopt;
      ses::worker::Message reply;
      ses::worker::encodePromptAnswer(give, answer, reply);
      if (!ses::worker::sendPacket(socket_.get(), reply)) return std::nullopt;
      continue;
    }
    auto report = ses::worker::decodeReport(message.bytes(), std::move(passed));
    if (!report || report->kind != ses::worker::Kind::Notice) return std::nullopt;
    transcript.push_back("said: " + report->text);
  }
}

void Worker::order(ses::worker::Kind order) {
  ses::worker::Message message;
  ses::worker::encodeOrder(order, message);
  ses::worker::sendPacket(socket_.get(), message);
}

std::optional<ses::worker::Report> Worker::report() {
  for (;;) {
    ses::worker::Message message;
    util::UniqueFd passed;
    if (receive(message, passed) != ses::worker::Received::Packet) return std::nullopt;
    auto report = ses::worker::decodeReport(message.bytes(), std::move(passed));
    if (!report) return std::nullopt;
    // The guard starts afresh for each packet, so a run of notes can make this call last longer
    // than one guard.
    if (report->kind != ses::worker::Kind::Note && report->kind != ses::worker::Kind::Notice)
      return report;
    notes_.push_back(report->text);
  }
}

bool Worker::closed() {
  for (;;) {
    ses::worker::Message message;
    util::UniqueFd passed;
    // Polls by itself because receive() returns Closed on a timeout too, which would make a
    // hanging worker look like one that ended.
    pollfd fd{socket_.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(kGuard.count())) != 1) return false;
    const auto got = ses::worker::receivePacket(socket_.get(), message, passed, MSG_DONTWAIT);
    if (got == ses::worker::Received::Closed) return true;
    if (auto report = ses::worker::decodeReport(message.bytes(), std::move(passed));
        report &&
        (report->kind == ses::worker::Kind::Note || report->kind == ses::worker::Kind::Notice)) {
      notes_.push_back(report->text);
      continue;
    }
    return false;  // anything else before the end is a fault
  }
}

int Worker::waitExit() {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  int status = 0;
  for (;;) {
    // waitpid works only on the caller's own children, so a worker started with ownParent must
    // first be reparented to the test, as a child subreaper.
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(20000);
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Terminal::slavePath() const {
  char name[64] = {};
  return ptsname_r(master_.get(), name, sizeof name) == 0 ? name : "";
}

void Terminal::type(const std::string& text) {
  (void)!write(master_.get(), text.data(), text.size());
}

bool Terminal::readSome(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{master_.get(), POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
  char buffer[4096];
  const ssize_t n = read(master_.get(), buffer, sizeof buffer);
  // The master fails with EIO once the terminal's other side is closed, so false means either the
  // end or a timeout.
  if (n <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Terminal::ask(const std::string& expr) {
  // The tag is typed in two quoted parts, so its echo never shows it whole.
  const std::string tag = std::to_string(++asked_) + ":";
  // The first call with $HOME types echo "=[""1:$HOME]=" and looks for "=[1:" in the output; the
  // shell joins the two quoted parts when it prints.
  const std::string open = "=[" + tag;
  type("echo \"=[\"\"" + tag + expr + "]=\"\n");
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    // The typed line comes back as its echo, with the '$' of the expression still in it.
    for (std::size_t at = output_.find(open, consumed_); at != std::string::npos;
         at = output_.find(open, at + 1)) {
      const std::size_t end = output_.find("]=", at);
      if (end == std::string::npos) break;
      const std::string value = output_.substr(at + open.size(), end - at - open.size());
      if (value.find('$') != std::string::npos || value.find('\n') != std::string::npos) continue;
      // Later calls start after this reply and do not scan it again.
      consumed_ = end + 2;
      return value;
    }
    if (!readSome(deadline)) return std::nullopt;
  }
}

bool Terminal::waitForEnd() {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    pollfd fd{master_.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = read(master_.get(), buffer, sizeof buffer);
    // Reads directly instead of through readSome(), whose false would not tell the end from a
    // timeout.
    if (n <= 0) return true;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace runner_test

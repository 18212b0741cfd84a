// The harness's processes and sockets. Children are started with fork and exec; every wait is
// bounded by a guard so a broken service makes a test fail instead of hang.
#include "tests/sesd/sesd_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/read_all.h"

// Starts programs as child processes and talks to the service over a Unix packet socket. A Sesd
// owns the service process and the read end of its status pipe; its constructor waits there for
// "ready", after which a Client can connect to the socket. Client calls encode one request, send
// it as one packet and wait for one reply, and startDaemon joins both halves by connecting and
// registering. Exit state is kept in Sesd because a child can be reaped only once.
extern char** environ;

namespace sesd_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; with 0 it only checks and
// returns.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The time left is worked out again after each interrupted poll, so signals cannot stretch the
// wait. A hang-up also counts as readable; the read that follows then sees the end of the stream.
bool readable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The pointers borrow the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged until execve. The closing null marks the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& extraEnv) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return result;
  // Everything that allocates is done before fork: in a child forked from a threaded process, the
  // heap lock could be held by a thread that no longer exists.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(extraEnv);
  auto argp = cStrings(args);
  auto envp = cStrings(env);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setsid();  // no controlling terminal: the tool must not find one
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends, since the reads below reach end of file only once no
  // process holds a write end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Ends the child's input; with an empty input it sees end of file at once.
  close(in[1]);
  // Both outputs are small; read one, then the other.
  result.out = testsupport::readAll(out[0]);
  result.err = testsupport::readAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal leaves exitCode at its initial value; 127 means execve failed.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

RunResult accountTool(const std::string& file, const std::vector<std::string>& args,
                      const std::string& input) {
  std::vector<std::string> argv = {SES_ACCOUNT_BINARY, "--file", file, "--stdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// Returns once the service has sent its first status line, closed the pipe or let the guard run
// out; only the line "ready" sets ready_. Each moreFds pair is target, then source: {9, fd} makes
// fd the service's descriptor 9.
Sesd::Sesd(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env,
           std::string binary, std::vector<std::pair<int, int>> moreFds)
    : socket_(dir / "run/socket"), logPath_(dir / "sesd.log") {
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {binary,   "--socket",    socket_, "--log",
                                   logPath_, "--status-fd", "3"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environment(env);
  auto argp = cStrings(argv);
  auto envp = cStrings(envStrings);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(status[1], 3);  // dup2 clears close-on-exec on the copy
    for (const auto& [target, source] : moreFds) dup2(source, target);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Without this, a service that dies early would not end the pipe, and statusLine would wait out
  // the whole guard.
  close(status[1]);
  status_ = status[0];
  ready_ = statusLine() == "ready";
}

Sesd::~Sesd() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    // -1 stands for a timeout and for death by signal; exited_ tells them apart, so a pid already
    // reaped is not killed.
    if (waitExit() == -1 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (status_ >= 0) close(status_);
}

// Reads single bytes so that nothing after the newline is taken from the next call. One deadline
// covers the whole line, and a line cut short by it or by end of file comes back empty.
std::string Sesd::statusLine() {
  std::string line;
  const auto deadline = Clock::now() + kGuard;
  char c;
  while (readable(status_, deadline) && read(status_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

int Sesd::waitExit(std::chrono::milliseconds guard) {
  if (exited_) return exitCode_;
  const auto deadline = Clock::now() + guard;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exitCode_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);  // a test harness waiting for a child, not the service
  }
}

// May reap the child itself, so it stores the exit code for a later waitExit.
bool Sesd::running() {
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void Sesd::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!exited_) kill(pid_, sig);
}

Client::Client(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero; otherwise no socket is opened.
  if (socketPath.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::send(const ses::wire::Packet& packet) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test process.
  return ::send(fd_, packet.bytes().data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

bool Client::sendBytes(const std::vector<std::uint8_t>& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Timeout, closed connection and error all give nullopt; closedByService is the call that looks
// for a closed connection.
std::optional<ses::wire::Packet> Client::receive(std::chrono::milliseconds guard) {
  if (!readable(fd_, Clock::now() + guard)) return std::nullopt;
  ses::wire::Packet packet;
  const auto buffer = packet.buffer();
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  packet.setSize(static_cast<std::size_t>(n));
  return packet;
}

// Discards packets still queued until it meets the end, so replies not yet received are lost. A
// reset counts as closed too.
bool Client::closedByService(std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  char buffer[512];
  while (readable(fd_, deadline)) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
  return false;
}

ses::wire::Decoded<ses::wire::Reply> Client::await(ses::wire::Op op,
                                                   std::chrono::milliseconds guard) {
  const auto packet = receive(guard);
  if (!packet) return {};
  return ses::wire::decodeReply(packet->bytes(), op);
}

ses::wire::Decoded<ses::wire::Reply> Client::call(const ses::wire::Packet& request,
                                                  ses::wire::Op op) {
  if (!send(request)) return {};
  return await(op);
}

ULONG Client::registerDaemon(ULONG events) {
  const auto reply = call(ses::wire::encodeRegisterRequest(events), ses::wire::Op::Register);
  return reply && reply.value.rc == 0 ? reply.value.daemonId : 0;
}

// Replacing an earlier client closes its connection before the new one registers. An id of 0 means
// registration failed.
bool startDaemon(const Sesd& sesd, std::optional<Client>& daemon, ULONG& id, ULONG events) {
  if (!sesd.ok()) return false;
  daemon.emplace(sesd.socket());
  id = daemon->registerDaemon(events);
  return id != 0;
}

std::optional<SESEVENT> Client::wait(ULONG daemonId, std::chrono::milliseconds guard) {
  SESEVENT event{};
  event.DaemonID = daemonId;
  // The service is asked to wait without limit, so the guard alone bounds this call.
  if (!send(ses::wire::encodeWaitRequest(event, SES_WAIT_FOREVER))) return std::nullopt;
  const auto reply = await(ses::wire::Op::Wait, guard);
  if (!reply || reply.value.rc != 0) return std::nullopt;
  return reply.value.event;
}

// The event is a copy, so the caller's stays as it was; its other fields, such as a filled-in
// logon, go back with the status.
APIRET Client::returnEvent(SESEVENT event, ULONG daemonId, ULONG status) {
  event.DaemonID = daemonId;
  event.EventStatus = status;
  const auto reply = call(ses::wire::encodeReturnRequest(event), ses::wire::Op::Return);
  return reply ? reply.value.rc : SES_RC_NOT_REACHABLE;
}

APIRET Client::start(ULONG eventNumber) {
  SESSTARTEVENT request{};
  request.Event = eventNumber;
  const auto reply = call(ses::wire::encodeStartRequest(request), ses::wire::Op::Start);
  return reply ? reply.value.rc : SES_RC_NOT_REACHABLE;
}

void fillLogon(SESEVENT& event, const std::string& user, const std::string& password) {
  SESLOGON& logon = event.EventData.Logon;
  memset(logon.UserName, 0, sizeof logon.UserName);
  memset(logon.UserToken, 0, sizeof logon.UserToken);
  // Copies at most one byte less than the field, keeping a final zero. The lengths come from the
  // full strings: "anna" and "pw" give 4 and 2.
  memcpy(logon.UserName, user.data(), std::min(user.size(), sizeof logon.UserName - 1));
  memcpy(logon.UserToken, password.data(), std::min(password.size(), sizeof logon.UserToken - 1));
  logon.UserNameLen = static_cast<ULONG>(user.size());
  logon.UserTokenLen = static_cast<ULONG>(password.size());
}

}  // namespace sesd_test

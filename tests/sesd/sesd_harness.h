// Test harness for the SES service: the real sesd started as a child process on a socket in a
// private temporary folder, the real account tool, and a raw client that speaks the wire codec
// with a guard against hangs. Used by every test in this folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ses/wire.h"
#include "tests/support/read_all.h"
#include "tests/support/temp_dir.h"

namespace sesd_test {

using namespace std::chrono_literals;

// Long enough to never fire on a working service; only there so a broken one fails, not hangs.
inline constexpr std::chrono::milliseconds kGuard = 10s;

using testsupport::TempDir;

// Waits until `done` holds, looking every 10 ms: the service and its children are other
// processes, so there is nothing to be woken by. False if it still does not hold after `guard`.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds guard = kGuard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct RunResult {
  int exitCode = -1;  // -1 if the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to its end, feeding `input` on standard input.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& extraEnv = {});

// Runs the account tool with --file `file` and --stdin.
RunResult accountTool(const std::string& file, const std::vector<std::string>& args,
                      const std::string& input = {});

using testsupport::readFile;

class Sesd {
 public:
  // Starts sesd with `args` plus --socket, --log and --status-fd, and waits for "ready".
  // ok() is false (and exitCode() says why) if it did not get ready. `binary` replaces the built
  // sesd (a copy beside a stand-in worker); `moreFds` are {fd in sesd, fd of ours} to hand over.
  Sesd(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
       std::string binary = SESD_BINARY, std::vector<std::pair<int, int>> moreFds = {});
  ~Sesd();
  Sesd(const Sesd&) = delete;
  Sesd& operator=(const Sesd&) = delete;

  bool ok() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  std::string log() const { return readFile(logPath_); }
  // The next line on the status descriptor, or empty after the guard.
  std::string statusLine();
  // Waits for the process to end; its exit code, or -1 (signal, or still running at the guard).
  int waitExit(std::chrono::milliseconds guard = kGuard);
  bool running();
  void signal(int sig);

 private:
  std::string socket_;
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
  int exitCode_ = -1;
  bool exited_ = false;
};

// A raw connection to the service.
class Client {
 public:
  explicit Client(const std::string& socketPath);
  ~Client();
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const ses::wire::Packet& packet);
  bool sendBytes(const std::vector<std::uint8_t>& bytes);
  // The next packet, or nothing when the peer closed or `guard` passed.
  std::optional<ses::wire::Packet> receive(std::chrono::milliseconds guard = kGuard);
  // True when the service closed the connection (after any packets still queued).
  bool closedByService(std::chrono::milliseconds guard = kGuard);

  // A request and its decoded reply (error set when none came or it did not decode).
  ses::wire::Decoded<ses::wire::Reply> call(const ses::wire::Packet& request, ses::wire::Op op);
  ses::wire::Decoded<ses::wire::Reply> await(ses::wire::Op op,
                                             std::chrono::milliseconds guard = kGuard);

  // Convenience for a daemon: register, wait (for ever, guarded), return.
  ULONG registerDaemon(ULONG events);  // 0 on failure
  std::optional<SESEVENT> wait(ULONG daemonId, std::chrono::milliseconds guard = kGuard);
  APIRET returnEvent(SESEVENT event, ULONG daemonId, ULONG status);
  APIRET start(ULONG eventNumber);

 private:
  int fd_ = -1;
};

// Connects a daemon to the service and registers it for `events`, as the program's daemon does:
// the connection in `daemon`, its id in `id`. False if the service is not ready or refused it.
bool startDaemon(const Sesd& sesd, std::optional<Client>& daemon, ULONG& id, ULONG events);

// Fills the logon record of `event` as the logon dialog would (code page 437 bytes).
void fillLogon(SESEVENT& event, const std::string& user, const std::string& password);

}  // namespace sesd_test

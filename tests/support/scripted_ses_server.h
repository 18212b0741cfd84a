// A scripted stand-in for the SES service, for tests in the same process as the client. It listens
// on a SOCK_SEQPACKET socket in a fresh private temporary folder, points SES_SOCKET at it while it
// lives, and answers wire protocol v1 from a script the test sets up: the registration result, a
// queue of outcomes for waits (events or failure codes), and queues of codes for returns and
// starts. Every request it receives is recorded before it is answered, so once a client call has
// returned its observation is already there. It serves on a thread of its own and blocks in poll
// while idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ses/ses.h"
#include "tests/support/temp_dir.h"

namespace sestest {

using namespace std::chrono_literals;

struct Registration {
  ULONG eventList = 0;
  unsigned connection = 0;  // serial number of the connection it came on, from 1
};

struct WaitRequest {
  SESEVENT event{};  // the record as sent with the wait
  ULONG timeout = 0;
  unsigned connection = 0;
};

class ScriptedSesServer {
 public:
  ScriptedSesServer();
  ~ScriptedSesServer();
  ScriptedSesServer(const ScriptedSesServer&) = delete;
  ScriptedSesServer& operator=(const ScriptedSesServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  // Script. Registrations answer `rc` (with `daemonId` when rc is 0); default 0 and id 7.
  void setRegisterResult(ULONG rc, ULONG daemonId = 7);
  // Outcomes of waits, in order: the next wait gets the next one; a wait with nothing queued
  // blocks until something is (or answers SES_RC_TIMEOUT when its own timeout ends).
  void queueEvent(const SESEVENT& event);
  void queueWaitResult(ULONG rc);
  // Codes for the next returns and starts, in order; 0 once a queue is empty.
  void queueReturnResult(ULONG rc);
  void queueStartResult(ULONG rc);

  // Observations: the oldest one not yet taken, waiting up to `timeout` for one to arrive.
  std::optional<Registration> waitForRegistration(std::chrono::milliseconds timeout = 5s);
  std::optional<WaitRequest> waitForWait(std::chrono::milliseconds timeout = 5s);
  std::optional<SESEVENT> waitForWaitRequest(std::chrono::milliseconds timeout = 5s);
  std::optional<SESEVENT> waitForReturn(std::chrono::milliseconds timeout = 5s);
  std::optional<SESSTARTEVENT> waitForStart(std::chrono::milliseconds timeout = 5s);

  // How many requests of each kind arrived so far (taken or not).
  std::size_t registrations() const;
  std::size_t waits() const;
  std::size_t returns() const;
  std::size_t starts() const;
  // How many connections were accepted so far.
  std::size_t connections() const;
  // Waits now blocked in the server with nothing to deliver.
  std::size_t pendingWaits() const;

  // Closes every client connection, as if the service had gone away; returns once they are
  // closed. The socket still accepts new connections.
  void disconnectAll();

 private:
  struct Connection {
    int fd = -1;
    unsigned serial = 0;
    bool waiting = false;  // a wait has arrived and is not yet answered
    unsigned waitOrder = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  using WaitOutcome = std::variant<SESEVENT, ULONG>;

  void serve();
  void handlePacket(Connection& connection);
  void answerWaits();
  bool takeCommands();

  template <typename T>
  std::optional<T> take(std::deque<T>& observations, std::chrono::milliseconds timeout);
  void wake();

  testsupport::TempDir folder_{"ses-test"};
  std::string socketPath_;
  std::optional<std::string> previousSocketEnv_;
  int listenFd_ = -1;
  int wakeFd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Script.
  ULONG registerRc_ = 0;
  ULONG daemonId_ = 7;
  std::deque<WaitOutcome> waitOutcomes_;
  std::deque<ULONG> returnResults_;
  std::deque<ULONG> startResults_;
  // Observations and counters.
  std::deque<Registration> registrationSeen_;
  std::deque<WaitRequest> waitSeen_;
  std::deque<SESEVENT> returnSeen_;
  std::deque<SESSTARTEVENT> startSeen_;
  std::size_t registrations_ = 0, waits_ = 0, returns_ = 0, starts_ = 0, connections_ = 0;
  std::size_t pendingWaits_ = 0;
  // Commands to the serving thread.
  bool stop_ = false;
  unsigned disconnectsAsked_ = 0;
  unsigned disconnectsDone_ = 0;

  // Owned by the serving thread alone.
  std::vector<Connection> clients_;
  unsigned nextConnection_ = 1;
  unsigned nextWaitOrder_ = 1;

  std::thread thread_;
};

}  // namespace sestest

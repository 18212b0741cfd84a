// The service's event loop and its connections: one epoll set holding the listening socket, every
// client connection, the signals that end the service, the failure-delay timer, the daemons' wait
// timers, and the logon worker (its socket, its time limit, SIGCHLD to reap it), which becomes the
// person's session runner once its logon is accepted. Owns the sockets (accepting, reading, the
// replies a peer has not taken yet, closing) and the desktop channel's sending end; hands
// register, wait, return and notify to the DaemonRegistry and starts and the runner's reports to
// the SessionModel. Created and run by main.cpp.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ses/desktop_channel.h"
#include "platform/ses/wire.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"
#include "sesd/daemon_registry.h"
#include "sesd/log.h"
#include "sesd/logon_worker.h"
#include "sesd/session_model.h"

namespace sesd {

class Server final : private SessionHost, private DaemonRegistry::Link {
 public:
  // `listener` listens already; SIGTERM, SIGINT and SIGHUP must be blocked in every thread.
  // `worker` checks each logon. `statusFd` (or -1) receives "ready\n" once serving and
  // "shutdown\n" when the system ends. `desktop` (or empty) is the desktop channel's end.
  Server(util::UniqueFd listener, WorkerProgram worker, Log& log, int statusFd,
         util::UniqueFd desktop = {});
  ~Server() override;

  // Serves until a signal ends the service, or until the system has ended and its daemons have
  // closed their connections. Returns 0 then, 1 if the loop itself failed (said in the log).
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::uint64_t id = 0;
    Clock::time_point heard;  // when the peer last sent (or connected)
    util::UniqueFd fd;
    uid_t uid = 0;
    pid_t pid = 0;
    std::deque<ses::wire::Packet> outbox;  // replies the peer has not taken yet
    bool dead = false;
  };
  // Accepted while the service was full, not read from until there is room.
  struct Waiting {
    util::UniqueFd fd;
    ucred peer{};
  };
  enum class Room { Made, Later, Never };

  // SessionHost
  void deliver(const Notice& notice) override;
  void withdraw(ULONG code) override;
  void startCheck(const auth::Secret& user, const auth::Secret& password) override;
  void openSession() override;
  void endSession() override;
  void showSession(std::string_view user) override;
  void tellDesktop(DesktopStatus status, unsigned delaySeconds) override;
  void armDelay(unsigned seconds) override;
  void cancelDelay() override;
  void systemEnded() override;
  void log(std::string_view line) override;

  // DaemonRegistry::Link
  void reply(std::uint64_t connection, const ses::wire::Packet& packet) override;
  bool watchTimer(int fd, std::uint64_t connection) override;

  bool watch(int fd, std::uint64_t tag, std::uint32_t events);
  void dispatch(std::uint64_t tag, std::uint32_t events);
  void acceptAll();
  void refuse(util::UniqueFd& fd, APIRET rc, const std::string& why);
  std::size_t liveConnections() const;
  void admit(util::UniqueFd fd, const ucred& peer);
  void serveWaiting();
  Room makeRoom();
  void makeRoomForDesktop();
  bool isDesktop(pid_t pid) const { return desktopPid_ && pid == *desktopPid_; }
  void onDesktop();
  void onDesktopRequest(const ses::desktop::Message& request);
  void pauseAccepting(std::chrono::milliseconds wait);
  void resumeAccepting();
  void readFrom(Connection& conn);
  void handle(Connection& conn, const ses::wire::Request& request);
  void onSignal();
  void onDelay();
  void onWorker();
  void onWorkerTimeout();
  void onStopTimeout();
  void onChild();
  void onReport(ses::worker::Report& report);
  void finishCheck(const ses::worker::Answer& answer, bool counts = true);
  void retireWorker();
  // Once the runner's socket has closed and its process is reaped: ends what it left behind
  // and tells the model.
  void closeSessionIfGone();
  // Closes the login records a runner opened, unless it ended by itself and closed them.
  void closeRecordsLeft();
  void tellDesktop(ses::desktop::Message message);

  void send(Connection& conn, const ses::wire::Packet& packet);
  void flush(Connection& conn);
  void drop(Connection& conn, std::string_view why);
  void reap();
  Connection* find(std::uint64_t id);
  void writeStatus(std::string_view text);

  util::UniqueFd listener_;
  util::UniqueFd epoll_;
  util::UniqueFd signals_;
  util::UniqueFd delay_;
  util::UniqueFd acceptRetry_;
  util::UniqueFd roomTimer_;  // when the oldest idle connection may be closed for one waiting
  util::UniqueFd children_;   // SIGCHLD
  util::UniqueFd workerTimer_;
  util::UniqueFd stopTimer_;  // the bounded wait for a session to end when the service must stop
  util::UniqueFd pty_;        // a started session's pty master, until the desktop takes it
  std::string recordedLine_;  // the line of the running session's login records, if any
  WorkerProgram workerProgram_;
  Log& log_;
  int statusFd_;
  util::UniqueFd desktop_;
  std::unique_ptr<LogonWorker> worker_;  // checking, or holding an accepted logon
  bool checking_ = false;
  std::vector<std::unique_ptr<LogonWorker>> leaving_;  // told to go, not reaped yet
  DaemonRegistry registry_;
  SessionModel model_;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<Waiting> waiting_;
  std::uint64_t nextConnection_ = 1;
  bool accepting_ = true;       // the listener is in the epoll set
  bool acceptFailing_ = false;  // said once in the log until an accept succeeds again
  bool stopping_ = false;
  bool stopAfterSession_ = false;    // a signal came while a session runs: it ends first
  std::optional<uid_t> desktopUid_;  // the desktop user, trusted as a peer when running as root
  std::optional<pid_t> desktopPid_;  // velkora's process, as its greeting on the channel says
  bool desktopHeard_ = false;        // the channel's far end has closed
};

}  // namespace sesd

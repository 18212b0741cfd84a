// The service's owner and its event loop. One epoll set (event_loop.h) holds everything the
// service waits for, each registration tagged with the part it is for: the connections on the
// public socket (connections.h), the supervision of logon workers and session runners
// (worker_supervision.h), the desktop link (desktop_link.h), and, here, the signals that end the
// service and the failure delay. The Server owns the parts, the DaemonRegistry and the
// LogonModel, hands each wake-up to its part and carries out what the model asks
// (LogonHost) and what the registry needs (DaemonRegistry::Link). Created and run by main.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ses/wire.h"
#include "platform/util/unique_fd.h"
#include "sesd/connections.h"
#include "sesd/daemon_registry.h"
#include "sesd/desktop_link.h"
#include "sesd/event_loop.h"
#include "sesd/log.h"
#include "sesd/logon_model.h"
#include "sesd/worker_process.h"
#include "sesd/worker_supervision.h"

namespace sesd {

class Server final : private LogonHost, private DaemonRegistry::Link {
 public:
  // `listener` listens already; SIGTERM, SIGINT and SIGHUP must be blocked in every thread.
  // `worker` checks each logon. `statusFd` (or -1) receives "ready\n" once serving and
  // "shutdown\n" when the system ends. `desktop` (or empty) is the desktop channel's end.
  Server(util::UniqueFd listener, WorkerProgram worker, Log& log, int statusFd,
         util::UniqueFd desktop = {});
  ~Server() override = default;

  // Serves until a signal ends the service, or until the system has ended and its daemons have
  // closed their connections. Returns 0 then, 1 if the loop itself failed (said in the log).
  int run();

 private:
  // LogonHost
  void deliver(const Notice& notice) override;
  void withdraw(ULONG code) override;
  void startCheck(const auth::Secret& user, const auth::Secret& password) override;
  void openSession() override;
  void endSession() override;
  void openWindow() override;
  void showSession(std::string_view user) override;
  void tellDesktop(DesktopStatus status, unsigned delaySeconds) override;
  void armDelay(unsigned seconds) override;
  void cancelDelay() override;
  void systemEnded() override;
  void log(std::string_view line) override;

  // DaemonRegistry::Link
  void reply(std::uint64_t connection, const ses::wire::Packet& packet) override;
  bool watchTimer(int fd, std::uint64_t connection) override;

  void dispatch(const epoll_event& event);
  void onSignal();
  void onDelay();
  bool stopping() const { return stopping_ || workers_.stopDue(); }
  void writeStatus(std::string_view text);

  Log& log_;
  int statusFd_;
  EventLoop loop_;
  util::UniqueFd signals_;
  util::UniqueFd delay_;
  DesktopLink desktop_;
  DaemonRegistry registry_;
  LogonModel model_;
  Connections connections_;
  // Destroyed first: its workers are killed before anything they report to goes.
  WorkerSupervision workers_;
  bool stopping_ = false;
};

}  // namespace sesd

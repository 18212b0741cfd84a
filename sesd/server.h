// The service's event loop: one epoll set holding the listening socket, every client connection,
// the signals that end the service, the failure-delay timer, per-connection wait timers and the
// check thread's results. Owns the connections, the daemon registry and the events on their way to
// daemons; the session itself is SessionModel's. Created and run by main.cpp.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "auth/authority.h"
#include "platform/ses/wire.h"
#include "platform/util/unique_fd.h"
#include "sesd/checker.h"
#include "sesd/log.h"
#include "sesd/session_model.h"

namespace sesd {

class Server final : private SessionHost {
 public:
  // `listener` listens already; SIGTERM, SIGINT and SIGHUP must be blocked in every thread.
  // `statusFd` (or -1) receives "ready\n" once serving and "shutdown\n" when the system ends.
  Server(util::UniqueFd listener, auth::Authority& authority, const Log& log, int statusFd);
  ~Server() override;

  // Serves until a signal ends the service, or until the system has ended and its daemons have
  // closed their connections. Returns 0 then, 1 if the loop itself failed (said in the log).
  int run();

 private:
  struct Delivery {
    SESEVENT event{};
    std::uint64_t notifier = 0;  // the connection awaiting this notify's answer, if any
    bool delivered = false;
  };
  struct Connection {
    std::uint64_t id = 0;
    util::UniqueFd fd;
    uid_t uid = 0;
    pid_t pid = 0;
    std::deque<ses::wire::Packet> outbox;  // replies the peer has not taken yet
    bool dead = false;
    ULONG daemonId = 0;
    ULONG events = 0;
    std::deque<Delivery> queue;  // the head is the outstanding event once delivered
    bool waiting = false;
    util::UniqueFd waitTimer;
  };

  // SessionHost
  void deliver(const Notice& notice) override;
  void withdraw(ULONG code) override;
  void startCheck(const auth::Secret& user, const auth::Secret& password) override;
  void armDelay(unsigned seconds) override;
  void cancelDelay() override;
  void systemEnded() override;
  void log(std::string_view line) override;

  bool watch(int fd, std::uint64_t tag, std::uint32_t events);
  void dispatch(std::uint64_t tag, std::uint32_t events);
  void acceptAll();
  void readFrom(Connection& conn);
  void handle(Connection& conn, const ses::wire::Request& request);
  void onRegister(Connection& conn, ULONG eventList);
  void onWait(Connection& conn, const ses::wire::Request& request);
  void onReturn(Connection& conn, const SESEVENT& event);
  void onNotify(Connection& conn, ULONG event);
  void onWaitTimer(Connection& conn);
  void onSignal();
  void onDelay();
  void onChecked();

  void send(Connection& conn, const ses::wire::Packet& packet);
  void flush(Connection& conn);
  void drop(Connection& conn, std::string_view why);
  void reap();
  void route(Delivery delivery);
  void pump();
  bool daemonsLeft() const;
  Connection* find(std::uint64_t id);
  void writeStatus(std::string_view text);

  util::UniqueFd listener_;
  util::UniqueFd epoll_;
  util::UniqueFd signals_;
  util::UniqueFd delay_;
  auth::Authority& authority_;
  const Log& log_;
  int statusFd_;
  Checker checker_;
  SessionModel model_;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::array<std::uint64_t, 4> servedBy_{};  // connection of the daemon for each event number
  std::deque<Delivery> unserved_;            // events whose number has no daemon yet
  std::uint64_t nextConnection_ = 1;
  ULONG nextDaemonId_ = 1;
  ULONG eventCounter_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
};

}  // namespace sesd

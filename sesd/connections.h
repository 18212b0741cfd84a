// The service's client connections on its public socket: accepting (each peer's credentials
// checked at once), the bounds (a cap on connections, newcomers waiting at the cap for an idle
// connection to make room, the desktop's own requests always let in), reading one request per
// wake-up and handing it to the DaemonRegistry or the LogonModel, the replies a peer has not
// taken yet (a short outbox; a peer that lets it fill is dropped), and closing. Owned by the
// Server, which hands it the wake-ups of the listener, the connections and their timers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ses/wire.h"
#include "platform/util/unique_fd.h"
#include "sesd/daemon_registry.h"
#include "sesd/desktop_link.h"
#include "sesd/event_loop.h"
#include "sesd/log.h"
#include "sesd/logon_model.h"

namespace sesd {

class Connections {
 public:
  // `listener` listens already.
  Connections(EventLoop& loop, Log& log, DaemonRegistry& registry, LogonModel& model,
              DesktopLink& desktop, util::UniqueFd listener)
      : loop_(loop),
        log_(log),
        registry_(registry),
        model_(model),
        desktop_(desktop),
        listener_(std::move(listener)) {}

  // Watches the listener and makes the timers; false with errno set if any of it failed.
  bool open();

  // Wake-ups (Tag::Listener, Tag::AcceptRetry, Tag::RoomTimer, Tag::Connection, Tag::WaitTimer).
  void acceptAll();
  void resumeAccepting();
  void onRoomTimer();
  void onConnection(std::uint64_t id, std::uint32_t events);
  void onWaitTimer(std::uint64_t id);

  // For the DaemonRegistry: a reply to the connection, if it is still open; its wait timer.
  void reply(std::uint64_t id, const ses::wire::Packet& packet);
  bool watchTimer(int fd, std::uint64_t id);

  // Closes the connections found dead since the last call; after every wake-up of the loop.
  void reap();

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

  void refuse(util::UniqueFd& fd, APIRET rc, const std::string& why);
  std::size_t liveConnections() const;
  void admit(util::UniqueFd fd, const ucred& peer);
  void serveWaiting();
  Room makeRoom();
  void makeRoomForDesktop();
  void pauseAccepting(std::chrono::milliseconds wait);
  void readFrom(Connection& conn);
  void handle(Connection& conn, const ses::wire::Request& request);
  void send(Connection& conn, const ses::wire::Packet& packet);
  void flush(Connection& conn);
  void drop(Connection& conn, std::string_view why);
  Connection* find(std::uint64_t id);
  void log(std::string_view line) { log_.write(line); }

  EventLoop& loop_;
  Log& log_;
  DaemonRegistry& registry_;
  LogonModel& model_;
  DesktopLink& desktop_;
  util::UniqueFd listener_;
  util::UniqueFd acceptRetry_;
  util::UniqueFd roomTimer_;  // when the oldest idle connection may be closed for one waiting
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<Waiting> waiting_;
  std::uint64_t nextConnection_ = 1;
  bool accepting_ = true;       // the listener is in the epoll set
  bool acceptFailing_ = false;  // said once in the log until an accept succeeds again
};

}  // namespace sesd

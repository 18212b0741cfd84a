// The service's one epoll set, shared by the parts of the service (server.cpp owns it, the
// connections, the worker supervision and the desktop link register in it). Every registration
// carries a tag saying whose wake-up it is, and for a client connection or its wait timer, the
// connection's id.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "platform/util/unique_fd.h"

namespace sesd {

enum class Tag : std::uint8_t {
  Signals,      // SIGTERM, SIGINT, SIGHUP (server.cpp)
  Delay,        // the failure delay (server.cpp)
  Listener,     // the listening socket (connections.cpp)
  AcceptRetry,  // the listener's rest after accepting failed (connections.cpp)
  RoomTimer,    // when the oldest idle connection may make room (connections.cpp)
  Connection,   // a client connection, with its id (connections.cpp)
  WaitTimer,    // a daemon's wait timer, with its connection's id (connections.cpp)
  Worker,       // the logon worker's socket (worker_supervision.cpp)
  WorkerTimer,  // the logon worker's time limit (worker_supervision.cpp)
  PromptTimer,  // how long a prompt of the check waits for the person (worker_supervision.cpp)
  StopTimer,    // the bounded wait for a session to end at stop (worker_supervision.cpp)
  Children,     // SIGCHLD (worker_supervision.cpp)
  Desktop,      // the desktop channel (desktop_link.cpp)
};

class EventLoop {
 public:
  // False with errno set if the epoll set could not be made.
  bool open() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    return static_cast<bool>(epoll_);
  }
  int fd() const { return epoll_.get(); }

  bool watch(int fd, Tag tag, std::uint32_t events, std::uint64_t id = 0) {
    return control(EPOLL_CTL_ADD, fd, tag, events, id);
  }
  bool change(int fd, Tag tag, std::uint32_t events, std::uint64_t id = 0) {
    return control(EPOLL_CTL_MOD, fd, tag, events, id);
  }
  bool unwatch(int fd) { return epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0; }

  static Tag tagOf(const epoll_event& event) { return static_cast<Tag>(event.data.u64 & 0xFF); }
  static std::uint64_t idOf(const epoll_event& event) { return event.data.u64 >> 8; }

 private:
  bool control(int op, int fd, Tag tag, std::uint32_t events, std::uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id << 8 | static_cast<std::uint64_t>(tag);
    return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
  }

  util::UniqueFd epoll_;
};

}  // namespace sesd

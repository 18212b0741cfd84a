// The terminal relay for a velkora that runs as another user: velkora gets a pseudo-terminal of
// its own and never a descriptor of the starter's terminal (through which it could type into the
// starter's shell with TIOCSTI, or read what is typed there later), and the session command
// copies bytes both ways, passes size changes on and puts the real terminal back at the end, as
// `su --pty` does. Event driven: the supervisor polls the relay's descriptors with its own, so an
// idle relay costs nothing.
//
// The bytes travel over the terminal link (platform/util/terminal_link.h), a stream socket pair:
// a pseudo-terminal in the way costs every key and every picture a pass through its line
// discipline on a kernel worker, one more wake-up each way. The pseudo-terminal stays velkora's
// controlling terminal for its modes, its size (SIGWINCH) and the hang-up; whatever velkora still
// writes there (a message on standard error) is copied out as well.
//
// A session command killed outright cannot put the terminal back itself; a small child of it
// (TerminalKeeper) waits for that and does it then.
#pragma once

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/util/unique_fd.h"
#include "velkora_session/terminal.h"

namespace velkora_session {

class TerminalRelay {
 public:
  // The pseudo-terminal, with the real terminal's modes and size; nothing, with the reason in
  // `error`, if it cannot be made. The real terminal is left as it is until start().
  static std::optional<TerminalRelay> open(std::string& error);

  // What velkora gets, until dropVelkorasEnds() once it has them: the pseudo-terminal's slave
  // and its end of the terminal link.
  int slave() const { return slave_.get(); }
  int link() const { return velkoraLink_.get(); }
  void dropVelkorasEnds() {
    slave_.reset();
    velkoraLink_.reset();
  }

  // Puts the real terminal in raw mode; restore() (SavedTerminal) undoes that.
  bool start(std::string& error);

  // The descriptors to poll, in four entries; then handle() with their results.
  static constexpr std::size_t kPollEntries = 4;
  void fillPoll(pollfd* fds) const;
  enum class Event { None, OuterHungUp };
  Event handle(const pollfd* fds);

  // The real terminal's size to the pseudo-terminal, which tells velkora (SIGWINCH).
  void copySize() const;
  // Copies out what velkora has written while it ends, waiting on its pidfd at most `timeout`;
  // true once the pidfd is readable. Typed input is dropped meanwhile.
  bool relayUntilEnd(int pidfd, std::chrono::milliseconds timeout);
  // Copies out what velkora wrote last, as far as the real terminal takes it within a moment.
  void drain();

 private:
  enum Entry : std::size_t { kMaster, kLink, kOuterIn, kOuterOut };
  TerminalRelay() = default;
  bool readInto(int fd, std::string& buffer);
  bool writeFrom(int fd, std::string& buffer);
  void passOn();
  bool readLeftovers();

  util::UniqueFd master_, slave_;
  util::UniqueFd link_, velkoraLink_;  // ours non-blocking; velkora's as a terminal is, blocking
  util::UniqueFd outerIn_, outerOut_;  // own open files of the real terminal, non-blocking
  termios outerModes_{};
  std::string toOuter_, toInner_;
  bool masterOpen_ = true;
  bool linkOpen_ = true;
  bool outerOpen_ = true;
};

// A child of the session command that holds the real terminal and puts it back (modes, and what
// a display leaves switched on) if the session command dies without dismissing it.
class TerminalKeeper {
 public:
  static std::optional<TerminalKeeper> start(const SavedTerminal& terminal);
  TerminalKeeper(TerminalKeeper&&) = default;
  TerminalKeeper& operator=(TerminalKeeper&&) = default;
  // The session has put the terminal back itself: the keeper ends without touching it.
  void dismiss();
  ~TerminalKeeper() { dismiss(); }

 private:
  TerminalKeeper(pid_t pid, util::UniqueFd alive) : pid_(pid), alive_(std::move(alive)) {}
  pid_t pid_ = -1;
  util::UniqueFd alive_;
};

}  // namespace velkora_session

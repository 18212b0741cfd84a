// The terminal relay for a velkora that runs as another user: velkora gets a pseudo-terminal of
// its own and never a descriptor of the starter's terminal (through which it could type into the
// starter's shell with TIOCSTI, or read what is typed there later), and the session command
// copies bytes both ways, passes size changes on and puts the real terminal back at the end, as
// `su --pty` does. Event driven: the supervisor polls the relay's descriptors with its own, so an
// idle relay costs nothing.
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

  // The side velkora gets, until dropSlave() once it has it.
  int slave() const { return slave_.get(); }
  void dropSlave() { slave_.reset(); }

  // Puts the real terminal in raw mode; restore() (SavedTerminal) undoes that.
  bool start(std::string& error);

  // The descriptors to poll, in three entries; then handle() with their results.
  static constexpr std::size_t kPollEntries = 3;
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
  TerminalRelay() = default;
  bool readInto(int fd, std::string& buffer);
  bool writeFrom(int fd, std::string& buffer);

  util::UniqueFd master_, slave_;
  util::UniqueFd outerIn_, outerOut_;  // own open files of the real terminal, non-blocking
  termios outerModes_{};
  std::string toOuter_, toInner_;
  bool masterOpen_ = true;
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

// The session's pseudo-terminal: the master goes to the desktop shell (through the service), the
// slave is the shell's controlling terminal. As root the slave belongs to the person while the
// session runs and goes back to what it was at the end. Used by session_runner.cpp.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/util/unique_fd.h"

namespace worker {

class Pty {
 public:
  // A new pair with the slave unlocked, 80x24 until the window says otherwise; nothing, with the
  // reason in `error`, if none could be made.
  static std::optional<Pty> open(std::string& error);

  int master() const { return master_.get(); }
  util::UniqueFd takeMaster() { return std::move(master_); }
  // "/dev/pts/N"
  const std::string& slavePath() const { return slavePath_; }
  // "pts/N", as PAM_TTY and the login records name it.
  std::string line() const { return slavePath_.substr(5); }

  // Owner `uid`, group tty, mode 0620; false with the reason in `error`.
  bool giveTo(uid_t uid, gid_t fallbackGid, std::string& error);
  // Back to the owner, group and mode it had before giveTo.
  void giveBack();

  // Writes `lines` to the terminal, each ended by a line feed, as the first thing it shows; kept
  // open (the returned descriptor) until the shell has the slave, so nothing is lost in between.
  // What does not fit the pty's buffer is dropped rather than waited for.
  util::UniqueFd write(const std::vector<std::string>& lines);

 private:
  Pty(util::UniqueFd master, std::string slavePath)
      : master_(std::move(master)), slavePath_(std::move(slavePath)) {}
  util::UniqueFd master_;
  std::string slavePath_;
  bool given_ = false;
  uid_t oldUid_ = 0;
  gid_t oldGid_ = 0;
  mode_t oldMode_ = 0;
};

}  // namespace worker

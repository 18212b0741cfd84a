// Opening the pair with posix_openpt and handing the slave over by its path.
#include "logon_worker/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace worker {

std::optional<Pty> Pty::open(std::string& error) {
  util::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[64] = {};
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof name) != 0) {
    error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (std::strncmp(name, "/dev/", 5) != 0) {
    error = std::string("unexpected pseudo-terminal name ") + name;
    return std::nullopt;
  }
  const winsize size{24, 80, 0, 0};
  ioctl(master.get(), TIOCSWINSZ, &size);
  return Pty(std::move(master), name);
}

bool Pty::giveTo(uid_t uid, gid_t fallbackGid, std::string& error) {
  struct stat st {};
  if (stat(slavePath_.c_str(), &st) != 0) {
    error = slavePath_ + ": " + std::strerror(errno);
    return false;
  }
  oldUid_ = st.st_uid;
  oldGid_ = st.st_gid;
  oldMode_ = st.st_mode & 07777;
  const group* tty = getgrnam("tty");
  const gid_t gid = tty != nullptr ? tty->gr_gid : fallbackGid;
  given_ = true;
  if (chown(slavePath_.c_str(), uid, gid) != 0 || chmod(slavePath_.c_str(), 0620) != 0) {
    error = "cannot give " + slavePath_ + " to the session's user: " + std::strerror(errno);
    return false;
  }
  return true;
}

util::UniqueFd Pty::write(const std::vector<std::string>& lines) {
  // The peer by the master, never by a path the person could have changed under the runner.
  util::UniqueFd slave(
      ioctl(master_.get(), TIOCGPTPEER, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave) return slave;
  std::string text;
  for (const std::string& line : lines) {
    for (const char c : line) {
      if (c != '\0') text += c;
    }
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  for (std::string_view left = text; !left.empty();) {
    const ssize_t n = ::write(slave.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return slave;
}

void Pty::giveBack() {
  if (!given_) return;
  given_ = false;
  // The slave is gone once the desktop closed the master; nothing to give back then.
  (void)chown(slavePath_.c_str(), oldUid_, oldGid_);
  (void)chmod(slavePath_.c_str(), oldMode_);
}

}  // namespace worker

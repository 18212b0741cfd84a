// Socket set-up. The folder is created 0700 if missing; an existing one must belong to this user
// and have mode 0700 already (it is never changed here: a shared folder such as /tmp must not
// be). The lock is taken before the socket path is looked at, so two services starting at once
// cannot both decide that the path is stale.
#include "sesd/listener.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/util/messages.h"
#include "platform/util/private_folder.h"

namespace sesd {
namespace {

// Turns a path into a listening socket in one pass: check the length, open the folder, take the
// lock, clear the path, bind, listen. The first step that fails returns a fresh result with just
// an error and a message, so descriptors opened by then close with the local objects and the lock
// goes with them. On success the caller must keep the result alive, because it holds the lock, and
// later gives it to removeOwnSocket, which compares the recorded device and inode with what is at
// the path.
Listening fail(ListenError error, std::string message) {
  Listening failed;
  failed.error = error;
  failed.message = std::move(message);
  return failed;
}

std::string errnoText() { return strerror(errno); }

}  // namespace

Listening openListener(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: where sun_path has 108 bytes, a path of 107 passes and one
  // of 108 is refused.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return fail(ListenError::Unusable,
                util::format(util::tr("socket path is empty or too long: %s"), path.c_str()));
  memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const std::size_t slash = path.rfind('/');
  // "/run/x/s" gives "/run/x", "/s" gives "/" and a bare "s" gives ".".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string error;
  const util::UniqueFd folderFd = util::openPrivateFolder(folder, util::FolderMode::Require, error);
  if (!folderFd) return fail(ListenError::Unusable, error);

  Listening listening;
  // Opened relative to the folder just checked, so renaming the path in between cannot lead
  // elsewhere. A symbolic link is refused here, anything else but a regular file by the fstat
  // below.
  listening.lock.reset(openat(folderFd.get(), "sesd.lock",
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!listening.lock || fstat(listening.lock.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ListenError::Unusable,
                util::format(util::tr("cannot use the lock file in %s"), folder.c_str()));
  if (flock(listening.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(ListenError::AlreadyRunning,
                  util::format(util::tr("another instance runs in %s"), folder.c_str()));
    return fail(ListenError::Unusable, util::format(util::tr("cannot lock %s/sesd.lock: %s"),
                                                    folder.c_str(), errnoText().c_str()));
  }

  listening.fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening.fd)
    return fail(ListenError::Unusable,
                util::format(util::tr("cannot create a socket: %s"), errnoText().c_str()));

  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(ListenError::Unusable,
                  util::format(util::tr("%s exists and is no socket"), path.c_str()));
    // This socket blocks, unlike the listening one: with a full backlog a non-blocking connect
    // fails with EAGAIN, and a busy service would then pass for a stale socket.
    util::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe &&
        connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fail(ListenError::AlreadyRunning,
                  util::format(util::tr("another instance answers on %s"), path.c_str()));
    if (unlink(path.c_str()) != 0)
      return fail(ListenError::Unusable, util::format(util::tr("cannot remove stale socket %s: %s"),
                                                      path.c_str(), errnoText().c_str()));
  }

  // The umask belongs to the whole process, so it is put back right after bind, on failure as
  // well.
  const mode_t previous = umask(0177);
  const int bound =
      bind(listening.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    return fail(ListenError::Unusable,
                util::format(util::tr("cannot bind %s: %s"), path.c_str(), errnoText().c_str()));
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(listening.fd.get(), 64) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    // Copied before unlink, which may overwrite errno.
    const std::string why = errnoText();
    unlink(path.c_str());
    return fail(ListenError::Unusable,
                util::format(util::tr("cannot listen on %s: %s"), path.c_str(), why.c_str()));
  }
  listening.device = st.st_dev;
  listening.inode = st.st_ino;
  return listening;
}

void removeOwnSocket(const Listening& listening, const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == listening.device &&
      st.st_ino == listening.inode)
    unlink(path.c_str());
}

}  // namespace sesd

// Socket set-up. The folder is created 0700 if missing; an existing one must belong to this user
// and have mode 0700 already.
#include "sesd/listener.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace sesd {
namespace {

Listening fail(ListenError error, std::string message) {
  return {util::UniqueFd{}, error, std::move(message)};
}

std::string errnoText() { return strerror(errno); }

}  // namespace

Listening openListener(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return fail(ListenError::Unusable, "socket path is empty or too long: " + path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(ListenError::Unusable, "cannot create folder " + folder + ": " + errnoText());
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ListenError::Unusable, folder + " is not a folder");
  if (st.st_uid != geteuid())
    return fail(ListenError::Unusable, "folder " + folder + " belongs to another user");
  // Never loosened or tightened here: a shared folder such as /tmp must not be changed.
  if ((st.st_mode & 07777) != 0700)
    return fail(ListenError::Unusable, "folder " + folder + " must have mode 0700");

  util::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(ListenError::Unusable, "cannot create a socket: " + errnoText());

  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(ListenError::Unusable, path + " exists and is no socket");
    util::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe &&
        connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fail(ListenError::AlreadyRunning, "another instance answers on " + path);
    if (unlink(path.c_str()) != 0)
      return fail(ListenError::Unusable, "cannot remove stale socket " + path + ": " + errnoText());
  }

  const mode_t previous = umask(0177);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    return fail(ListenError::Unusable, "cannot bind " + path + ": " + errnoText());
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 64) != 0) {
    const std::string why = errnoText();
    unlink(path.c_str());
    return fail(ListenError::Unusable, "cannot listen on " + path + ": " + why);
  }
  return {std::move(fd), ListenError::None, {}};
}

}  // namespace sesd

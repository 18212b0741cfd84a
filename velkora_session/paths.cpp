// Runtime folder and program search of the session command; see paths.h.
#include "velkora_session/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/util/messages.h"

namespace velkora_session {
namespace {

namespace fs = std::filesystem;
using util::format;
using util::tr;

constexpr const char* kRootFolder = "/run/velkora";

// Links are followed, so a link to a program counts. The regular-file test is needed because a
// folder one may enter also passes the X_OK check.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Keeps the setuid, setgid and sticky bits along with the permissions, so mode 01777 gives "1777"
// and 0750 gives "0750"; four digits at most, which the buffer holds.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The first folder from `parent` up to / that someone besides root and this user could change
// (and so swap what lies below it), or nothing. A sticky folder lets others add names, but never
// move or remove one of ours.
std::optional<std::string> changeableAbove(const fs::path& parent) {
  for (fs::path at = parent;; at = at.parent_path()) {
    struct stat st {};
    // A folder that cannot be examined counts as changeable, so the check fails closed.
    if (lstat(at.c_str(), &st) != 0) return at.string();
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The owner matters even without write bits, since an owner can always set them again. Root's
    // /tmp with mode 1777 passes; the same folder with 0777 or 0775 is returned.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (othersWrite && !(st.st_mode & S_ISVTX)))
      return at.string();
    // The parent of / is / itself, which ends the walk after the root folder has been checked too.
    if (at == at.parent_path()) return std::nullopt;
  }
}

}  // namespace

std::string runtimeFolderPath(const std::string& named, uid_t uid, const char* xdgRuntimeDir) {
  if (!named.empty()) return named;
  if (uid == 0) return kRootFolder;
  // An empty or relative value is passed over, so the result never depends on the current folder
  // through this variable.
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/')
    return std::string(xdgRuntimeDir) + "/velkora";
  return "/tmp/velkora-" + std::to_string(uid);
}

std::optional<RuntimeFolder> openRuntimeFolder(const std::string& named, std::string& error) {
  const uid_t self = geteuid();
  const bool strict = self == 0 || !named.empty();
  fs::path wanted =
      fs::path(runtimeFolderPath(named, self, std::getenv("XDG_RUNTIME_DIR"))).lexically_normal();
  // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b" here. For "/" there is
  // still no name afterwards, which gives EINVAL below.
  if (!wanted.has_filename()) wanted = wanted.parent_path();
  // The parent without links, so that what is checked is what the service's socket path names.
  char resolved[PATH_MAX];
  // Only the parent is resolved, as the folder itself may not exist yet. The parent must exist:
  // one level is made at most.
  const int resolveError =
      !wanted.has_filename()                                                      ? EINVAL
      : realpath(fs::absolute(wanted).parent_path().c_str(), resolved) == nullptr ? errno
                                                                                  : 0;
  if (resolveError != 0) {
    error = format(tr("cannot create folder %s: %s"), wanted.c_str(), strerror(resolveError));
    return std::nullopt;
  }
  const fs::path parent = resolved;
  RuntimeFolder folder;
  folder.path = (parent / wanted.filename()).string();
  if (strict) {
    if (const auto unsafe = changeableAbove(parent)) {
      error = format(tr("cannot use %s as the runtime folder: another user could change %s above "
                        "it and so swap the folder"),
                     folder.path.c_str(), unsafe->c_str());
      return std::nullopt;
    }
  }
  // An existing name is no failure here, whatever it is; the open and the checks after it decide
  // whether it can be used.
  if (mkdir(folder.path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    error = format(tr("cannot create folder %s: %s"), folder.path.c_str(), strerror(err));
    return std::nullopt;
  }
  // A link in the folder's place is refused, and the later checks, the lock file and the mode
  // change go through this descriptor, so they all concern the same folder even if the name is
  // moved.
  const util::UniqueFd fd(
      open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    const int err = errno;
    error = format(tr("%s is not a folder of its own (%s)"), folder.path.c_str(), strerror(err));
    return std::nullopt;
  }
  if (st.st_uid != self) {
    error = format(tr("folder %s belongs to another user"), folder.path.c_str());
    return std::nullopt;
  }
  // Copied now because `st` is filled again with the lock file's data. Without `strict`, another
  // mode such as 0755 is accepted and tightened at the end.
  const mode_t mode = st.st_mode & 07777;
  if (strict && mode != 0700 && mode != 0710) {
    error = format(tr("the runtime folder %s must have mode 0700 or 0710, not %s"),
                   folder.path.c_str(), octal(mode).c_str());
    return std::nullopt;
  }
  // Nothing is changed before the lock is ours: a running session keeps its folder as it is.
  folder.lock.reset(openat(fd.get(), "session.lock",
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!folder.lock || fstat(folder.lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = format(tr("cannot use the lock file in %s"), folder.path.c_str());
    return std::nullopt;
  }
  // The kernel drops this lock once its last descriptor is closed, so a session.lock file left by
  // a session that died does not block the next start.
  if (flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    error = err == EWOULDBLOCK
                ? format(tr("Velkora is already running in this runtime folder (%s); end that "
                            "session first (Ctrl+Y shuts it down)"),
                         folder.path.c_str())
                : format(tr("cannot lock %s: %s"), folder.path.c_str(), strerror(err));
    return std::nullopt;
  }
  // The service wants its socket's folder private; the session opens it to the desktop user
  // again once the service runs.
  if (mode != 0700 && fchmod(fd.get(), 0700) != 0) {
    const int err = errno;
    error = format(tr("cannot make %s private: %s"), folder.path.c_str(), strerror(err));
    return std::nullopt;
  }
  return folder;
}

std::optional<std::string> findProgram(const std::string& name) {
  std::error_code ec;
  // The kernel's link names the running executable however it was started; if it cannot be read,
  // the search goes on with PATH alone.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (self.parent_path() / name).string();
    if (isExecutableFile(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // The last entry has no colon, and npos + 1 would wrap to 0 and repeat it forever.
    // "/usr/bin::/bin" yields "/usr/bin", an empty entry and "/bin".
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty entry traditionally means the current folder; skipping it keeps programs from being
    // picked up there.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velkora_session

// The check that a folder is private: a real folder (not a link to one) of this process's
// effective user with mode 0700. The folder is opened without following a link and checked
// through that descriptor, so the check and whatever the caller does next through the
// descriptor are about the same folder. Used by the service for its socket's folder and by the
// session command for its runtime folder.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/util/messages.h"
#include "platform/util/unique_fd.h"

namespace util {

enum class FolderMode {
  Require,  // a mode other than 0700 is refused (the folder may be shared, such as /tmp)
  Tighten,  // a mode other than 0700 is set to 0700 (the folder is the caller's own)
};

// Creates `folder` with mode 0700 if it is missing, then checks it. Returns the open folder, or
// an empty descriptor with `error` saying why (it names the folder).
inline UniqueFd openPrivateFolder(const std::string& folder, FolderMode mode, std::string& error) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    error = format(tr("cannot create folder %s: %s"), folder.c_str(), strerror(err));
    return {};
  }
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    const int err = errno;
    error = format(tr("%s is not a folder of its own (%s)"), folder.c_str(), strerror(err));
    return {};
  }
  if (st.st_uid != geteuid()) {
    error = format(tr("folder %s belongs to another user"), folder.c_str());
    return {};
  }
  if ((st.st_mode & 07777) == 0700) return fd;
  if (mode == FolderMode::Require) {
    error = format(tr("folder %s must have mode 0700"), folder.c_str());
    return {};
  }
  if (fchmod(fd.get(), 0700) != 0) {
    const int err = errno;
    error = format(tr("cannot make %s private: %s"), folder.c_str(), strerror(err));
    return {};
  }
  return fd;
}

}  // namespace util

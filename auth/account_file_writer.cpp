// Locking and writing the account file; see account_file_writer.h. The temporary file has a fixed
// name: only the lock holder writes it, so whoever holds the lock next knows what to clean up.
#include "auth/account_file_writer.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace auth {
namespace {

// Replaces the account file as a whole while holding a lock on a file beside it. A caller first
// takes the lock, which also clears a leftover temporary file, then reads and changes the accounts
// and passes the same lock object to the write. The new text is on disk before the rename makes it
// visible.
std::string errnoText(int err) { return strerror(err); }

// "accounts" gives ".", "/a/accounts" gives "/a"; "/accounts" needs its own case, as the cut would
// leave an empty string.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates every missing folder on the way to `folder`, private.
bool makeFolders(const std::string& folder, std::string& error) {
  // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create folder " + part + ": " + errnoText(errno);
        return false;
      }
    }
  }
  return true;
}

// Same folder as the target, because rename cannot cross file systems.
std::string tempPath(const std::string& path) { return path + ".new"; }

}  // namespace

std::optional<AccountFileLock> AccountFileLock::take(const std::string& path, std::string& error) {
  const std::string folder = folderOf(path);
  if (!makeFolders(folder, error)) return std::nullopt;
  const std::string lockPath = path + ".lock";
  util::UniqueFd fd(
      open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    error = "cannot open the lock file " + lockPath + ": " + errnoText(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the lock file " + lockPath + " is not a regular file";
    return std::nullopt;
  }
  int rc;
  do {
    rc = flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = "cannot lock " + lockPath + ": " + errnoText(errno);
    return std::nullopt;
  }
  // Only after the lock is held; earlier, this could delete a file another run is still writing.
  if (unlink(tempPath(path).c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the unfinished " + tempPath(path) + ": " + errnoText(errno);
    return std::nullopt;
  }
  // The descriptor moves into the result, so the lock lasts as long as that object.
  return AccountFileLock(path, std::move(fd));
}

bool writeAccountFile(const AccountFileLock& lock, const std::vector<Account>& accounts,
                      std::string& error) {
  const std::string& path = lock.path();
  const std::string temp = tempPath(path);
  // O_EXCL works because take removed any leftover, and each write renames or unlinks its own
  // file.
  util::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    error = "cannot create " + temp + ": " + errnoText(errno);
    return false;
  }
  const std::string text = formatAccounts(accounts);
  // The umask may have removed bits from the mode given to open.
  bool ok = fchmod(fd.get(), 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // After fsync, close() has nothing left to report.
  ok = ok && fsync(fd.get()) == 0;
  // Saved before reset, whose close may change errno.
  int err = errno;
  fd.reset();
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    error = "cannot write account file " + path + ": " + errnoText(err);
    unlink(temp.c_str());
    return false;
  }
  const util::UniqueFd dir(open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable; a failure is ignored, since the new file is already in place.
  if (dir) fsync(dir.get());
  return true;
}

}  // namespace auth

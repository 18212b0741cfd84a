// Changing the account file: the account tool takes the file's lock, reads, changes and writes
// through a temporary file and a rename, so a reader (the service) sees the old file or the new
// one and two tools never lose each other's change. The lock is a separate file beside the
// account file (FILE.lock), because the account file itself is replaced by every write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "platform/util/unique_fd.h"

namespace auth {

class AccountFileLock {
 public:
  // Creates the missing folders (0700) and the lock file (0600), waits for the lock and removes
  // the temporary file a killed writer may have left. On failure returns nothing and says why.
  static std::optional<AccountFileLock> take(const std::string& path, std::string& error);

  const std::string& path() const { return path_; }

 private:
  AccountFileLock(std::string path, util::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::UniqueFd fd_;
};

// Writes the accounts to the locked file through FILE.new and a rename, mode 0600.
bool writeAccountFile(const AccountFileLock& lock, const std::vector<Account>& accounts,
                      std::string& error);

}  // namespace auth

// A real Unix account for one test, as root: made with useradd (a home folder of its own, bash as
// its shell, a name no one else uses) and removed with userdel -r when its owner goes, also after a
// failed assertion, together with every process still running under it; and a Unix group made and
// removed the same way. Used by the tests of the person's session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class UnixAccount {
 public:
  // `stem` starts the name (a few letters); a number follows. ok() tells whether it worked.
  // `useradd` goes to useradd after the defaults, so it can change them ("--shell", "--system").
  explicit UnixAccount(const std::string& stem = "vkt",
                       const std::vector<std::string>& useradd = {});
  ~UnixAccount();
  UnixAccount(const UnixAccount&) = delete;
  UnixAccount& operator=(const UnixAccount&) = delete;

  bool ok() const { return uid_ != static_cast<uid_t>(-1); }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Sets the account's system password (chpasswd).
  bool setPassword(const std::string& password) const;
  // The processes running under the account now.
  std::vector<pid_t> processes() const;

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// A group made with groupadd and removed with groupdel. Declare it before an account that is a
// member, so the account goes first.
class UnixGroup {
 public:
  explicit UnixGroup(const std::string& stem = "vkg");
  ~UnixGroup();
  UnixGroup(const UnixGroup&) = delete;
  UnixGroup& operator=(const UnixGroup&) = delete;

  bool ok() const { return gid_ != static_cast<gid_t>(-1); }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = static_cast<gid_t>(-1);
};

}  // namespace testsupport

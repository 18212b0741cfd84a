// The who-check: the account database (getpwnam/getpwuid), login.defs and nologin, read at
// each check, so a change to them counts from the next logon on.
#include "auth/who_check.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace auth {
namespace {

constexpr uid_t kDefaultUidMin = 1000;

std::optional<Person> personOf(const passwd* pw, std::string& why) {
  Person person;
  person.name = pw->pw_name;
  person.uid = pw->pw_uid;
  person.gid = pw->pw_gid;
  person.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  // An empty shell field means the system's shell, as for login(1).
  person.shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
  struct stat st {};
  if (stat(person.shell.c_str(), &st) != 0) {
    why = "the shell " + person.shell + " of '" + person.name +
          "' cannot be used: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    why = "the shell " + person.shell + " of '" + person.name + "' is not an executable file";
    return std::nullopt;
  }
  return person;
}

}  // namespace

uid_t firstPersonUid(const std::string& loginDefs) {
  std::ifstream file(loginDefs);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string key;
    long value = -1;
    if (words >> key && key == "UID_MIN" && words >> value && value >= 0)
      return static_cast<uid_t>(value);
  }
  return kDefaultUidMin;
}

std::optional<Person> whoRunsAsRoot(std::string_view name, const WhoRules& rules,
                                    std::string& why) {
  const std::string wanted(name);
  errno = 0;
  const passwd* pw = getpwnam(wanted.c_str());
  if (pw == nullptr) {
    why = "'" + wanted + "' is no Unix account";
    return std::nullopt;
  }
  if (!rules.allowSystemAccounts) {
    if (pw->pw_uid == 0) {
      why = "'" + wanted + "' is root (uid 0); see --allow-system-accounts";
      return std::nullopt;
    }
    if (pw->pw_uid < firstPersonUid(rules.loginDefs)) {
      why = "'" + wanted + "' is a system account (uid " + std::to_string(pw->pw_uid) +
            "); see --allow-system-accounts";
      return std::nullopt;
    }
  }
  if (pw->pw_uid != 0 && access(rules.nologin.c_str(), F_OK) == 0) {
    why = rules.nologin + " exists: only root may log on";
    return std::nullopt;
  }
  return personOf(pw, why);
}

std::optional<Person> serviceUser(std::string& why) {
  errno = 0;
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) {
    why = "the service's own user (uid " + std::to_string(getuid()) + ") has no account entry";
    return std::nullopt;
  }
  return personOf(pw, why);
}

}  // namespace auth

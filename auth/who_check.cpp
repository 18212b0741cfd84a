// The who-check: the account database (getpwnam/getpwuid, getspnam), login.defs and nologin,
// read at each check, so a change to them counts from the next logon on.
#include "auth/who_check.h"

#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace auth {
namespace {

constexpr uid_t kDefaultUidMin = 1000;
constexpr uid_t kDefaultUidMax = 60000;
// The kernel's overflow uid, `nobody`: files of unmapped users show as it, so no one is it.
constexpr uid_t kNobody = 65534;

std::optional<Person> personOf(const passwd* pw, std::string& error) {
  Person person;
  person.name = pw->pw_name;
  person.uid = pw->pw_uid;
  person.gid = pw->pw_gid;
  person.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  // An empty shell field means the system's shell, as for login(1).
  person.shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
  struct stat st {};
  if (stat(person.shell.c_str(), &st) != 0) {
    error = "the shell " + person.shell + " of '" + person.name +
            "' cannot be used: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    error = "the shell " + person.shell + " of '" + person.name + "' is not an executable file";
    return std::nullopt;
  }
  return person;
}

// What a refusal may say on the person's status line (UTF-8, the desktop's German).
constexpr const char* kSystemAccount = "Systemkonto";
constexpr const char* kLoginsClosed = "Anmeldungen sind gesperrt";
constexpr std::size_t kShownText = 120;

// /etc/nologin's text, as login(1) shows it, but as one line of at most kShownText bytes, cut
// where a UTF-8 character starts.
std::string noLoginText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string raw(4 * kShownText, '\0');
  file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<std::size_t>(file.gcount()));
  std::string text;
  for (char c : raw) {
    const bool space = static_cast<unsigned char>(c) < ' ' || c == 0x7F || c == ' ';
    if (space) {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > kShownText) {
    std::size_t cut = kShownText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text.empty() ? kLoginsClosed : text;
}

uid_t loginDefsUid(const std::string& loginDefs, std::string_view wanted, uid_t fallback) {
  std::ifstream file(loginDefs);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string key;
    long value = -1;
    if (words >> key && key == wanted && words >> value && value >= 0)
      return static_cast<uid_t>(value);
  }
  return fallback;
}

}  // namespace

uid_t firstPersonUid(const std::string& loginDefs) {
  return loginDefsUid(loginDefs, "UID_MIN", kDefaultUidMin);
}

uid_t lastPersonUid(const std::string& loginDefs) {
  return loginDefsUid(loginDefs, "UID_MAX", kDefaultUidMax);
}

std::optional<Person> whoRunsAsRoot(std::string_view name, const WhoRules& rules,
                                    std::string& error, std::string* shown) {
  auto show = [&](std::string text) {
    if (shown != nullptr) *shown = std::move(text);
  };
  const std::string wanted(name);
  errno = 0;
  const passwd* pw = getpwnam(wanted.c_str());
  if (pw == nullptr) {
    error = "'" + wanted + "' is no Unix account";
    return std::nullopt;
  }
  if (!rules.allowSystemAccounts) {
    if (pw->pw_uid == 0) {
      error = "'" + wanted + "' is root (uid 0); see --allow-system-accounts";
      show(kSystemAccount);
      return std::nullopt;
    }
    if (pw->pw_uid < firstPersonUid(rules.loginDefs)) {
      error = "'" + wanted + "' is a system account (uid " + std::to_string(pw->pw_uid) +
              "); see --allow-system-accounts";
      show(kSystemAccount);
      return std::nullopt;
    }
  }
  // Not system accounts, and never a person's, so --allow-system-accounts does not let them in.
  if (pw->pw_uid == kNobody || wanted == "nobody") {
    error = "'" + wanted + "' is the unprivileged nobody account";
    show(kSystemAccount);
    return std::nullopt;
  }
  if (const uid_t last = lastPersonUid(rules.loginDefs); pw->pw_uid > last) {
    error = "'" + wanted + "' has uid " + std::to_string(pw->pw_uid) + ", above UID_MAX (" +
            std::to_string(last) + ")";
    show(kSystemAccount);
    return std::nullopt;
  }
  if (pw->pw_uid != 0 && access(rules.nologin.c_str(), F_OK) == 0) {
    error = rules.nologin + " exists: only root may log on";
    show(noLoginText(rules.nologin));
    return std::nullopt;
  }
  return personOf(pw, error);
}

bool unixAccountUsable(std::string_view name, long today, std::string& error) {
  const std::string wanted(name);
  errno = 0;
  const spwd* sp = getspnam(wanted.c_str());
  // No shadow entry (an account kept elsewhere): nothing here says no.
  if (sp == nullptr) return true;
  // passwd -l puts a '!' before the hash. A field of '!' alone only says that no Unix password
  // was ever set, the usual state of an account that logs on with the account file.
  const std::string_view field = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
  if (field.starts_with('!') && field.find_first_not_of('!') != std::string_view::npos) {
    error = "the Unix account '" + wanted + "' is locked";
    return false;
  }
  if (sp->sp_expire >= 0 && today >= sp->sp_expire) {
    error = "the Unix account '" + wanted + "' has expired";
    return false;
  }
  // pam_unix's rule: inactive for longer than allowed after the password expired.
  if (sp->sp_inact >= 0 && sp->sp_max >= 0 && sp->sp_lstchg > 0 &&
      today - sp->sp_lstchg > sp->sp_max + sp->sp_inact) {
    error = "the Unix account '" + wanted + "' is inactive since its password expired";
    return false;
  }
  return true;
}

std::optional<Person> serviceUser(std::string& error) {
  errno = 0;
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) {
    error = "the service's own user (uid " + std::to_string(getuid()) + ") has no account entry";
    return std::nullopt;
  }
  return personOf(pw, error);
}

}  // namespace auth

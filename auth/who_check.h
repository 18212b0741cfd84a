// Who a session runs as, decided while the logon is checked, so that everything that can refuse
// a logon refuses it before it is reported. Called by the logon worker (logon_worker/main.cpp)
// after its authority accepted the name and password.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// The Unix account of a session.
struct Person {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};

struct WhoRules {
  bool allowSystemAccounts = false;
  // Where the system says who may log on; the tests point these elsewhere.
  std::string nologin = "/etc/nologin";
  std::string loginDefs = "/etc/login.defs";
};

// The service runs as root: `name` must be a Unix account, neither root nor a system account
// (unless allowed), nor `nobody` or above UID_MAX (never a person's), /etc/nologin keeps out all
// but root, and its shell must be an executable file. Nothing, with the reason for the log in
// `error`, if the session cannot run as it. Where the reason gives nothing away (the account
// database and /etc/nologin are public), `shown` gets it for the person's status line, in the
// desktop's German: "Systemkonto", or /etc/nologin's text as one bounded line. An unknown name
// (it would tell which names exist) or a shell that cannot run leaves it empty.
std::optional<Person> whoRunsAsRoot(std::string_view name, const WhoRules& rules,
                                    std::string& error, std::string* shown = nullptr);

// The state of the Unix account `name` in the shadow file, as pam_unix's account check reads it:
// false, with the reason in `error`, if its password is locked (passwd -l), it has expired (chage
// -E), or has been inactive too long after its password expired. For the account file, whose
// passwords are not the Unix ones; with PAM the stack's account modules decide. `today` in days
// since 1970.
bool unixAccountUsable(std::string_view name, long today, std::string& error);

// The service runs as an ordinary user: every session is that user's, with its own shell.
std::optional<Person> serviceUser(std::string& error);

// UID_MIN of a login.defs file; 1000 where the file does not say.
uid_t firstPersonUid(const std::string& loginDefs);
// UID_MAX of a login.defs file; 60000 where the file does not say.
uid_t lastPersonUid(const std::string& loginDefs);

}  // namespace auth

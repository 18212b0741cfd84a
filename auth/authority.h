// The authority that decides whether a user name and password are good: one per run of the
// service, chosen on its command line (an account file or Linux-PAM). Names and passwords arrive
// as UTF-8. A check may block or hang (hashing, PAM modules, the file), so it runs only in the
// service's logon worker, a process the service can kill.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace auth {

enum class Outcome { Accepted, Refused, TemporaryFailure };

std::string_view outcomeName(Outcome outcome);

class Authority {
 public:
  virtual ~Authority() = default;
  // Never logs or keeps the password. `error` receives a short reason for the log on a temporary
  // failure (never secret).
  virtual Outcome check(std::string_view user, std::string_view password, std::string& error) = 0;
  // The value delivered in Logon.AuthoritySource with every logon request.
  virtual unsigned source() const = 0;
};

// Values of Logon.AuthoritySource.
inline constexpr unsigned kSourceAccountFile = 1;
inline constexpr unsigned kSourcePam = 2;

}  // namespace auth

// The worker's command line, as sesd builds it (sesd/main.cpp): the authority, then what the
// session it may run needs. Parsed by main.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace worker {

struct Options {
  std::string accounts;      // the file authority, or
  std::string pam;           // the PAM service
  std::string pamConfigDir;  // where PAM reads the service's file; empty: the system's folders
  bool allowSystemAccounts = false;
  std::string utmp;  // the system's unless given
  std::string wtmp;
};

// Nothing for a command line sesd would not give.
std::optional<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace worker

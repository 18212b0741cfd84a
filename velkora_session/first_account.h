// The session's first-run step: with no account in the account file, it asks the person at the
// terminal for a name and lets ses-account ask for the password (twice, without echo).
#pragma once

#include <string>

namespace velkora_session {

struct FirstAccountRules {
  // Nobody is at the terminal to answer: an empty file is the error.
  bool unattended = false;
  // As root the first account must be one that can log on: a Unix account, neither root nor a
  // system account unless these are allowed (as sesd --allow-system-accounts).
  bool allowSystemAccounts = false;
};

// True once the file holds an account (made now or before). Otherwise false, with the reason in
// `error` (cancelled, an unusable file). Asks on standard input, which is a terminal.
bool ensureAccount(const std::string& accountFile, const std::string& sesAccount,
                   std::string& error, const FirstAccountRules& rules = {});

}  // namespace velkora_session

// The session's first-run step: with no account in the account file, it asks the person at the
// terminal for a name and lets ses-account ask for the password (twice, without echo).
#pragma once

#include <string>

namespace session {

// True once the file holds an account (made now or before). Otherwise false, with the reason in
// `error` (cancelled, an unusable file). Asks on standard input, which is a terminal, unless
// `unattended`: then nobody is there to answer, and an empty file is the error.
bool ensureAccount(const std::string& accountFile, const std::string& sesAccount,
                   std::string& error, bool unattended = false);

}  // namespace session

// The account file: one `name:hash` line per account, the hash made by crypt(3) (libxcrypt),
// names in UTF-8. Read and checked by the service's file authority at every logon check, written
// by the account tool (account_file_writer.h). Never holds a password in clear text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authority.h"

namespace auth {

struct Account {
  std::string name;
  std::string hash;
};

// Parses the file's text. Empty lines are ignored; any other line must be `name:hash` with a
// valid name and a crypt hash. On a bad line returns nothing and says which line in `error`.
std::optional<std::vector<Account>> parseAccounts(std::string_view text, std::string& error);

std::string formatAccounts(const std::vector<Account>& accounts);

// Why a name or password cannot be used, or an empty view if it can: the logon dialog types at
// most 31 code page 437 characters, printable only, and a name holds no ':'.
std::string_view nameProblem(std::string_view utf8Name);
std::string_view passwordProblem(std::string_view utf8Password);

// A fresh crypt hash (yescrypt, the library's preferred method) of the password; nothing if
// the library failed.
std::optional<std::string> hashPassword(std::string_view password);

// True if `password` matches the crypt `hash`, compared in constant time.
bool verifyPassword(std::string_view password, std::string_view hash);

// Reads the account file, refusing one that group or others can write or that is owned by
// neither this process's user nor root. On failure returns nothing and says why in `error`.
// A missing file is reported with `missing` set.
std::optional<std::string> readAccountFile(const std::string& path, std::string& error,
                                           bool* missing = nullptr);

// $XDG_CONFIG_HOME/velkora/accounts, else ~/.config/velkora/accounts; empty if neither is known.
std::string defaultAccountPath();

class AccountFileAuthority final : public Authority {
 public:
  explicit AccountFileAuthority(std::string path) : path_(std::move(path)) {}
  Outcome check(std::string_view user, std::string_view password, std::string& error) override;
  unsigned source() const override { return kSourceAccountFile; }

 private:
  std::string path_;
};

}  // namespace auth

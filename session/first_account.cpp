// First-run account creation of the session command; see session_account.h. The password never
// passes through this process: ses-account reads it from the terminal itself.
#include "session/first_account.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "auth/account_file.h"
#include "session/child.h"

namespace session {
namespace {

constexpr int kAttempts = 3;
constexpr int kAccountRefused = 3;  // ses-account: name or password refused, or entries differ
constexpr int kAccountCancelled = 130;

// The number of accounts in the file, 0 if it does not exist; nothing if it cannot be used.
std::optional<std::size_t> countAccounts(const std::string& file, std::string& error) {
  bool missing = false;
  const auto text = auth::readAccountFile(file, error, &missing);
  if (!text) {
    if (missing) return 0;
    return std::nullopt;
  }
  const auto accounts = auth::parseAccounts(*text, error);
  if (!accounts) {
    error = file + ": " + error;
    return std::nullopt;
  }
  return accounts->size();
}

}  // namespace

bool ensureAccount(const std::string& accountFile, const std::string& sesAccount,
                   std::string& error) {
  const auto count = countAccounts(accountFile, error);
  if (!count) return false;
  if (*count > 0) return true;

  std::cout
      << "Velkora has no account yet. Create the first one (the logon dialog will ask for it).\n";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::cout << "User name: " << std::flush;
    std::string name;
    if (!std::getline(std::cin, name)) {
      error = "cancelled: no account created";
      return false;
    }
    if (const std::string_view problem = auth::nameProblem(name); !problem.empty()) {
      std::cout << "The name " << problem << ".\n";
      continue;
    }
    SpawnOptions options;
    options.argv = {sesAccount, "--file", accountFile, "add", name};
    auto tool = Child::spawn(options, error);
    if (!tool) return false;
    tool->waitFor(std::chrono::milliseconds(-1));
    const auto status = tool->status();
    const int rc = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    if (rc == 0) {
      std::cout << "Account '" << name << "' created in " << accountFile << ".\n";
      return true;
    }
    if (rc == kAccountCancelled) {
      error = "cancelled: no account created";
      return false;
    }
    if (rc != kAccountRefused) {
      error = "ses-account failed (" + tool->howItEnded() + ")";
      return false;
    }
  }
  error = "no account created after " + std::to_string(kAttempts) + " attempts";
  return false;
}

}  // namespace session

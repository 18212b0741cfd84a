// First-run account creation of the session command; see first_account.h. The password never
// passes through this process: ses-account reads it from the terminal itself.
#include "velkora_session/first_account.h"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "auth/account_file.h"
#include "auth/who_check.h"
#include "platform/util/messages.h"
#include "platform/util/terminal_modes_guard.h"
#include "velkora_session/child.h"

namespace velkora_session {
namespace {

constexpr int kAccountRefused = 3;  // ses-account: name or password refused, or entries differ
constexpr int kAccountCancelled = 130;
constexpr const char* kCancelled = util::marked("cancelled: no account created");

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

// While the name is typed, Ctrl+C is a key that ends the line instead of a signal that would end
// the session with the terminal in between states; the modes come back on every return.
class NamePrompt {
 public:
  NamePrompt()
      : modes_(STDIN_FILENO, [](termios& modes) {
          modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
          modes.c_cc[VEOL] = '\x03';
        }) {}

  // The typed line, or nothing when the person cancels (Ctrl+C, or Ctrl+D on an empty line).
  std::optional<std::string> ask() {
    std::cout << util::tr("User name: ") << std::flush;
    std::string line;
    for (;;) {
      char c = 0;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\x03') {
        std::cout << '\n';
        return std::nullopt;
      }
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  util::TerminalModesGuard modes_;
};

// As root, why no logon could ever open a session of `name` (the service's own who-check), or
// nothing. A passing /etc/nologin is no reason to refuse a name for good.
std::optional<std::string> whyNeverLogsOn(const std::string& name, bool allowSystemAccounts) {
  if (geteuid() != 0) return std::nullopt;
  auth::WhoRules rules;
  rules.allowSystemAccounts = allowSystemAccounts;
  rules.nologin.clear();
  std::string error;
  if (auth::whoRunsAsRoot(name, rules, error)) return std::nullopt;
  return error;
}

// Asks until the name is usable or the person cancels.
std::optional<std::string> askName(bool allowSystemAccounts) {
  for (;;) {
    NamePrompt prompt;
    const auto name = prompt.ask();
    if (!name) return std::nullopt;
    const std::string_view problem = auth::nameProblem(*name);
    if (!problem.empty()) {
      std::cout << util::format(util::tr("The name %s. Please type another one.\n"),
                                util::tr(std::string(problem).c_str()));
      continue;
    }
    const auto never = whyNeverLogsOn(*name, allowSystemAccounts);
    if (!never) return name;
    std::cout << util::format(
        util::tr("No logon could use this account: %s. Please type another one.\n"),
        never->c_str());
  }
}

}  // namespace

bool ensureAccount(const std::string& accountFile, const std::string& sesAccount,
                   std::string& error, const FirstAccountRules& rules) {
  const auto count = countAccounts(accountFile, error);
  if (!count) return false;
  if (*count > 0) return true;
  if (rules.unattended) {
    error = util::format(util::tr("no account in %s, and nobody is there to create one "
                                  "(--unattended): add one with ses-account add NAME, or use "
                                  "--pam SERVICE"),
                         accountFile.c_str());
    return false;
  }

  std::cout << util::tr(
      "Velkora has no account yet. Create the first one (the logon dialog will "
      "ask for it); Ctrl+C or Ctrl+D cancels.\n");
  const auto name = askName(rules.allowSystemAccounts);
  if (!name) {
    error = util::tr(kCancelled);
    return false;
  }
  // ses-account asks for the password twice; when it refuses one, only the password is asked
  // again.
  for (;;) {
    SpawnOptions options;
    options.argv = {sesAccount, "--file", accountFile, "add", *name};
    auto tool = Child::spawn(options, error);
    if (!tool) return false;
    tool->waitFor(std::chrono::milliseconds(-1));
    const auto status = tool->status();
    const int rc = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    if (rc == 0) {
      std::cout << util::format(util::tr("Account '%s' created in %s.\n"), name->c_str(),
                                accountFile.c_str());
      return true;
    }
    if (rc == kAccountCancelled) {
      error = util::tr(kCancelled);
      return false;
    }
    if (rc != kAccountRefused) {
      error = util::format(util::tr("ses-account failed (%s)"), tool->howItEnded().c_str());
      return false;
    }
    std::cout << util::tr("Please type the password again.\n");
  }
}

}  // namespace velkora_session

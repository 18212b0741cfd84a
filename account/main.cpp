// ses-account: adds, changes and removes the accounts of sesd's account file. The password is read
// without echo from the terminal (twice) or, with --stdin, as one line from standard input; it
// lives only in wiped fixed buffers until it is hashed. Every change holds the file's lock from
// reading to the rename, so parallel runs never undo each other; the password is asked before
// the lock is taken, so nobody waits on a person typing.
//
// Errors: one line on standard error naming what failed, and a non-zero exit status.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "auth/account_file_writer.h"
#include "auth/secret.h"
#include "platform/util/messages.h"
#include "platform/util/terminal_modes_guard.h"

namespace {

using auth::Secret;
using util::format;
using util::tr;

constexpr int kOk = 0;
constexpr int kFileError = 1;
constexpr int kUsageError = 2;
constexpr int kRefused = 3;
constexpr int kNoSuchAccount = 4;
constexpr int kCancelled = 130;

const char* const kUsage = util::marked(
    "Usage: ses-account [--file FILE] [--stdin] add NAME\n"
    "       ses-account [--file FILE] [--stdin] passwd NAME\n"
    "       ses-account [--file FILE] remove NAME\n"
    "       ses-account [--file FILE] list\n"
    "       ses-account --help | --version\n"
    "\n"
    "Manages the accounts that sesd --accounts FILE accepts; list prints their names, one a line.\n"
    "The password is asked twice on the terminal without echo, or read as one line from standard\n"
    "input with --stdin. Names and passwords hold 1 to 31 printable characters of code page 437\n"
    "(the logon dialog types no others); a name holds no ':'. The file keeps crypt hashes only,\n"
    "mode 0600.\n"
    "FILE defaults to $XDG_CONFIG_HOME/velkora/accounts, else ~/.config/velkora/accounts.\n"
    "\n"
    "Exit codes: 0 done, 1 the file could not be read or written, 2 bad command line,\n"
    "3 name or password refused (or the two entries differ), 4 account exists (add) or does\n"
    "not exist (passwd, remove), 130 cancelled.\n");

// Terminal echo off while a password is typed, Ctrl+C a key that ends the line at once (so the
// reader sees it without waiting for Enter); restored on return and on an ending signal.
util::TerminalModesGuard quietTerminal(int fd) {
  return util::TerminalModesGuard(fd, [](termios& modes) {
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    modes.c_lflag |= ECHONL;
    modes.c_cc[VEOL] = '\x03';
  });
}

enum class LineResult { Ok, TooLong, End, Cancelled };

// Reads one line byte by byte (no stdio buffer keeps a copy) into `out`, without the newline.
LineResult readLine(int fd, Secret& out) {
  out.wipe();
  bool tooLong = false;
  bool cancelled = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (out.empty() && !tooLong) return LineResult::End;
      break;
    }
    if (c == '\n') break;
    if (c == '\x03') {
      cancelled = true;
      break;
    }
    if (!tooLong && !out.append(std::string_view(&c, 1))) tooLong = true;
    c = 0;
  }
  if (cancelled) return LineResult::Cancelled;
  if (tooLong) {
    out.wipe();
    return LineResult::TooLong;
  }
  if (!out.empty() && out.view().back() == '\r') {
    Secret trimmed;
    trimmed.append(out.view().substr(0, out.size() - 1));
    out = trimmed;
  }
  return LineResult::Ok;
}

void say(int fd, std::string_view text) {
  if (write(fd, text.data(), text.size()) < 0) {
  }
}

// Reads the new password; returns an exit code (kOk when `password` holds a usable one).
int readPassword(bool fromStdin, const std::string& name, Secret& password) {
  if (fromStdin) {
    const LineResult r = readLine(STDIN_FILENO, password);
    if (r == LineResult::End) {
      std::fprintf(stderr, "ses-account: %s\n", tr("no password on standard input"));
      return kRefused;
    }
    if (r == LineResult::TooLong) {
      std::fprintf(stderr, "ses-account: %s\n", tr("the password is longer than 31 characters"));
      return kRefused;
    }
  } else {
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
      std::fprintf(stderr, "ses-account: %s\n",
                   tr("no terminal to ask for the password (use --stdin)"));
      return kUsageError;
    }
    Secret again;
    LineResult first;
    LineResult second = LineResult::Ok;
    {
      const util::TerminalModesGuard quiet = quietTerminal(tty);
      say(tty, format(tr("Password for %s: "), name.c_str()));
      first = readLine(tty, password);
      if (first == LineResult::Ok) {
        say(tty, tr("Password again: "));
        second = readLine(tty, again);
      }
    }
    close(tty);
    if (first == LineResult::Cancelled || second == LineResult::Cancelled ||
        first == LineResult::End || second == LineResult::End) {
      std::fprintf(stderr, "ses-account: %s\n", tr("cancelled"));
      return kCancelled;
    }
    if (first == LineResult::TooLong || second == LineResult::TooLong) {
      std::fprintf(stderr, "ses-account: %s\n", tr("the password is longer than 31 characters"));
      return kRefused;
    }
    if (password.view() != again.view()) {
      std::fprintf(stderr, "ses-account: %s\n", tr("the two passwords differ"));
      return kRefused;
    }
  }
  if (const std::string_view problem = auth::passwordProblem(password.view()); !problem.empty()) {
    std::fprintf(stderr, "ses-account: %s\n",
                 format(tr("the password %s"), tr(std::string(problem).c_str())).c_str());
    return kRefused;
  }
  return kOk;
}

int usage(const char* why) {
  std::fprintf(stderr, "ses-account: %s\n%s", why, tr(kUsage));
  return kUsageError;
}

// The accounts in the file; an absent file has none. On failure says why and returns nothing.
std::optional<std::vector<auth::Account>> loadAccounts(const std::string& file) {
  std::string error;
  bool missing = false;
  const auto text = auth::readAccountFile(file, error, &missing);
  if (!text) {
    if (missing) return std::vector<auth::Account>{};
    std::fprintf(stderr, "ses-account: %s\n", error.c_str());
    return std::nullopt;
  }
  auto parsed = auth::parseAccounts(*text, error);
  if (!parsed) std::fprintf(stderr, "ses-account: %s: %s\n", file.c_str(), error.c_str());
  return parsed;
}

bool holds(const std::vector<auth::Account>& accounts, const std::string& name) {
  for (const auth::Account& a : accounts) {
    if (a.name == name) return true;
  }
  return false;
}

// Whether the command can apply to `name`: add needs a new name, passwd and remove an existing
// one. Returns kOk or the exit code, having said why.
int checkExistence(const std::string& command, const std::string& name, const std::string& file,
                   const std::vector<auth::Account>& accounts) {
  const bool exists = holds(accounts, name);
  if (command == "add" && exists) {
    std::fprintf(stderr, "ses-account: %s\n",
                 format(tr("account '%s' exists already (use passwd)"), name.c_str()).c_str());
    return kNoSuchAccount;
  }
  if (command != "add" && !exists) {
    std::fprintf(stderr, "ses-account: %s\n",
                 format(tr("no account '%s' in %s"), name.c_str(), file.c_str()).c_str());
    return kNoSuchAccount;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  util::initMessages();
  std::string file;
  bool fromStdin = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(tr(kUsage), stdout);
      return kOk;
    }
    if (arg == "--version") {
      std::puts("ses-account " VELKORA_VERSION);
      return kOk;
    }
    if (arg == "--stdin") {
      fromStdin = true;
    } else if (arg == "--file") {
      if (i + 1 >= argc) return usage(tr("--file needs a file"));
      file = argv[++i];
    } else if (arg.rfind("--file=", 0) == 0) {
      file = arg.substr(7);
    } else if (arg.rfind("--", 0) == 0) {
      return usage(format(tr("unknown option %s"), arg.c_str()).c_str());
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return usage(tr("give a command"));
  const std::string& command = words[0];
  if (command != "add" && command != "passwd" && command != "remove" && command != "list")
    return usage(format(tr("unknown command %s"), command.c_str()).c_str());
  if (command == "list" ? words.size() != 1 : words.size() != 2)
    return usage(command == "list" ? tr("list takes no name")
                                   : tr("give a command and one account name"));
  if (file.empty()) file = auth::defaultAccountPath();
  if (file.empty()) return usage(tr("no --file given and neither XDG_CONFIG_HOME nor HOME is set"));

  if (command == "list") {
    const auto accounts = loadAccounts(file);
    if (!accounts) return kFileError;
    for (const auth::Account& a : *accounts) std::puts(a.name.c_str());
    return std::fflush(stdout) == 0 ? kOk : kFileError;
  }

  const std::string& name = words[1];
  if (const std::string_view problem = auth::nameProblem(name); !problem.empty()) {
    std::fprintf(stderr, "ses-account: %s\n",
                 format(tr("the name %s"), tr(std::string(problem).c_str())).c_str());
    return kRefused;
  }
  // A first look, so that a person is not asked for a password that cannot be used.
  {
    const auto accounts = loadAccounts(file);
    if (!accounts) return kFileError;
    if (const int rc = checkExistence(command, name, file, *accounts); rc != kOk) return rc;
  }
  std::optional<std::string> hash;
  if (command != "remove") {
    Secret password;
    if (const int rc = readPassword(fromStdin, name, password); rc != kOk) return rc;
    hash = auth::hashPassword(password.view());
    password.wipe();
    if (!hash) {
      std::fprintf(stderr, "ses-account: %s\n", tr("the password could not be hashed"));
      return kFileError;
    }
  }

  std::string error;
  const auto lock = auth::AccountFileLock::take(file, error);
  if (!lock) {
    std::fprintf(stderr, "ses-account: %s\n", error.c_str());
    return kFileError;
  }
  // Read again under the lock: another run may have changed the file meanwhile.
  auto accounts = loadAccounts(file);
  if (!accounts) return kFileError;
  if (const int rc = checkExistence(command, name, file, *accounts); rc != kOk) return rc;
  if (command == "add") {
    accounts->push_back({name, *hash});
  } else {
    for (auto it = accounts->begin(); it != accounts->end(); ++it) {
      if (it->name != name) continue;
      if (command == "remove") {
        accounts->erase(it);
      } else {
        it->hash = *hash;
      }
      break;
    }
  }
  if (!auth::writeAccountFile(*lock, *accounts, error)) {
    std::fprintf(stderr, "ses-account: %s\n", error.c_str());
    return kFileError;
  }
  return kOk;
}

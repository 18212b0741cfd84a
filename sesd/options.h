// The service's command line. Parsed by main.cpp; kept apart so its rules are easy to see.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sesd {

struct Options {
  std::string socket;
  std::string accounts;      // the file authority, or
  std::string pam;           // the PAM service
  std::string pamConfigDir;  // where PAM reads its file; empty: the system's folders
  std::string logFile;       // empty: stderr
  // Passed on to the logon worker, which runs the session.
  bool allowSystemAccounts = false;
  std::string utmp;  // the system's (_PATH_UTMP) unless given
  std::string wtmp;  // the system's (_PATH_WTMP) unless given
  int statusFd = -1;
  int desktopFd = -1;            // the desktop channel's end, or -1
  unsigned promptSeconds = 120;  // how long a PAM prompt waits for the person
  bool help = false;
  bool version = false;
};

// Nothing, with the reason in `error`, when the arguments do not make a valid command line.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

// Exit codes, documented in --help.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitAlreadyRunning = 3,
  kExitSocket = 4,
  kExitAuthority = 5,
  kExitLog = 6,
};

// The --help text, in the person's language.
std::string usage();

}  // namespace sesd

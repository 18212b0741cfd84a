// velkora-session: runs the whole product in the current terminal with one command.
//
// A tour: main() reads the command line, checks that the terminal can show the desktop
// (terminal), makes the private runtime folder and takes its lock (paths), finds sesd, velkora and
// ses-account, makes sure an account exists, asking for the first one if need be (first_account),
// as root makes sure the desktop's own user exists (desktop_identity), then hands over to
// runSession (supervisor), which makes the desktop channel, starts sesd, runs velkora in the
// foreground and supervises both until the system shuts down.
//
// Errors: a failure is one line on standard error (say.h); when the command cannot go on it
// exits with a non-zero status (1, or 2 for a bad command line).
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "auth/account_file.h"
#include "platform/util/messages.h"
#include "platform/util/scrollback_option.h"
#include "velkora_session/desktop_identity.h"
#include "velkora_session/first_account.h"
#include "velkora_session/paths.h"
#include "velkora_session/say.h"
#include "velkora_session/shutdown_command.h"
#include "velkora_session/supervisor.h"
#include "velkora_session/terminal.h"

namespace {

using util::format;
using util::tr;

constexpr const char* kUsage = util::marked(
    "Usage: velkora-session [--accounts FILE | --pam SERVICE] [--unattended]\n"
    "                       [--runtime-folder FOLDER] [--allow-system-accounts]\n"
    "                       [--shutdown-command COMMAND] [--scrollback N]\n"
    "       velkora-session --help | --version\n"
    "\n"
    "Runs Velkora in this terminal: makes the private runtime folder (as root /run/velkora,\n"
    "else $XDG_RUNTIME_DIR/velkora, else /tmp/velkora-$UID), asks for the first account if the\n"
    "account file has none, starts the SES service sesd (its log: sesd.log in that folder) and\n"
    "runs velkora until the system is shut down (Ctrl+Y). SIGTERM or closing the terminal ends\n"
    "the session the same way. One session runs per runtime folder.\n"
    "Started as root, it runs velkora as the system user velkora (made if missing, in the group\n"
    "audio), never as root.\n"
    "\n"
    "  --accounts FILE    the account file (default $XDG_CONFIG_HOME/velkora/accounts, else\n"
    "                     ~/.config/velkora/accounts)\n"
    "  --pam SERVICE      check logons with the Linux-PAM service SERVICE instead\n"
    "  --unattended       nobody is at the terminal to create a first account: an account file\n"
    "                     without one is an error instead of a question\n"
    "  --runtime-folder FOLDER\n"
    "                     the runtime folder instead: yours, mode 0700 or 0710 (made if\n"
    "                     missing), and nobody but root and you can change a folder above it\n"
    "  --allow-system-accounts\n"
    "                     as root, let root and system accounts log on (passed on to sesd)\n"
    "  --shutdown-command COMMAND\n"
    "                     run COMMAND (with /bin/sh -c) once the system has been shut down\n"
    "                     cleanly, e.g. 'systemctl poweroff'; never after any other end. Given\n"
    "                     30 s; its failure is reported and makes the exit code 1\n"
    "  --scrollback N     keep N lines of scrollback in each command window (default 10000,\n"
    "                     0 for none, at most 100000); whatever N, one window's scrollback\n"
    "                     takes at most 3 MiB, about 25000 lines of 120 plain columns\n"
    "  --help, --version  print this text or the version and exit\n"
    "\n"
    "sesd, velkora and ses-account are taken from this program's folder, else from PATH.\n"
    "Exit codes: 0 shut down or ended on request, 1 something failed (said on standard error),\n"
    "2 bad command line.\n");

int fail(const std::string& message) {
  velkora_session::say(message);
  return 1;
}

int usage(const std::string& why) {
  velkora_session::say(why);
  std::fputs(tr(kUsage), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors inherited from whoever started the session are not the children's business; the
  // session's own are opened close-on-exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  util::initMessages();

  std::string accounts, pam, shutdownCommand, runtimeFolder;
  std::optional<std::size_t> scrollbackLines;
  bool unattended = false;
  bool allowSystemAccounts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(tr(kUsage), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("velkora-session " VELKORA_VERSION);
      return 0;
    }
    if (arg == "--unattended") {
      unattended = true;
    } else if (arg == "--allow-system-accounts") {
      allowSystemAccounts = true;
    } else if (arg == "--runtime-folder") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return usage(tr("--runtime-folder needs a folder"));
      runtimeFolder = argv[++i];
    } else if (arg == "--shutdown-command") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return usage(tr("--shutdown-command needs a command"));
      shutdownCommand = argv[++i];
    } else if (arg == "--scrollback") {
      scrollbackLines = i + 1 < argc ? util::parseScrollbackLines(argv[++i]) : std::nullopt;
      if (!scrollbackLines)
        return usage(tr("--scrollback needs a number of lines from 0 to 100000"));
    } else if (arg == "--accounts" || arg == "--pam") {
      if (i + 1 >= argc)
        return usage(arg == "--pam" ? tr("--pam needs a service") : tr("--accounts needs a file"));
      (arg == "--accounts" ? accounts : pam) = argv[++i];
    } else {
      return usage(format(tr("unexpected argument %s"), arg.c_str()));
    }
  }
  if (!accounts.empty() && !pam.empty()) return usage(tr("give --accounts or --pam, not both"));
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    return fail(tr("velkora draws on a terminal: run this in one"));
  if (const auto problem = velkora_session::terminalProblem()) return fail(*problem);

  velkora_session::SessionPlan plan;
  std::string error;
  // Held to the end: no other session starts in this folder meanwhile.
  const auto folder = velkora_session::openRuntimeFolder(runtimeFolder, error);
  if (!folder) return fail(error);
  plan.runtimeFolder = folder->path;
  plan.allowSystemAccounts = allowSystemAccounts;
  plan.scrollbackLines = scrollbackLines;

  for (auto [name, where] : {std::pair{"sesd", &plan.sesd}, std::pair{"velkora", &plan.velkora}}) {
    const auto found = velkora_session::findProgram(name);
    if (!found) return fail(format(tr("cannot find %s next to this program or in PATH"), name));
    *where = *found;
  }

  if (!pam.empty()) {
    plan.authorityOption = "--pam";
    plan.authorityValue = pam;
  } else {
    if (accounts.empty()) accounts = auth::defaultAccountPath();
    if (accounts.empty())
      return fail(tr("no --accounts given and neither XDG_CONFIG_HOME nor HOME is set"));
    const auto tool = velkora_session::findProgram("ses-account");
    if (!tool)
      return fail(format(tr("cannot find %s next to this program or in PATH"), "ses-account"));
    if (!velkora_session::ensureAccount(accounts, *tool, error, {unattended, allowSystemAccounts}))
      return fail(error);
    plan.authorityOption = "--accounts";
    plan.authorityValue = accounts;
  }
  // The console login: velkora parses the terminal and the session's output, so it never runs as
  // root.
  if (geteuid() == 0) {
    plan.velkoraAs = velkora_session::desktopIdentity(error);
    if (!plan.velkoraAs || !velkora_session::canReach(*plan.velkoraAs, plan.runtimeFolder, error))
      return fail(error);
    std::optional<std::string> problem;
    plan.velkoraEnv = velkora_session::desktopEnvironment(*plan.velkoraAs, problem);
    if (problem) return fail(*problem);
  }
  plan.personal = !unattended;
  bool shutDown = false;
  const int code = velkora_session::runSession(plan, &shutDown);
  if (!shutDown || shutdownCommand.empty()) return code;
  return velkora_session::runShutdownCommand(shutdownCommand);
}

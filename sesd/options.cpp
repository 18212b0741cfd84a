// Command-line parsing for sesd: every option takes `--name VALUE` or `--name=VALUE`.
#include "sesd/options.h"

#include <paths.h>

#include <cstdlib>

#include "platform/util/messages.h"

namespace sesd {

// A printf format: the default utmp and wtmp files fill in.
const char* const kUsage = util::marked(
    "Usage: sesd --socket PATH (--accounts FILE | --pam SERVICE [--pam-config-dir DIR])\n"
    "            [--log FILE] [--status-fd N]\n"
    "            [--desktop-fd N] [--prompt-timeout S] [--allow-system-accounts]\n"
    "            [--utmp FILE] [--wtmp FILE]\n"
    "       sesd --help | --version\n"
    "\n"
    "The Security Enabling Services stand-in: serves one logon session to the SES daemon that\n"
    "registers on PATH (a SOCK_SEQPACKET socket in a private 0700 folder).\n"
    "\n"
    "  --socket PATH      where to listen; a stale socket there is replaced\n"
    "  --accounts FILE    check logons against FILE (name:hash lines, see ses-account)\n"
    "  --pam SERVICE      check logons with the Linux-PAM service SERVICE; its file must be\n"
    "                     where PAM reads it (/etc/pam.d or /usr/lib/pam.d)\n"
    "  --pam-config-dir DIR\n"
    "                     read the PAM service's file from DIR instead\n"
    "  --log FILE         append the log to FILE (a regular file, not a link) instead of\n"
    "                     standard error\n"
    "  --status-fd N      write \"ready\\n\" to descriptor N once listening and \"shutdown\\n\"\n"
    "                     when the system has been shut down\n"
    "  --desktop-fd N     tell the desktop shell over descriptor N (a SOCK_SEQPACKET socket\n"
    "                     from velkora-session) what the logon is doing, and hand it the\n"
    "                     session's terminal\n"
    "  --prompt-timeout S a logon whose PAM prompt the person leaves unanswered for S seconds\n"
    "                     is refused (default 120)\n"
    "  --allow-system-accounts\n"
    "                     let root and system accounts (below UID_MIN of /etc/login.defs)\n"
    "                     open a session; refused by default\n"
    "  --utmp FILE        the utmp file for the sessions' login records\n"
    "                     (default %s; a missing file is logged and skipped)\n"
    "  --wtmp FILE        the wtmp file for the sessions' login records\n"
    "                     (default %s)\n"
    "  --help, --version  print this text or the version and exit\n"
    "\n"
    "Exit codes: 0 ended (shutdown done, or SIGTERM/SIGINT/SIGHUP), 1 failure while running,\n"
    "2 bad command line (or a --status-fd or --desktop-fd that is not usable), 3 another\n"
    "instance runs in PATH's folder, 4 socket could not be set up, 5 authority unusable (account\n"
    "file missing or unsafe, PAM service not found, or no sesd-logon-worker beside sesd), 6 log\n"
    "file could not be opened (or is not a regular file).\n");

// The arguments fill the two %s of kUsage in order, the utmp path before the wtmp path, so a
// translation has to keep both and their order.
std::string usage() { return util::format(util::tr(kUsage), _PATH_UTMP, _PATH_WTMP); }

// Works in two stages: one pass over the arguments that stores values and stops at the first
// error, then the checks that involve several options at once. `args` starts after the program's
// name. `error` is set only on the paths that return nothing.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
  Options options;
  bool statusGiven = false;
  bool desktopGiven = false;
  bool promptGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A copy, because the `=VALUE` form is cut down to the bare name below while args[i] stays
    // whole for the error message.
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' only, so `--log=a=b` gives the name `--log` and the value `a=b`.
    // `--log=` gives an empty value, which is different from no value: it is refused below instead
    // of taking the next argument.
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "--version" || name == "--allow-system-accounts") {
      if (value) {
        error = util::format(util::tr("%s takes no value"), name.c_str());
        return std::nullopt;
      }
      (name == "--help"      ? options.help
       : name == "--version" ? options.version
                             : options.allowSystemAccounts) = true;
      continue;
    }
    // Stays null for the numeric options and for unknown names; `number` tells those two apart.
    std::string* target = nullptr;
    if (name == "--socket") target = &options.socket;
    if (name == "--accounts") target = &options.accounts;
    if (name == "--pam") target = &options.pam;
    if (name == "--pam-config-dir") target = &options.pamConfigDir;
    if (name == "--log") target = &options.logFile;
    if (name == "--utmp") target = &options.utmp;
    if (name == "--wtmp") target = &options.wtmp;
    const bool number =
        name == "--status-fd" || name == "--desktop-fd" || name == "--prompt-timeout";
    if (target == nullptr && !number) {
      error = util::format(util::tr("unknown argument '%s'"), args[i].c_str());
      return std::nullopt;
    }
    // The next argument is taken whatever it looks like, so `--log --help` names a log file called
    // `--help`. Advancing `i` keeps the loop from reading the value again as an option.
    if (!value) {
      if (i + 1 >= args.size()) {
        error = util::format(util::tr("%s needs a value"), name.c_str());
        return std::nullopt;
      }
      value = args[++i];
    }
    // An empty string in Options means "not given", both for the repeat test below and for the
    // checks after the loop, so an empty value must never be stored.
    if (value->empty()) {
      error = util::format(util::tr("%s needs a non-empty value"), name.c_str());
      return std::nullopt;
    }
    if (target != nullptr) {
      // A non-empty target can only come from an earlier argument, because the utmp and wtmp
      // defaults are filled in after the loop.
      if (!target->empty()) {
        error = util::format(util::tr("%s given twice"), name.c_str());
        return std::nullopt;
      }
      *target = *value;
      continue;
    }
    // strtol leaves `end` at the first character it did not use: `12x` stops at `x` and `abc` at
    // its start, so both fail the test for the terminating null. A number too large for long comes
    // back as the largest or smallest long, which the range tests refuse.
    char* end = nullptr;
    // A repeat needs its own flag here, since promptSeconds starts at 120 and `--prompt-timeout
    // 120` would look the same as the default.
    if (name == "--prompt-timeout") {
      const long seconds = std::strtol(value->c_str(), &end, 10);
      if (promptGiven || *end != '\0' || seconds < 1 || seconds > 86400) {
        error =
            util::format(util::tr("%s needs a number of seconds from 1 to 86400"), name.c_str());
        return std::nullopt;
      }
      options.promptSeconds = static_cast<unsigned>(seconds);
      promptGiven = true;
      continue;
    }
    // Both descriptor options share the code below; this picks the field and the repeat flag, so
    // giving each of them once is accepted. Descriptor 0 is valid, and the upper limit, 1048576,
    // keeps the cast to int lossless.
    const bool status = name == "--status-fd";
    const long fd = std::strtol(value->c_str(), &end, 10);
    if ((status ? statusGiven : desktopGiven) || *end != '\0' || fd < 0 || fd > 1 << 20) {
      error = util::format(util::tr("%s needs one descriptor number"), name.c_str());
      return std::nullopt;
    }
    (status ? options.statusFd : options.desktopFd) = static_cast<int>(fd);
    (status ? statusGiven : desktopGiven) = true;
  }
  if (options.utmp.empty()) options.utmp = _PATH_UTMP;
  if (options.wtmp.empty()) options.wtmp = _PATH_WTMP;
  // Help and version need no socket or authority, so they skip the checks below. The whole line
  // has been parsed by now, so `--help --bogus` is still an error.
  if (options.help || options.version) return options;
  if (options.socket.empty()) {
    error = util::tr("--socket is required");
    return std::nullopt;
  }
  // Comes before the test for exactly one authority, so `--pam-config-dir` without `--pam` is
  // reported as such even when `--accounts` is given or both authorities are absent.
  if (!options.pamConfigDir.empty() && options.pam.empty()) {
    error = util::tr("--pam-config-dir needs --pam");
    return std::nullopt;
  }
  // The two are equal when both are empty or both are set, so one test refuses a missing authority
  // as well as a double one.
  if (options.accounts.empty() == options.pam.empty()) {
    error = util::tr("give exactly one of --accounts and --pam");
    return std::nullopt;
  }
  return options;
}

}  // namespace sesd

// Parsing the worker's command line: `--name VALUE` pairs and one flag, each at most once.
#include "logon_worker/options.h"

#include <paths.h>

namespace worker {

// Any unknown, repeated or incomplete option rejects the whole command line; no partial result is
// returned.
std::optional<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--allow-system-accounts") {
      if (options.allowSystemAccounts) return std::nullopt;
      options.allowSystemAccounts = true;
      continue;
    }
    std::string* target = name == "--accounts"         ? &options.accounts
                          : name == "--pam"            ? &options.pam
                          : name == "--pam-config-dir" ? &options.pamConfigDir
                          : name == "--utmp"           ? &options.utmp
                          : name == "--wtmp"           ? &options.wtmp
                                                       : nullptr;
    // An empty target means "not given yet", so empty values must be refused or a repeated option
    // would slip through. The bounds test has to precede args[i + 1].
    if (target == nullptr || !target->empty() || i + 1 >= args.size() || args[i + 1].empty())
      return std::nullopt;
    *target = args[++i];
  }
  // Equal emptiness means both authorities were given or neither was; exactly one is required.
  if (options.accounts.empty() == options.pam.empty()) return std::nullopt;
  // Filled in after the loop, since a preset path would make the first --utmp look like a repeat.
  if (options.utmp.empty()) options.utmp = _PATH_UTMP;
  if (options.wtmp.empty()) options.wtmp = _PATH_WTMP;
  return options;
}

}  // namespace worker

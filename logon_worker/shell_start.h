// Starting the person's login shell on the session's pty: a session of its own with the pty as
// controlling terminal and as descriptors 0, 1 and 2 (and nothing else), the person's identity
// (when the service runs as root), a clean environment, default signals. Used by
// session_runner.cpp.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "auth/who_check.h"

namespace worker {

// HOME, SHELL, USER, LOGNAME, PATH, TERM, LANG (from `lang` if set), then PAM's variables, which
// win over the ones before.
std::vector<std::string> shellEnvironment(const auth::Person& person, const char* lang,
                                          const std::vector<std::string>& pamEnvironment);

// Forks and executes the shell; its pid once it runs (the exec succeeded), or -1 with the reason
// in `error`. `changeIdentity`: setgid/setuid to the person, checked to be final; the caller has
// set the person's supplementary groups already (initgroups), and the shell inherits them.
pid_t startShell(const auth::Person& person, bool changeIdentity, const std::string& slavePath,
                 const std::vector<std::string>& environment, std::string& error);

}  // namespace worker

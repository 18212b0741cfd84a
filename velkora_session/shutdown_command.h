// The command a console login runs once the system has ended cleanly (systemctl poweroff): run
// by velkora-session after the session is over, bounded in time, its outcome said on standard
// error.
#pragma once

#include <chrono>
#include <string>

namespace velkora_session {

// Runs `command` with /bin/sh -c in a process group of its own, standard input from /dev/null;
// after `timeout` the group is killed. Returns 0 when the command exited with status 0, else 1,
// having said what happened.
int runShutdownCommand(const std::string& command,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velkora_session

// The session runner: what an accepted logon worker becomes once the service says Open. It opens
// the PAM session (when used), makes the pty, starts the person's shell, reports Started with the
// pty's master; at More it makes another pty and login shell of the same session (a command
// window of its own), up to ses::worker::kMaxWindows. A window's shell that ends while others run
// ends alone; the session ends at End, SIGTERM or the end of its last shell, and everything of it
// with it. Called by main.cpp; the service's side is sesd/worker_process.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "auth/pam_authority.h"
#include "auth/who_check.h"

namespace worker {

struct Session {
  auth::Person person;
  // The service runs as root: identity change, pty ownership, login records.
  bool asRoot = false;
  // The handle that authenticated, for the PAM session; null when there is none to open.
  auth::PamAuthority* pam = nullptr;
  std::string utmp;
  std::string wtmp;
};

// Runs the session on the service's socket `service` (its parent is `service` too) until it has
// ended and everything of it is gone; returns the worker's exit code.
int runSession(int service, pid_t serviceProcess, Session& session);

// Exit codes of the runner, for the service's log.
inline constexpr int kExitEnded = 0;
inline constexpr int kExitStartFailed = 4;

}  // namespace worker

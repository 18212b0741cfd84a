// The processes of a session: every descendant of the runner, which is a child subreaper, so a
// process that double-forked or called setsid is still one of them. Used by the runner's end
// (session_runner.cpp).
#pragma once

#include <sys/types.h>

#include <vector>

namespace worker {

// The runner's direct children (from /proc/self/task/*/children).
std::vector<pid_t> ownChildren();
// Every descendant, parents before their children.
std::vector<pid_t> descendants();
// Sends `signal` to every descendant; the count of processes it reached.
std::size_t signalDescendants(int signal);
// Reaps every child that has ended, without waiting; each one's pid and wait status.
struct Reaped {
  pid_t pid = 0;
  int status = 0;
};
std::vector<Reaped> reapEnded();
// Sends `signal` to every descendant in the session `sid` (a shell's: its jobs, also those in
// process groups of their own); the count of processes it reached.
std::size_t signalSession(pid_t sid, int signal);
// SIGKILL to every descendant and reaps them, round after round, until none is left: the
// children of a killed process come to the runner next, and so do those a process forked after the
// walk that found it. `killed`: how many processes it ended; `left`: how many are left that the
// runner may not signal (a set-user-ID program's, in a session of the service's own user).
struct Killed {
  std::size_t killed = 0;
  std::size_t left = 0;
};
Killed killAll();

}  // namespace worker

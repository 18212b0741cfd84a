// Processes for end-to-end tests: running a program to its end, and looking at the processes a
// test started (children, names, whether alive, command lines, open files) through /proc. Used by
// the end-to-end tests and the service's and worker's tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct Ran {
  int exitCode = -1;
  std::string out;
};

// Runs argv (PATH search) with `input` on standard input; returns exit code and standard output.
// Standard error goes to the test's, or nowhere with `quiet`.
Ran run(const std::vector<std::string>& argv, const std::string& input = {}, bool quiet = false);

// The children of process `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// The program name (/proc/PID/comm) of a process, empty if it is gone.
std::string commandOf(pid_t pid);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);
// Every live process whose command line is exactly `argv`.
std::vector<pid_t> processesRunning(const std::vector<std::string>& argv);
// The open descriptors of a process and what they point at, from /proc/PID/fd.
std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid);
// True if descriptor fdA of process a and fdB of process b are one open file (kcmp), as after an
// inheritance or a dup.
bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB);
// The socket type (SOCK_STREAM, SOCK_SEQPACKET, ...) of descriptor `fd` of process `pid`, looked
// at through a copy of it (pidfd_getfd, which needs the right to trace the process); -1 if it is
// no socket or cannot be looked at.
int socketTypeOf(pid_t pid, int fd);

}  // namespace testsupport

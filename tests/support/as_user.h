// Running a piece of a test as another user: a forked child takes the identity (no supplementary
// groups; the real user may differ from the effective one, as in a set-user-id program), runs the
// body and exits with what it returns. Needs root. Used where a check is about who the peer is.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// The child's exit status when it could not take the identity.
inline constexpr int kIdentityRefused = 125;

// Runs `body` (returning an exit status 0-124) in a child as `uid`/`gid`, with real user
// `realUid` (left as it is where the test already runs so); returns its exit status, or -1 if it
// did not exit normally.
template <typename Body>
int exitStatusAs(uid_t uid, gid_t gid, Body body, uid_t realUid) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const bool already = getuid() == realUid && geteuid() == uid && getgid() == gid;
    if (!already && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                     setresuid(realUid, uid, uid) != 0))
      _exit(kIdentityRefused);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Body>
int exitStatusAs(uid_t uid, gid_t gid, Body body) {
  return exitStatusAs(uid, gid, body, uid);
}

}  // namespace testsupport

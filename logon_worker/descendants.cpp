// Walking /proc's children lists. A list can be stale by the time it is read (a process forks or
// ends); callers repeat until nothing is left rather than trust one walk.
#include "logon_worker/descendants.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

namespace worker {
namespace {

std::vector<pid_t> childrenOf(const std::string& proc) {
  std::vector<pid_t> children;
  DIR* tasks = opendir((proc + "/task").c_str());
  if (tasks == nullptr) return children;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(proc + "/task/" + task->d_name + "/children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  closedir(tasks);
  return children;
}

}  // namespace

std::vector<pid_t> ownChildren() { return childrenOf("/proc/self"); }

namespace {

// `all` starts as the runner's own children and ends as every descendant, in that order.
std::vector<pid_t> walkFrom(std::vector<pid_t> all) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : childrenOf("/proc/" + std::to_string(all[i]))) all.push_back(child);
  }
  return all;
}

}  // namespace

std::vector<pid_t> descendants() { return walkFrom(ownChildren()); }

std::size_t signalDescendants(int signal) {
  std::size_t reached = 0;
  for (pid_t pid : descendants()) {
    if (kill(pid, signal) == 0) ++reached;
  }
  return reached;
}

std::size_t signalSession(pid_t sid, int signal) {
  std::size_t reached = 0;
  for (pid_t pid : descendants()) {
    if (getsid(pid) == sid && kill(pid, signal) == 0) ++reached;
  }
  return reached;
}

std::vector<Reaped> reapEnded() {
  std::vector<Reaped> reaped;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return reaped;
    reaped.push_back({pid, status});
  }
}

Killed killAll() {
  std::set<pid_t> killed;
  for (;;) {
    std::vector<pid_t> own = ownChildren();
    const std::size_t direct = own.size();
    const std::vector<pid_t> all = walkFrom(std::move(own));
    std::size_t refused = 0;
    std::vector<pid_t> ending;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (kill(all[i], SIGKILL) == 0) {
        killed.insert(all[i]);
        if (i < direct) ending.push_back(all[i]);
      } else if (errno == EPERM) {
        ++refused;
      }
    }
    if (all.size() == refused) return {killed.size(), refused};
    // Killed children end at once; waiting for each brings its orphans here. Only those killed
    // in this round: an orphan forked after the walk lives until the next round kills it.
    for (pid_t pid : ending) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace worker

// Runs programs and reads /proc for end-to-end tests; see processes.h.
#include "tests/support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

// Starts programs through pipes and inspects processes through /proc and system calls. A run feeds
// the whole input, closes that pipe, reads output to its end and only then reaps the child. The
// inspection functions hold no state, and each answer is a snapshot: a process may vanish between
// listing and reading, which mostly shows as an empty or negative result.
Ran run(const std::vector<std::string>& argv, const std::string& input, bool quiet) {
  Ran ran;
  int in[2], out[2];
  if (pipe(in) != 0) return ran;
  if (pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return ran;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    // The child must drop its own copy of in[1], or its standard input would never reach end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // If the child exits without reading its input, the write then fails instead of killing the test
  // with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // A child ended by a signal leaves exitCode at -1; a failed exec gives 127.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    ran.exitCode = WEXITSTATUS(status);
  return ran;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // The process may have ended since the folder was listed.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  // The state letter sits two past the last parenthesis: in "7 (a b) S 1" that is index 6, so the
  // state is at 8.
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::vector<pid_t> processesRunning(const std::vector<std::string>& argv) {
  std::string wanted;
  // The kernel ends each argument with a NUL, so {"sleep", "5"} must match eight bytes, including
  // the last NUL.
  for (const std::string& a : argv) wanted += a + '\0';
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    // atoi yields 0 for names such as "self", which the next check skips.
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << file.rdbuf();
    if (text.str() == wanted && alive(pid)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  std::error_code ec;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    // If the link cannot be read, the descriptor is still listed, with an empty target.
    fds.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  return fds;
}

bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB) {
  // kcmp returns 0 only for the same open file; ordering results and errors both count as false.
  return syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB) == 0;
}

int socketTypeOf(pid_t pid, int fd) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  // The copy refers to the same open socket, so its type can be queried here; it must be closed
  // separately from the pidfd.
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
  close(process);
  if (copy < 0) return -1;
  int type = -1;
  socklen_t length = sizeof type;
  if (getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &length) != 0) type = -1;
  close(copy);
  return type;
}

}  // namespace testsupport

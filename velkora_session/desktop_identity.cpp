// Making and looking up the desktop user; see desktop_identity.h.
#include "velkora_session/desktop_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/util/desktop_user_name.h"
#include "platform/util/messages.h"
#include "platform/util/unique_fd.h"
#include "velkora_session/terminal.h"

// Prepares the unprivileged user that the desktop program runs as. desktopIdentity looks the
// account up, runs useradd through Child if it is absent, and looks again. The Identity it returns
// feeds the other two entry points: desktopEnvironment filters the session's variables and tests
// them in a forked child that has taken on that identity, and canReach compares the modes of the
// folders above the runtime folder with it. No state is kept between calls. Dropping to another
// user needs root.
extern char** environ;

namespace velkora_session {
namespace {

std::optional<Identity> lookUp() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown user gives result 0 with `found` left null, so both are tested. Only the numeric
  // ids are copied out, as the strings of `found` live in `buffer`.
  if (getpwnam_r(util::kDesktopUser, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  Identity who;
  who.uid = found->pw_uid;
  who.gid = found->pw_gid;
  int count = 64;
  who.groups.resize(static_cast<std::size_t>(count));
  // When the list is too small the call returns -1 and sets `count` to the number needed: with 70
  // groups, the vector grows from 64 to 70 and the second call fills it.
  if (getgrouplist(util::kDesktopUser, who.gid, who.groups.data(), &count) < 0) {
    who.groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(util::kDesktopUser, who.gid, who.groups.data(), &count) < 0) return who;
  }
  who.groups.resize(static_cast<std::size_t>(count));
  return who;
}

// Compares the whole name before '=', so LANG=de passes but TERMINAL=x does not; LC_ALL passes by
// its prefix.
bool passesToDesktop(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const std::string_view kept : {"TERM", "COLORTERM", "LANG", "LANGUAGE", "TERMINFO"}) {
    if (name == kept) return true;
  }
  return name.starts_with("LC_");
}

// In a child as `who`, with `env` only: whether TERMINFO can be read, then the terminal check.
// Written to `out` as '1' or '0', then the check's message if there is one.
[[noreturn]] void checkAs(const Identity& who, const std::vector<std::string>& env, int out) {
  // Groups and gid go first, because after setuid the process may no longer change them. If root
  // can be regained, the child exits without a report, which the parent takes as TERMINFO
  // unreadable.
  if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
      setuid(who.uid) != 0 || setuid(0) == 0)
    _exit(1);
  clearenv();
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  const char* terminfo = std::getenv("TERMINFO");
  const bool readable = terminfo == nullptr || access(terminfo, R_OK | X_OK) == 0;
  // The parent drops an unreadable TERMINFO as well, so the terminal is checked with the
  // environment velkora will get.
  if (!readable) unsetenv("TERMINFO");
  std::string report = readable ? "1" : "0";
  if (const auto problem = terminalProblem()) report += *problem;
  (void)!write(out, report.data(), report.size());
  // Not exit(): the parent's atexit handlers and buffered output, copied by fork, must not run or
  // be flushed here.
  _exit(0);
}

}  // namespace

std::vector<std::string> desktopEnvironment(const Identity& who,
                                            std::optional<std::string>& problem) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (passesToDesktop(*e)) env.emplace_back(*e);
  }
  problem.reset();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return env;
  util::UniqueFd in(fds[0]);
  const pid_t pid = fork();
  if (pid == 0) checkAs(who, env, fds[1]);
  // While the parent held a write end, the read below would never see the end of the pipe.
  close(fds[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = read(in.get(), chunk, sizeof chunk)) != 0;) {
    if (n > 0)
      report.append(chunk, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  // After a failed fork, waitpid(-1) would reap some other child of the session.
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Unless that user is known to read it, TERMINFO stays behind.
  if (report.empty() || report[0] != '1')
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TERMINFO="); });
  if (report.size() > 1) problem = report.substr(1);
  return env;
}

std::optional<Identity> desktopIdentity(std::string& error) {
  if (auto who = lookUp()) return who;
  std::vector<std::string> argv = {
      "useradd",      "--system", "--user-group",      "--no-create-home", "--home-dir",
      "/nonexistent", "--shell",  "/usr/sbin/nologin", "--comment",        "Velkora desktop"};
  // useradd refuses a group that does not exist.
  if (getgrnam("audio") != nullptr) argv.insert(argv.end(), {"--groups", "audio"});
  argv.push_back(util::kDesktopUser);
  for (const char* dir : {"/usr/sbin/useradd", "/sbin/useradd"}) {
    if (access(dir, X_OK) == 0) {
      argv[0] = dir;
      break;
    }
  }
  SpawnOptions options;
  options.argv = argv;
  std::string spawnError;
  auto useradd = Child::spawn(options, spawnError);
  // If useradd still runs after this, it is killed when the Child goes out of scope.
  if (useradd) useradd->waitFor(std::chrono::seconds(30));
  // Another session may have made it meanwhile; what counts is that it is there now.
  if (auto who = lookUp()) return who;
  error = useradd ? util::format(
                        util::tr("cannot make the system user %s for the desktop (useradd %s)"),
                        util::kDesktopUser, useradd->howItEnded().c_str())
                  : util::format(util::tr("cannot make the system user %s for the desktop (%s)"),
                                 util::kDesktopUser, spawnError.c_str());
  return std::nullopt;
}

// Starts at the parent, so the folder itself need not exist; the path must be absolute, as the
// walk ends at "/".
bool canReach(const Identity& who, const std::string& folder, std::string& error) {
  std::filesystem::path above = std::filesystem::path(folder).parent_path();
  for (;; above = above.parent_path()) {
    struct stat st {};
    if (stat(above.c_str(), &st) != 0) {
      error = util::format(util::tr("cannot look at %s: %s"), above.c_str(), strerror(errno));
      return false;
    }
    const bool inGroup = st.st_gid == who.gid || std::find(who.groups.begin(), who.groups.end(),
                                                           st.st_gid) != who.groups.end();
    const mode_t mode = st.st_mode;
    // As in the kernel, only the first matching class counts: a member of the group is refused by
    // mode 0701 although others may pass.
    const bool passes = st.st_uid == who.uid ? (mode & S_IXUSR) != 0
                        : inGroup            ? (mode & S_IXGRP) != 0
                                             : (mode & S_IXOTH) != 0;
    if (!passes) {
      char octal[8];
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
      error =
          util::format(util::tr("velkora runs as the system user %s, which cannot pass through %s "
                                "(mode %s) to the runtime folder %s; choose another "
                                "with --runtime-folder"),
                       util::kDesktopUser, above.c_str(), octal, folder.c_str());
      return false;
    }
    // The root is its own parent.
    if (above == above.parent_path()) return true;
  }
}

}  // namespace velkora_session

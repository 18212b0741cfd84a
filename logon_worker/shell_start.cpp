// Through the one spawn helper: the terminal as 0, 1 and 2, then in the child a session of its own
// with the terminal as its controlling terminal, the person's identity and home; a failure there
// comes back named by its step.
#include "logon_worker/shell_start.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/util/spawn.h"
#include "platform/util/terminal_type.h"

namespace worker {
namespace {

// The shell's own steps before exec, for the reason of a failure.
enum Step : int {
  kSession = 1,
  kTerminal,
  kGroup,
  kUser,
  kIdentityKept,
};

std::string stepName(const util::SpawnFailure& failure) {
  using Where = util::SpawnFailure::Step;
  switch (failure.step) {
    case Where::Descriptors:
      return "set up descriptors";
    case Where::Signals:
      return "reset signals";
    case Where::Exec:
      return "exec";
    case Where::Setup:
      break;
    default:
      return "start";
  }
  switch (failure.setupStep) {
    case kSession:
      return "setsid";
    case kTerminal:
      return "open the terminal";
    case kGroup:
      return "setgid";
    case kUser:
      return "setuid";
    case kIdentityKept:
      return "drop root (setuid(0) still worked)";
    default:
      return "setup";
  }
}

// In the child, with the terminal as 0, 1 and 2: async-signal-safe calls and the identity calls
// only (the runner has one thread).
int becomeShell(const auth::Person& person, bool changeIdentity) {
  if (setsid() < 0) return kSession;
  if (ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) return kTerminal;
  if (changeIdentity) {
    if (setgid(person.gid) != 0) return kGroup;
    if (setuid(person.uid) != 0) return kUser;
    if (person.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
      errno = EPERM;
      return kIdentityKept;
    }
  }
  if (person.home.empty() || chdir(person.home.c_str()) != 0) (void)chdir("/");
  return 0;
}

}  // namespace

std::vector<std::string> shellEnvironment(const auth::Person& person, const char* lang,
                                          const std::vector<std::string>& pamEnvironment) {
  std::vector<std::string> env = {
      "HOME=" + person.home,
      "SHELL=" + person.shell,
      "USER=" + person.name,
      "LOGNAME=" + person.name,
      person.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                      : "PATH=/usr/local/bin:/usr/bin:/bin",
      std::string("TERM=") + util::kTerminalType,
  };
  if (lang != nullptr && lang[0] != '\0') env.push_back(std::string("LANG=") + lang);
  for (const std::string& entry : pamEnvironment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, eq + 1, entry, 0, eq + 1) == 0; });
    env.push_back(entry);
  }
  return env;
}

pid_t startShell(const auth::Person& person, bool changeIdentity, const std::string& slavePath,
                 const std::vector<std::string>& environment, std::string& error) {
  const std::size_t slash = person.shell.rfind('/');
  const util::CStrings argv(
      {"-" + person.shell.substr(slash == std::string::npos ? 0 : slash + 1)});
  const util::CStrings envp(environment);
  const std::string failed =
      "cannot start the shell " + person.shell + " of '" + person.name + "': ";
  // Opened here, it becomes the shell's controlling terminal only in the shell's own session.
  util::UniqueFd tty(open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) {
    error = failed + "open the terminal: " + std::strerror(errno);
    return -1;
  }
  const util::ChildFd fds[] = {{0, tty.get()}, {1, tty.get()}, {2, tty.get()}};
  util::SpawnRequest request;
  request.path = person.shell.c_str();
  request.argv = argv.get();
  request.envp = envp.get();
  request.fds = fds;
  request.setup = [&person, changeIdentity] { return becomeShell(person, changeIdentity); };
  util::SpawnFailure failure;
  const auto child = util::spawn(request, failure);
  if (child) return child->pid;
  switch (failure.step) {
    case util::SpawnFailure::Step::Pipe:
    case util::SpawnFailure::Step::Fork:
      error = std::string("cannot start the shell: ") + std::strerror(failure.error);
      break;
    default:
      error = failed + stepName(failure) + ": " + std::strerror(failure.error);
  }
  return -1;
}

}  // namespace worker

// The session's supervision; see supervisor.h.
//
// The session is the subreaper of what velkora starts: whatever is left of it at the end, however
// it left velkora's session or process group, is ended with the session.
//
// Everything the session waits for is a file descriptor, so it sleeps in poll() until something
// happens: sesd's status pipe ("ready", "shutdown"), a pidfd per child, and a signalfd for the
// ending signals (blocked, so no handler runs). On shutdown velkora is ended first, while sesd
// still holds its connection, so the daemon never sees the service vanish; sesd then exits once
// that connection closes.
#include "velkora_session/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <optional>

#include "platform/util/messages.h"
#include "platform/util/personal_session.h"
#include "platform/util/scrollback_option.h"
#include "platform/util/terminal_link.h"
#include "platform/util/unique_fd.h"
#include "velkora_session/child.h"
#include "velkora_session/relay.h"
#include "velkora_session/say.h"
#include "velkora_session/terminal.h"

namespace velkora_session {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using util::UniqueFd;

constexpr auto kEndGrace = 5s;
// sesd told to end with a session open ends that session first, within a bound of its own.
constexpr auto kServiceEndGrace = 10s;
constexpr int kStatusFdInChild = 3;
constexpr int kDesktopFdInSesd = 4;
constexpr int kDesktopFdInVelkora = 3;
constexpr int kLocaleFdInVelkora = 4;
constexpr int kTerminalLinkFdInVelkora = 5;
constexpr int kSesdAnotherInstance = 3;  // sesd's exit status: a service answers on the socket

bool killedOutright(const Child& child) {
  const auto status = child.status();
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : util::format(util::tr("signal %d"), sig);
}

// The last non-empty line of the service's log, to explain a failed start.
std::string lastLogLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// The processes whose parent this one is, adopted ones included.
std::vector<pid_t> ownChildren() {
  const std::string self = std::to_string(getpid());
  std::ifstream in("/proc/" + self + "/task/" + self + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Ends every process still left under the session: what velkora started and left behind, adopted
// here as the subreaper. Each one's own children come here in turn, until none is left.
void endLeftovers() {
  for (auto left = ownChildren(); !left.empty(); left = ownChildren()) {
    for (const pid_t pid : left) kill(pid, SIGKILL);
    for (const pid_t pid : left) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Lines from sesd's status pipe.
class StatusReader {
 public:
  explicit StatusReader(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // Reads what is there; returns the complete lines (without newline). Closed at end of file.
  std::vector<std::string> read() {
    std::vector<std::string> lines;
    std::array<char, 256> chunk;
    const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      if (n == 0 || errno != EINTR) closed_ = true;
      return lines;
    }
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines;
  }
  bool closed() const { return closed_; }

 private:
  UniqueFd fd_;
  std::string pending_;
  bool closed_ = false;
};

class Session {
 public:
  explicit Session(const SessionPlan& plan) : plan_(plan) {}
  int run();
  bool systemShutDown() const { return systemShutDown_; }

 private:
  bool setUp();
  bool startService();
  bool openToDesktopUser();
  bool waitUntilReady();
  int supervise();
  int endForSignal(int sig);
  int endAfterShutdown();
  int endAfterVelkora();
  int endAfterService();
  std::optional<int> takeSignal();
  bool startVelkora();
  void endVelkora();
  void putTerminalBack();

  std::string path(const char* name) const { return plan_.runtimeFolder + "/" + name; }

  const SessionPlan& plan_;
  UniqueFd signals_;
  std::optional<StatusReader> status_;
  std::optional<Child> sesd_;
  std::optional<Child> velkora_;
  UniqueFd desktopForSesd_;  // the desktop channel's ends, each closed here once handed over
  UniqueFd desktopForVelkora_;
  SavedTerminal terminal_;
  std::optional<TerminalRelay> relay_;  // velkora as another user: its own terminal
  std::optional<TerminalKeeper> keeper_;
  bool systemShutDown_ = false;
};

bool Session::setUp() {
  sigset_t ending;
  sigemptyset(&ending);
  // SIGWINCH too, which the relay passes on.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGWINCH}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_.reset(signalfd(-1, &ending, SFD_CLOEXEC));
  if (!signals_) {
    say(util::format(util::tr("cannot watch signals: %s"), strerror(errno)));
    return false;
  }
  // Close-on-exec here; each child makes only its own end inheritable, after the fork.
  int desktop[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, desktop) != 0) {
    say(util::format(util::tr("cannot make the desktop channel: %s"), strerror(errno)));
    return false;
  }
  desktopForSesd_.reset(desktop[0]);
  desktopForVelkora_.reset(desktop[1]);
  return true;
}

// The folder stays root's and the socket too; the desktop user's group may pass through the one
// and connect to the other. Nobody else may do either.
bool Session::openToDesktopUser() {
  const gid_t group = plan_.velkoraAs->gid;
  const std::string folder = plan_.runtimeFolder;
  const std::string socket = path("socket");
  if (chown(folder.c_str(), 0, group) != 0 || chmod(folder.c_str(), 0710) != 0 ||
      lchown(socket.c_str(), 0, group) != 0 || chmod(socket.c_str(), 0660) != 0) {
    say(util::format(util::tr("cannot open %s to the desktop user: %s"), folder.c_str(),
                     strerror(errno)));
    return false;
  }
  return true;
}

bool Session::startService() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    say(util::format(util::tr("cannot make a pipe: %s"), strerror(errno)));
    return false;
  }
  status_.emplace(UniqueFd(pipeFds[0]));
  const UniqueFd statusWrite(pipeFds[1]);
  // sesd logs to the file itself; its start-up complaints on stdout and stderr go there too,
  // never onto the screen that velkora will draw.
  const std::string log = path("sesd.log");
  const UniqueFd logFd(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  const UniqueFd nullFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!logFd || !nullFd) {
    say(util::format(util::tr("cannot open %s: %s"), log.c_str(), strerror(errno)));
    return false;
  }
  std::string error;
  SpawnOptions options;
  options.argv = {plan_.sesd,
                  "--socket",
                  path("socket"),
                  plan_.authorityOption,
                  plan_.authorityValue,
                  "--log",
                  log,
                  "--status-fd",
                  std::to_string(kStatusFdInChild),
                  "--desktop-fd",
                  std::to_string(kDesktopFdInSesd)};
  if (plan_.allowSystemAccounts) options.argv.push_back("--allow-system-accounts");
  options.stdinFd = nullFd.get();
  options.stdoutFd = logFd.get();
  options.stderrFd = logFd.get();
  options.moreFds = {{kStatusFdInChild, statusWrite.get()},
                     {kDesktopFdInSesd, desktopForSesd_.get()}};
  options.ownProcessGroup = true;
  sesd_ = Child::spawn(options, error);
  desktopForSesd_.reset();
  if (!sesd_) {
    say(error);
    return false;
  }
  return true;
}

bool Session::waitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + plan_.readyTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      sesd_->end(kServiceEndGrace);
      say(util::format(
          util::tr("the SES service (sesd) did not become ready within %lld s; see %s"),
          static_cast<long long>(plan_.readyTimeout.count() / 1000), path("sesd.log").c_str()));
      return false;
    }
    std::array<pollfd, 3> fds{{{status_->closed() ? -1 : status_->fd(), POLLIN, 0},
                               {sesd_->pidfd(), POLLIN, 0},
                               {signals_.get(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      say(util::format(util::tr("poll failed: %s"), strerror(errno)));
      return false;
    }
    if (fds[0].revents != 0) {
      for (const std::string& line : status_->read()) {
        if (line == "ready") return true;
      }
    }
    if (fds[1].revents != 0 && sesd_->reap()) {
      const auto status = sesd_->status();
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == kSesdAnotherInstance) {
        say(util::format(
            util::tr("Velkora is already running in this runtime folder (%s); end that "
                     "session first (Ctrl+Y shuts it down)"),
            plan_.runtimeFolder.c_str()));
        return false;
      }
      const std::string why = lastLogLine(path("sesd.log"));
      // The log's line stays as sesd wrote it.
      say(why.empty() ? util::format(util::tr("the SES service (sesd) could not start (%s)"),
                                     sesd_->howItEnded().c_str())
                      : util::format(util::tr("the SES service (sesd) could not start (%s): %s"),
                                     sesd_->howItEnded().c_str(), why.c_str()));
      return false;
    }
    if (fds[2].revents != 0) {
      if (const auto sig = takeSignal()) {
        sesd_->end(kServiceEndGrace);
        say(util::format(util::tr("ended by %s before the session started"),
                         signalName(*sig).c_str()));
        return false;
      }
    }
  }
}

std::optional<int> Session::takeSignal() {
  signalfd_siginfo info{};
  if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
    return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

int Session::supervise() {
  for (;;) {
    std::array<pollfd, 4 + TerminalRelay::kPollEntries> fds{
        {{status_->closed() ? -1 : status_->fd(), POLLIN, 0},
         {velkora_->pidfd(), POLLIN, 0},
         {sesd_->pidfd(), POLLIN, 0},
         {signals_.get(), POLLIN, 0}}};
    if (relay_) {
      relay_->fillPoll(&fds[4]);
    } else {
      for (std::size_t i = 4; i < fds.size(); ++i) fds[i].fd = -1;
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      say(util::format(util::tr("poll failed: %s"), strerror(errno)));
      endVelkora();
      putTerminalBack();
      sesd_->end(kServiceEndGrace);
      return 1;
    }
    if (relay_ && relay_->handle(&fds[4]) == TerminalRelay::Event::OuterHungUp)
      return endForSignal(SIGHUP);
    // The status first: at shutdown velkora must go while sesd still holds its connection.
    if (fds[0].revents != 0) {
      for (const std::string& line : status_->read()) {
        if (line == "shutdown") return endAfterShutdown();
      }
    }
    if (fds[3].revents != 0) {
      if (const auto sig = takeSignal()) {
        if (*sig != SIGWINCH) return endForSignal(*sig);
        if (relay_) relay_->copySize();
      }
    }
    if (fds[1].revents != 0 && velkora_->reap()) return endAfterVelkora();
    if (fds[2].revents != 0 && sesd_->reap()) return endAfterService();
  }
}

// velkora on its own terminal still has its last output (the modes it puts back) copied out while
// it ends.
void Session::endVelkora() {
  if (!relay_) {
    velkora_->end(kEndGrace);
    return;
  }
  if (velkora_->reap()) return;
  velkora_->signal(SIGTERM);
  relay_->relayUntilEnd(velkora_->pidfd(), kEndGrace);
  velkora_->end(std::chrono::milliseconds(0));
}

void Session::putTerminalBack() {
  if (relay_) relay_->drain();
  terminal_.restore(killedOutright(*velkora_));
  if (keeper_) keeper_->dismiss();
}

int Session::endAfterShutdown() {
  endVelkora();
  putTerminalBack();
  // sesd ends by itself once the daemon's connection has closed.
  if (!sesd_->waitFor(kServiceEndGrace)) sesd_->end(kServiceEndGrace);
  say(util::tr("the system has been shut down."));
  systemShutDown_ = true;
  return 0;
}

int Session::endForSignal(int sig) {
  // A hang-up reaches velkora as one, as it would on the terminal itself.
  if (relay_ && sig == SIGHUP) velkora_->signal(SIGHUP);
  endVelkora();
  putTerminalBack();
  sesd_->end(kServiceEndGrace);
  say(util::format(util::tr("ended by %s."), signalName(sig).c_str()));
  return 0;
}

int Session::endAfterVelkora() {
  putTerminalBack();
  sesd_->end(kServiceEndGrace);
  const auto status = velkora_->status();
  if (plan_.personal && WIFEXITED(*status) && WEXITSTATUS(*status) == util::kEndedByPersonStatus) {
    say(util::tr("ended with F9 at the logon dialog."));
    return 0;
  }
  say(util::format(util::tr("velkora ended unexpectedly (%s); the session is over."),
                   velkora_->howItEnded().c_str()));
  return 1;
}

int Session::endAfterService() {
  endVelkora();
  // A killed service leaves its socket behind; nobody answers there any more.
  unlink(path("socket").c_str());
  putTerminalBack();
  say(util::format(
      util::tr("the SES service (sesd) ended unexpectedly (%s); the session is over. Its "
               "log: %s"),
      sesd_->howItEnded().c_str(), path("sesd.log").c_str()));
  return 1;
}

// As another user, velkora gets its own terminal, started as a session of its own, with the
// terminal link beside it for the terminal's bytes, and the message catalogues as a folder opened
// here, since it may not reach the one beside its program.
bool Session::startVelkora() {
  std::string error;
  SpawnOptions options;
  options.argv = {plan_.velkora};
  options.extraEnv = {"SES_SOCKET=" + path("socket"),
                      "VELKORA_DESKTOP_FD=" + std::to_string(kDesktopFdInVelkora)};
  if (plan_.personal) options.extraEnv.push_back(util::kPersonalSessionVariable + "=1"s);
  if (plan_.scrollbackLines) {
    options.extraEnv.push_back(util::kScrollbackVariable + "="s +
                               std::to_string(*plan_.scrollbackLines));
  }
  options.moreFds = {{kDesktopFdInVelkora, desktopForVelkora_.get()}};
  options.runAs = plan_.velkoraAs;
  UniqueFd catalogue;
  if (plan_.velkoraAs) {
    relay_ = TerminalRelay::open(error);
    if (!relay_) {
      say(error);
      return false;
    }
    keeper_ = TerminalKeeper::start(terminal_);
    if (!relay_->start(error)) {
      if (keeper_) keeper_->dismiss();
      say(error);
      return false;
    }
    options.baseEnv = plan_.velkoraEnv;
    options.stdinFd = options.stdoutFd = options.stderrFd = relay_->slave();
    options.ownSession = true;
    options.moreFds.emplace_back(kTerminalLinkFdInVelkora, relay_->link());
    options.extraEnv.push_back(std::string(util::kTerminalLinkVariable) + "=" +
                               std::to_string(kTerminalLinkFdInVelkora));
    catalogue.reset(open(util::catalogueFolder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (catalogue) {
      options.moreFds.emplace_back(kLocaleFdInVelkora, catalogue.get());
      options.extraEnv.push_back(std::string(util::kLocaleFdVariable) + "=" +
                                 std::to_string(kLocaleFdInVelkora));
    }
  }
  velkora_ = Child::spawn(options, error);
  desktopForVelkora_.reset();
  if (relay_) relay_->dropVelkorasEnds();
  if (!velkora_) {
    if (relay_) terminal_.restore(false);
    if (keeper_) keeper_->dismiss();
    say(error);
    return false;
  }
  return true;
}

int Session::run() {
  if (!setUp() || !startService() || !waitUntilReady()) return 1;
  if ((plan_.velkoraAs && !openToDesktopUser()) || !startVelkora()) {
    sesd_->end(kServiceEndGrace);
    return 1;
  }
  return supervise();
}

}  // namespace

int runSession(const SessionPlan& plan, bool* systemShutDown) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int code = 0;
  {
    Session session(plan);
    code = session.run();
    if (systemShutDown != nullptr) *systemShutDown = session.systemShutDown();
  }
  endLeftovers();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  return code;
}

}  // namespace velkora_session

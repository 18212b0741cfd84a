// The runner's one thread: start in order, then a poll on the service's socket and a signalfd
// (SIGCHLD, SIGTERM, SIGINT, SIGHUP); the end is SIGHUP, a grace of 2 s on a timerfd while
// children are reaped, then SIGKILL to whatever is left. An End that arrives while the session
// starts waits in the socket and is read once the start is done.
#include "logon_worker/session_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "logon_worker/descendants.h"
#include "logon_worker/login_records.h"
#include "logon_worker/pty.h"
#include "logon_worker/shell_start.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/unique_fd.h"

namespace worker {
namespace {

constexpr int kGraceSeconds = 2;

// What pam_loginuid does: the login uid of this process, which the shell inherits. A kernel
// without audit support has no such file, and that is no reason to refuse the session.
bool setLoginUid(uid_t uid, std::string& error) {
  util::UniqueFd file(open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file && errno == ENOENT) return true;
  const std::string text = std::to_string(uid);
  if (!file || write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error = std::string("cannot set the login uid: ") + std::strerror(errno);
    return false;
  }
  return true;
}

class Runner {
 public:
  Runner(int service, pid_t serviceProcess, Session& session)
      : service_(service),
        serviceProcess_(serviceProcess),
        session_(session),
        records_(session.utmp, session.wtmp) {}

  int run() {
    if (!prepareSignals()) return startFailed(std::string("signals: ") + std::strerror(errno));
    // The service may have gone before the death signal was set; then nothing starts.
    if (getppid() != serviceProcess_) return finish(kExitEnded);
    std::string error;
    auto pty = Pty::open(error);
    if (!pty) return startFailed(error);
    pty_ = std::move(pty);
    if (session_.asRoot && !pty_->giveTo(session_.person.uid, session_.person.gid, error))
      return startFailed(error);
    // The person's groups before PAM's credentials, so the groups a module adds (pam_group) stay;
    // the shell inherits them.
    if (session_.asRoot && initgroups(session_.person.name.c_str(), session_.person.gid) != 0)
      return startFailed("initgroups for '" + session_.person.name + "': " + std::strerror(errno));
    if (session_.pam != nullptr) {
      const bool opened = session_.pam->openSession(pty_->line(), error);
      passNotes(session_.pam->takeNotes());
      if (!opened) return startFailed(error);
    }
    // Without PAM nothing else marks the session for the audit system (and for `last`, which
    // takes a session whose process has another login uid for one that has gone).
    if (session_.asRoot && session_.pam == nullptr && !setLoginUid(session_.person.uid, error))
      report(ses::worker::Kind::Note, error);
    const auto environment = shellEnvironment(
        session_.person, std::getenv("LANG"),
        session_.pam != nullptr ? session_.pam->environment() : std::vector<std::string>());
    shell_ = startShell(session_.person, session_.asRoot, pty_->slavePath(), environment, error);
    if (shell_ < 0) return startFailed(error);
    std::string recordedLine;
    if (session_.asRoot) {
      passNotes(records_.open(pty_->line(), session_.person.name, shell_), ses::worker::Kind::Note);
      recordedLine = pty_->line();
    }

    // The desktop shell owns the master from here on; no copy stays behind. The service learns
    // the records' line, so it can close them should this runner be killed.
    util::UniqueFd master = pty_->takeMaster();
    ses::worker::Message started;
    ses::worker::encodeReport(ses::worker::Kind::Started, recordedLine, started);
    if (ses::worker::sendPacket(service_, started, master.get())) {
      master.reset();
      waitForEnd();
    }
    endSession();
    return finish(kExitEnded);
  }

 private:
  bool prepareSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    return signals_ && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0;
  }

  void report(ses::worker::Kind kind, const std::string& text) {
    ses::worker::Message message;
    ses::worker::encodeReport(kind, text, message);
    (void)ses::worker::sendPacket(service_, message);
  }

  // What PAM's modules said goes to the person as well; the runner's own notes only to the log.
  void passNotes(const std::vector<std::string>& notes,
                 ses::worker::Kind kind = ses::worker::Kind::Notice) {
    for (const std::string& note : notes) report(kind, note);
  }

  // Drains the signalfd; true if an ending signal was among what it held.
  bool readSignals() {
    bool ending = false;
    signalfd_siginfo info{};
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) ending = true;
    }
    const Reaped reaped = reapEnded(shell_);
    if (reaped.shellEnded && !shellEnded_) {
      shellEnded_ = true;
      // Only a shell that ended by itself is news for the service.
      if (ending_) return ending;
      const int status = reaped.shellStatus;
      report(ses::worker::Kind::Ended,
             WIFSIGNALED(status)
                 ? "the shell ended by signal " + std::to_string(WTERMSIG(status))
                 : "the shell ended with status " + std::to_string(WEXITSTATUS(status)));
    }
    return ending;
  }

  void waitForEnd() {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {service_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0 && (readSignals() || shellEnded_)) return;
      if (fds[1].revents != 0) {
        ses::worker::Message message;
        util::UniqueFd passed;
        const auto got = ses::worker::receivePacket(service_, message, passed, MSG_DONTWAIT);
        if (got == ses::worker::Received::Closed) return;
        if (got == ses::worker::Received::Packet &&
            ses::worker::decodeOrder(message.bytes()) == ses::worker::Kind::End)
          return;
      }
    }
  }

  // SIGHUP to the session and every descendant, a grace while they go, then SIGKILL to the rest.
  void endSession() {
    ending_ = true;
    if (shell_ > 0) {
      kill(-shell_, SIGHUP);
      kill(-shell_, SIGCONT);
    }
    signalDescendants(SIGHUP);
    signalDescendants(SIGCONT);
    util::UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const itimerspec grace{{0, 0}, {kGraceSeconds, 0}};
    if (timer && timerfd_settime(timer.get(), 0, &grace, nullptr) == 0) {
      for (;;) {
        readSignals();
        if (ownChildren().empty()) break;
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
      }
    }
    const Killed killed = killAll();
    // A program that saves its work on SIGHUP and still had to be killed may have lost it.
    if (killed.killed > 0) {
      report(ses::worker::Kind::Note,
             std::to_string(killed.killed) + " processes of the session did not end within " +
                 std::to_string(kGraceSeconds) + " s of SIGHUP and were killed");
    }
    if (killed.left > 0) {
      report(ses::worker::Kind::Note,
             std::to_string(killed.left) + " processes of the session could not be ended");
    }
    readSignals();
  }

  int startFailed(const std::string& error) {
    report(ses::worker::Kind::StartFailed, error);
    // Whatever a PAM module or a half-started shell left goes too.
    killAll();
    return finish(kExitStartFailed);
  }

  int finish(int code) {
    records_.close();
    if (session_.pam != nullptr) {
      session_.pam->end();
      passNotes(session_.pam->takeNotes());
    }
    if (pty_) pty_->giveBack();
    return code;
  }

  int service_;
  pid_t serviceProcess_;
  Session& session_;
  LoginRecords records_;
  util::UniqueFd signals_;
  std::optional<Pty> pty_;
  pid_t shell_ = -1;
  bool shellEnded_ = false;
  bool ending_ = false;
};

}  // namespace

int runSession(int service, pid_t serviceProcess, Session& session) {
  return Runner(service, serviceProcess, session).run();
}

}  // namespace worker

// The runner's one thread: start in order, then a poll on the service's socket and a signalfd
// (SIGCHLD, SIGTERM, SIGINT, SIGHUP); More is served in between. The end is SIGHUP, a grace of
// 2 s on a timerfd while children are reaped, then SIGKILL to whatever is left. An End that
// arrives while the session starts waits in the socket and is read once the start is done.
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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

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
      : service_(service), serviceProcess_(serviceProcess), session_(session) {}

  int run() {
    if (!prepareSignals()) return startFailed(std::string("signals: ") + std::strerror(errno));
    // The service may have gone before the death signal was set; then nothing starts.
    if (getppid() != serviceProcess_) return finish(kExitEnded);
    std::string error;
    auto pty = Pty::open(error);
    if (!pty) return startFailed(error);
    windows_.push_back(Window(std::move(*pty), session_));
    Window& first = windows_.back();
    if (session_.asRoot && !first.pty.giveTo(session_.person.uid, session_.person.gid, error))
      return startFailed(error);
    // The person's groups before PAM's credentials, so the groups a module adds (pam_group) stay;
    // every shell inherits them.
    if (session_.asRoot && initgroups(session_.person.name.c_str(), session_.person.gid) != 0)
      return startFailed("initgroups for '" + session_.person.name + "': " + std::strerror(errno));
    // What the session's modules say (the message of the day, the last logon) opens the
    // person's terminal, as with login(1); the status line would show a line of it.
    util::UniqueFd said;
    if (session_.pam != nullptr) {
      const bool opened = session_.pam->openSession(first.pty.line(), error);
      const std::vector<std::string> notes = session_.pam->takeNotes();
      if (!opened) {
        passNotes(notes);
        return startFailed(error);
      }
      said = first.pty.write(notes);
      passNotes(notes, ses::worker::Kind::Note);
    }
    // Without PAM nothing else marks the session for the audit system (and for `last`, which
    // takes a session whose process has another login uid for one that has gone).
    if (session_.asRoot && session_.pam == nullptr && !setLoginUid(session_.person.uid, error))
      report(ses::worker::Kind::Note, error);
    environment_ = shellEnvironment(
        session_.person, std::getenv("LANG"),
        session_.pam != nullptr ? session_.pam->environment() : std::vector<std::string>());
    if (!startShellIn(first, error)) return startFailed(error);
    said.reset();

    // The desktop shell owns the master from here on; no copy stays behind. The service learns
    // the records' line, so it can close them should this runner be killed.
    util::UniqueFd master = first.pty.takeMaster();
    ses::worker::Message started;
    ses::worker::encodeReport(ses::worker::Kind::Started, first.recordedLine, started);
    if (ses::worker::sendPacket(service_, started, master.get())) {
      master.reset();
      waitForEnd();
    }
    endSession();
    return finish(kExitEnded);
  }

 private:
  // One command window's pty, its shell and the shell's login records.
  struct Window {
    Window(Pty p, const Session& session)
        : pty(std::move(p)), records(session.utmp, session.wtmp) {}
    Pty pty;
    LoginRecords records;
    std::string recordedLine;  // the line of its login records, if they were opened
    pid_t shell = -1;
    bool ended = false;
  };

  bool prepareSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    return signals_ && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0;
  }

  // The person's login shell on `window`'s pty (given to the person already), and its records.
  bool startShellIn(Window& window, std::string& error) {
    window.shell =
        startShell(session_.person, session_.asRoot, window.pty.slavePath(), environment_, error);
    if (window.shell < 0) return false;
    if (session_.asRoot) {
      passNotes(window.records.open(window.pty.line(), session_.person.name, window.shell),
                ses::worker::Kind::Note);
      window.recordedLine = window.pty.line();
    }
    return true;
  }

  std::size_t openWindows() const {
    return static_cast<std::size_t>(
        std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return !w.ended; }));
  }

  // More: another pty and login shell of the same session, with the same identity and
  // environment; no new PAM session. A failure leaves the session as it was.
  void openAnother() {
    using ses::worker::Kind;
    if (openWindows() >= ses::worker::kMaxWindows) {
      report(Kind::MoreRefused, "the session has " + std::to_string(ses::worker::kMaxWindows) +
                                    " command windows, the most it may have");
      return;
    }
    std::string error;
    auto pty = Pty::open(error);
    if (!pty) {
      report(Kind::MoreFailed, error);
      return;
    }
    Window window(std::move(*pty), session_);
    if ((session_.asRoot && !window.pty.giveTo(session_.person.uid, session_.person.gid, error)) ||
        !startShellIn(window, error)) {
      window.pty.giveBack();
      report(Kind::MoreFailed, error);
      return;
    }
    util::UniqueFd master = window.pty.takeMaster();
    ses::worker::Message started;
    ses::worker::encodeReport(Kind::MoreStarted, window.recordedLine, started);
    // Unsent, the master closes here: the shell is hung up and ends as a closed window's does.
    (void)ses::worker::sendPacket(service_, started, master.get());
    windows_.push_back(std::move(window));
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

  // Drains the signalfd and reaps; true if an ending signal was among what it held.
  bool readSignals() {
    bool ending = false;
    signalfd_siginfo info{};
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) ending = true;
    }
    for (const Reaped& reaped : reapEnded()) {
      for (Window& window : windows_) {
        if (window.shell == reaped.pid && !window.ended) shellEnded(window, reaped.status);
      }
    }
    return ending;
  }

  // A window's shell ended (exit, or its window closed and the pty hung it up). While others run,
  // only its own session ends, as the whole session's would: hung up, its records closed, its
  // terminal given back. The last one's end is the session's.
  void shellEnded(Window& window, int status) {
    window.ended = true;
    if (ending_) return;
    if (openWindows() == 0) {
      lastShellEnded_ = true;
      // Only a shell that ended by itself is news for the service.
      report(ses::worker::Kind::Ended,
             WIFSIGNALED(status)
                 ? "the shell ended by signal " + std::to_string(WTERMSIG(status))
                 : "the shell ended with status " + std::to_string(WEXITSTATUS(status)));
      return;
    }
    kill(-window.shell, SIGHUP);
    kill(-window.shell, SIGCONT);
    signalSession(window.shell, SIGHUP);
    signalSession(window.shell, SIGCONT);
    window.records.close();
    window.pty.giveBack();
    report(ses::worker::Kind::WindowEnded, std::exchange(window.recordedLine, {}));
  }

  void waitForEnd() {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {service_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0 && (readSignals() || lastShellEnded_)) return;
      if (fds[1].revents != 0) {
        ses::worker::Message message;
        util::UniqueFd passed;
        const auto got = ses::worker::receivePacket(service_, message, passed, MSG_DONTWAIT);
        if (got == ses::worker::Received::Closed) return;
        if (got != ses::worker::Received::Packet) continue;
        const auto order = ses::worker::decodeOrder(message.bytes());
        if (order == ses::worker::Kind::End) return;
        if (order == ses::worker::Kind::More) openAnother();
      }
    }
  }

  // SIGHUP to every window's session and every descendant, a grace while they go, then SIGKILL
  // to the rest.
  void endSession() {
    ending_ = true;
    for (const Window& window : windows_) {
      if (window.shell > 0) {
        kill(-window.shell, SIGHUP);
        kill(-window.shell, SIGCONT);
      }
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
    for (Window& window : windows_) window.records.close();
    if (session_.pam != nullptr) {
      session_.pam->end();
      passNotes(session_.pam->takeNotes());
    }
    for (Window& window : windows_) window.pty.giveBack();
    return code;
  }

  int service_;
  pid_t serviceProcess_;
  Session& session_;
  util::UniqueFd signals_;
  std::vector<std::string> environment_;  // every shell's
  std::vector<Window> windows_;           // the first is the one PAM_TTY names
  bool lastShellEnded_ = false;
  bool ending_ = false;
};

}  // namespace

int runSession(int service, pid_t serviceProcess, Session& session) {
  return Runner(service, serviceProcess, session).run();
}

}  // namespace worker

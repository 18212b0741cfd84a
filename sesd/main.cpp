// sesd, the SES service: the stand-in for the operating system's security service that the
// program's four SES calls reach over a Unix socket.
//
// A tour: main() parses the command line (Options), makes the process non-dumpable, blocks the
// ending signals (the loop takes them through a signalfd), finds the logon worker and tells it the
// authority (an account file or a PAM service), takes the desktop channel's end if it was given
// one, opens the socket (Listener) and runs the Server.
// The Server owns the one epoll loop (EventLoop) and its parts: Connections (the public socket's
// clients), WorkerSupervision (the logon workers and session runners) and DesktopLink (the
// desktop channel); DaemonRegistry routes events to the registered daemons; LogonModel is the
// logon session it serves; each logon is checked by a WorkerProcess process, so no authority can
// stall or hang the service.
//
// Errors: a failure in serving one client or one logon is written to the log (log.h) and
// answered on the wire with the protocol's SES_RC_* code; the service goes on. Where it cannot go
// on (bad options, no socket, no worker) it says why in one line and exits with a non-zero status.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "auth/authority.h"
#include "platform/util/messages.h"
#include "sesd/listener.h"
#include "sesd/log.h"
#include "sesd/options.h"
#include "sesd/server.h"

namespace {

// Why PAM would not find `service`'s own file, if it would not: PAM then falls back to its "other"
// service, and every logon would fail for a reason nobody sees.
std::optional<std::string> missingPamService(const std::string& service,
                                             const std::string& configDir) {
  if (service.find('/') != std::string::npos || service == "." || service == "..")
    return util::format(util::tr("'%s' is not a PAM service name"), service.c_str());
  std::vector<std::string> folders;
  if (!configDir.empty()) {
    folders = {configDir};
  } else {
    struct stat st {};
    // Without /etc/pam.d, PAM reads /etc/pam.conf, which may hold any service.
    if (stat("/etc/pam.d", &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    folders = {"/etc/pam.d", "/usr/lib/pam.d"};
  }
  for (const std::string& folder : folders) {
    struct stat st {};
    if (stat((folder + "/" + service).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return std::nullopt;
  }
  if (folders.size() > 1)
    return util::format(util::tr("PAM service '%s' not found: no file %s in %s or %s (PAM would "
                                 "use its 'other' service and refuse every logon)"),
                        service.c_str(), service.c_str(), folders.front().c_str(),
                        folders.back().c_str());
  return util::format(util::tr("PAM service '%s' not found: no file %s in %s (PAM would use its "
                               "'other' service and refuse every logon)"),
                      service.c_str(), service.c_str(), folders.front().c_str());
}

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "sesd: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sesd;
  util::initMessages();
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Every descriptor of the service is close-on-exec, those it was handed (the status
  // descriptor, whatever its parent leaked) as well as its own.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  std::string error;
  const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "sesd: %s\n%s", error.c_str(), usage().c_str());
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return kExitOk;
  }
  if (options->version) {
    std::puts("sesd 1.0.0 (SES wire protocol v1)");
    return kExitOk;
  }

  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (options->statusFd >= 0 && fcntl(options->statusFd, F_GETFD) < 0)
    return fail(kExitUsage,
                util::format(util::tr("--status-fd %d is not open"), options->statusFd));
  // The desktop channel must be the packet socket velkora-session made: anything else (a file, a
  // stream socket) would mix the messages and the descriptors they carry.
  util::UniqueFd desktop;
  if (options->desktopFd >= 0) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(options->desktopFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_SEQPACKET)
      return fail(kExitUsage,
                  util::format(util::tr("--desktop-fd %d is not a SOCK_SEQPACKET socket"),
                               options->desktopFd));
    if (fcntl(options->desktopFd, F_SETFD, FD_CLOEXEC) != 0)
      return fail(kExitUsage, util::format(util::tr("--desktop-fd %d cannot be made close-on-exec"),
                                           options->desktopFd));
    // Set before velkora starts, so its greeting comes with the pid the kernel vouches for.
    const int on = 1;
    if (setsockopt(options->desktopFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
      return fail(kExitUsage, util::format(util::tr("--desktop-fd %d cannot take credentials"),
                                           options->desktopFd));
    desktop.reset(options->desktopFd);
  }

  std::unique_ptr<Log> log;
  if (options->logFile.empty()) {
    log = std::make_unique<Log>();
  } else {
    // Never through a link, and never a FIFO or a device that could block or mislead.
    util::UniqueFd file(open(options->logFile.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                             0600));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(kExitLog,
                  util::format(util::tr("cannot open log file %s (it must be a regular file, not a "
                                        "link)"),
                               options->logFile.c_str()));
    log = std::make_unique<Log>(std::move(file));
  }

  WorkerProgram worker;
  worker.path = findWorkerProgram();
  if (worker.path.empty())
    return fail(kExitAuthority, util::tr("cannot find sesd-logon-worker beside sesd"));
  if (!options->accounts.empty()) {
    // Checked once here for a clear start-up error; the workers read it at each logon.
    if (!auth::readAccountFile(options->accounts, error)) return fail(kExitAuthority, error);
    worker.args = {"--accounts", options->accounts};
    worker.authoritySource = auth::kSourceAccountFile;
  } else {
    // Without its file PAM would quietly use its "other" service, which refuses everyone.
    if (const auto missing = missingPamService(options->pam, options->pamConfigDir))
      return fail(kExitAuthority, *missing);
    worker.args = {"--pam", options->pam};
    if (!options->pamConfigDir.empty())
      worker.args.insert(worker.args.end(), {"--pam-config-dir", options->pamConfigDir});
    worker.authoritySource = auth::kSourcePam;
  }
  if (options->allowSystemAccounts) worker.args.push_back("--allow-system-accounts");
  worker.args.insert(worker.args.end(), {"--utmp", options->utmp, "--wtmp", options->wtmp});
  worker.utmp = options->utmp;
  worker.wtmp = options->wtmp;
  worker.promptSeconds = options->promptSeconds;

  Listening listening = openListener(options->socket);
  if (listening.error == ListenError::AlreadyRunning)
    return fail(kExitAlreadyRunning, listening.message);
  if (listening.error != ListenError::None) return fail(kExitSocket, listening.message);

  int rc;
  {
    Server server(std::move(listening.fd), std::move(worker), *log, options->statusFd,
                  std::move(desktop));
    rc = server.run();
  }
  removeOwnSocket(listening, options->socket);
  log->flush(true);
  log->write(rc == 0 ? "ended" : "ended after a failure");
  return rc;
}

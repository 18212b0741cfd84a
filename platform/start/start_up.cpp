// The platform's start-up: what runs in velkora before the program's main, the way a loader
// checks a program before it starts it. It answers --help and --version, refuses any other
// command line (the program takes none), refuses a terminal that cannot show the desktop, and
// refuses to start when no SES service answers, so that the program's own loop (which beeps on
// every failing SES call) is never reached on a machine where nothing could answer. Every refusal
// is a message on standard error and an exit status; the terminal is never touched. Last, it
// turns on the session's end key in a personal session and starts the desktop shell when the
// session handed velkora a desktop channel.
//
// Before anything else it makes the process non-dumpable: every desktop of a machine runs as the
// same user, and none may read another's memory (a password being typed) or trace it. The flag
// does not survive an exec, so it is set here, inside velkora.
//
// Linked into velkora as an object; glibc calls the function in .init_array with the process's
// arguments, before main and before the display exists.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/pm/session_end.h"
#include "platform/ses/probe.h"
#include "platform/shell/desktop_shell.h"
#include "platform/util/messages.h"
#include "platform/util/personal_session.h"
#include "platform/util/scrollback_option.h"

// After the standard headers: term.h defines short macros.
#include <term.h>

namespace {

using util::format;
using util::tr;

constexpr const char* kHelp = util::marked(
    "Usage: velkora [--help | --version]\n"
    "\n"
    "velkora is Velkora's logon daemon: it shows the logon dialog and the control window on this\n"
    "terminal and answers the events of the SES security service (sesd). It takes no command\n"
    "line and needs a running service, so it is not started on its own: velkora-session starts\n"
    "the service and velkora together in this terminal (see velkora-session --help).\n"
    "\n"
    "velkora finds the service through SES_SOCKET, else $XDG_RUNTIME_DIR/ses/socket, else\n"
    "/run/ses/socket.\n"
    "\n"
    "Exit codes: 0 for --help and --version, 1 when it cannot start (said on standard error),\n"
    "2 bad command line. Once running, it ends when the system shuts down or on SIGTERM, or with\n"
    "status 0 when the person ends a personal session with F9 at the logon dialog.\n");

[[noreturn]] void refuse(const std::string& message, int status) {
  std::fputs(("velkora: " + message + "\n").c_str(), stderr);
  std::exit(status);
}

void checkCommandLine(int argc, char** argv) {
  if (argc < 2) return;
  const std::string first = argv[1];
  if (argc == 2 && first == "--help") {
    std::fputs(tr(kHelp), stdout);
    std::exit(0);
  }
  if (argc == 2 && first == "--version") {
    std::fputs("velkora " VELKORA_VERSION "\n", stdout);
    std::exit(0);
  }
  const bool known = first == "--help" || first == "--version";
  refuse(format(tr("unexpected argument %s\nUsage: velkora [--help | --version]; velkora-session "
                   "runs it."),
                argv[known ? 2 : 1]),
         2);
}

// The display needs cursor addressing to draw windows anywhere but the bottom row. A type
// without a description here is drawn for as a vt100, so only a known type is refused.
void checkTerminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;  // headless: nothing to show
  const char* type = std::getenv("TERM");
  if (type == nullptr || type[0] == '\0') return;
  bool addressable = std::strcmp(type, "dumb") != 0;
  int error = 0;
  if (addressable && setupterm(type, STDOUT_FILENO, &error) == 0) {
    const char* cup = tigetstr("cup");
    addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
    del_curterm(cur_term);
  }
  if (!addressable) {
    refuse(
        format(tr("this terminal (TERM=%s) cannot show the desktop: it has no cursor "
                  "addressing.\nUse a full-screen terminal (xterm, tmux, the Linux console) with "
                  "TERM set to its type."),
               type),
        1);
  }
}

void checkService() {
  const ses::client::ProbeResult probe = ses::client::probeService();
  if (probe.answers) return;
  std::string none;
  if (probe.path.empty())
    none = tr("no SES service answers on its socket (the path is too long for a socket).");
  else if (probe.error != 0)
    none = format(tr("no SES service answers on %s (%s)."), probe.path.c_str(),
                  std::strerror(probe.error));
  else
    none = format(tr("no SES service answers on %s."), probe.path.c_str());
  refuse(none + "\n" +
             tr("velkora runs inside a Velkora session: velkora-session starts the service and "
                "velkora together."),
         1);
}

// The desktop channel, as velkora-session hands it over: VELKORA_DESKTOP_FD names an inherited
// SOCK_SEQPACKET socket. Anything else is said on standard error, and velkora runs without the
// shell (no status line, no command window). The variable never reaches the program's children.
void startShell(std::size_t scrollbackLines) {
  const char* value = std::getenv("VELKORA_DESKTOP_FD");
  if (value == nullptr) return;
  const std::string text = value;
  unsetenv("VELKORA_DESKTOP_FD");
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text.c_str(), &end, 10);
  const bool number = !text.empty() && *end == '\0' && errno == 0 && fd >= 0 && fd <= 1 << 20 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  int type = 0;
  socklen_t length = sizeof type;
  const bool seqpacket =
      number && getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
      type == SOCK_SEQPACKET;
  if (!seqpacket) {
    std::fprintf(stderr, "velkora: %s\n",
                 format(tr("VELKORA_DESKTOP_FD=%s names no SOCK_SEQPACKET socket; running "
                           "without the desktop shell"),
                        text.c_str())
                     .c_str());
    return;
  }
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  try {
    shell::startDesktopShell(util::UniqueFd(static_cast<int>(fd)), scrollbackLines);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkora: %s\n",
                 format(tr("the desktop shell cannot start: %s"), e.what()).c_str());
  }
}

// The command windows' scrollback in lines, as velkora-session hands it over (--scrollback);
// anything but a number in range is said on standard error and the default holds. Like the
// desktop channel's variable, it never reaches the program's children.
static_assert(util::kDefaultScrollbackLines == shell::Scrollback::kDefaultMaxLines);
std::size_t takeScrollbackLines() {
  const char* value = std::getenv(util::kScrollbackVariable);
  if (value == nullptr) return util::kDefaultScrollbackLines;
  const std::string text = value;
  unsetenv(util::kScrollbackVariable);
  if (const auto count = util::parseScrollbackLines(text)) return *count;
  std::fprintf(stderr, "velkora: %s\n",
               format(tr("VELKORA_SCROLLBACK=%s is no number of lines from 0 to 100000; "
                         "keeping 10000 lines of scrollback"),
                      text.c_str())
                   .c_str());
  return util::kDefaultScrollbackLines;
}

// A session that a person started from a shell says so; the console login does not, and has no
// end key. Like the desktop channel's variable, it never reaches the program's children.
void takeSessionKind() {
  const char* value = std::getenv(util::kPersonalSessionVariable);
  const bool personal = value != nullptr && std::strcmp(value, "1") == 0;
  unsetenv(util::kPersonalSessionVariable);
  pm::setSessionEndKey(personal);
}

void startUp(int argc, char** argv, char**) {
  prctl(PR_SET_DUMPABLE, 0);  // 0 is always accepted
  util::initMessages();
  checkCommandLine(argc, argv);
  checkTerminal();
  checkService();
  takeSessionKind();
  startShell(takeScrollbackLines());
}

[[gnu::used, gnu::section(".init_array")]] void (*const kStartUp)(int, char**, char**) = startUp;

}  // namespace

// sesd-logon-worker: checks one logon for the service, in a process of its own, so that no
// authority (a hanging PAM module, a FIFO in the account file's place) can stall the service; the
// service kills it when it does not answer in time. Started by sesd (sesd/worker_process.cpp) with
// the run's authority and the session's options on its command line and only its end of a socket
// pair open, as descriptor 3.
//
// It receives the user name and password, checks them (with PAM: the whole conversation, whose
// further prompts it sends to the service, which asks the person at the desktop, and waits for
// each answer), decides who the session would run as, answers, and wipes them. A refused worker
// exits; an accepted one waits for the service: Open makes it the session runner
// (session_runner.h), End (or the service's end) makes it exit.
//
// Errors: a refusal and its reason go back to the service, which logs them; the worker writes no
// log of its own. When it cannot go on it exits with a status that says why (kExit* below and
// session_runner.h), for the service's log.
//
// For tests only: VELKORA_NOLOGIN_FILE names the file that stands for /etc/nologin.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "auth/pam_authority.h"
#include "auth/who_check.h"
#include "logon_worker/options.h"
#include "logon_worker/session_runner.h"
#include "platform/ses/worker_protocol.h"
#include "platform/util/messages.h"

namespace {

constexpr int kServiceFd = 3;

// Exit codes, for the service's log (the runner's are in session_runner.h).
constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitProtocol = 3;

const char* const kUsage = util::marked(
    "Usage: sesd-logon-worker (--accounts FILE | --pam SERVICE [--pam-config-dir DIR])\n"
    "                         [--allow-system-accounts] [--utmp FILE] [--wtmp FILE]\n"
    "\n"
    "Checks one logon for sesd and, once it is accepted, runs that person's session. sesd starts\n"
    "it for each logon, with its end of a socket pair as descriptor 3 and the options sesd was\n"
    "given; it is not meant to be run by hand. See sesd --help.\n");

bool send(const ses::worker::Message& message) {
  return ses::worker::sendPacket(kServiceFd, message);
}

// The person, reached through the service: a prompt waits for its answer (or its cancelling);
// what the modules say goes out at once, so it reaches the person in order with the prompts.
class ServicePrompter final : public auth::PamPrompter {
 public:
  bool ask(bool hidden, std::string_view text, auth::AnswerSecret& answer) override {
    ses::worker::Message prompt;
    ses::worker::encodePrompt({hidden, std::string(text)}, prompt);
    if (!send(prompt)) return false;
    for (;;) {
      ses::worker::Message reply;
      util::UniqueFd passed;
      const auto got = ses::worker::receivePacket(kServiceFd, reply, passed);
      if (got == ses::worker::Received::Closed) return false;
      if (got != ses::worker::Received::Packet) continue;
      if (const auto given = ses::worker::decodePromptAnswer(reply.bytes(), answer)) return *given;
    }
  }
  void tell(std::string_view text) override {
    ses::worker::Message message;
    ses::worker::encodeReport(ses::worker::Kind::Notice, text, message);
    send(message);
  }
};

// Who the accepted logon's session runs as; nothing, with the reason, refuses the logon.
std::optional<auth::Person> whoRuns(const worker::Options& options, std::string_view user,
                                    const auth::PamAuthority* pam, std::string& error,
                                    std::string& shown) {
  if (getuid() != 0) return auth::serviceUser(error);
  auth::WhoRules rules;
  rules.allowSystemAccounts = options.allowSystemAccounts;
  if (const char* nologin = std::getenv("VELKORA_NOLOGIN_FILE")) rules.nologin = nologin;
  auto person =
      auth::whoRunsAsRoot(pam != nullptr ? pam->user() : std::string(user), rules, error, &shown);
  // With PAM the stack's account modules judge the Unix account; the account file's passwords
  // are not the Unix ones, so its lock and expiry are honoured here. Neither is shown: it would
  // tell that the password was right.
  if (person && pam == nullptr &&
      !auth::unixAccountUsable(person->name, static_cast<long>(std::time(nullptr) / 86400), error))
    return std::nullopt;
  return person;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // it holds a password for a while
  // Stray writes of an authority's library must not land on the service's socket.
  while (true) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || null > STDERR_FILENO) {
      if (null > STDERR_FILENO) close(null);
      break;
    }
  }
  const pid_t service = getppid();

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"--help"}) {
    util::initMessages();
    std::fputs(util::tr(kUsage), stdout);
    return kExitDone;
  }
  const auto options = worker::parseOptions(args);
  if (!options) return kExitUsage;
  // The session's locale (the service hands on its LANG), so the modules speak the person's
  // language.
  std::setlocale(LC_ALL, "");
  ServicePrompter prompter;
  std::unique_ptr<auth::Authority> authority;
  auth::PamAuthority* pam = nullptr;
  if (!options->accounts.empty()) {
    authority = std::make_unique<auth::AccountFileAuthority>(options->accounts);
  } else {
    auto pamAuthority =
        std::make_unique<auth::PamAuthority>(options->pam, options->pamConfigDir, &prompter);
    pam = pamAuthority.get();
    authority = std::move(pamAuthority);
  }

  ses::worker::Answer answer;
  std::optional<auth::Person> person;
  {
    ses::worker::Message request;
    util::UniqueFd passed;
    auth::Secret user;
    auth::Secret password;
    if (ses::worker::receivePacket(kServiceFd, request, passed) != ses::worker::Received::Packet ||
        !ses::worker::decodeCheck(request.bytes(), user, password))
      return kExitProtocol;
    answer.outcome = authority->check(user.view(), password.view(), answer.why);
    password.wipe();
    if (answer.outcome == auth::Outcome::Accepted) {
      person = whoRuns(*options, user.view(), pam, answer.why, answer.shown);
      if (!person) answer.outcome = auth::Outcome::Refused;
    }
  }  // the password is wiped here, before anything else happens

  ses::worker::Message reply;
  ses::worker::encodeAnswer(answer, reply);
  if (!send(reply)) return kExitProtocol;
  if (answer.outcome != auth::Outcome::Accepted) return kExitDone;
  if (pam != nullptr) {
    for (const std::string& note : pam->takeNotes()) {
      ses::worker::Message message;
      ses::worker::encodeReport(ses::worker::Kind::Notice, note, message);
      send(message);
    }
  }

  // Accepted: held until the service opens the session or is done with this logon.
  for (;;) {
    ses::worker::Message message;
    util::UniqueFd passed;
    if (ses::worker::receivePacket(kServiceFd, message, passed) == ses::worker::Received::Closed)
      return kExitDone;
    const auto order = ses::worker::decodeOrder(message.bytes());
    if (order == ses::worker::Kind::End) return kExitDone;
    if (order == ses::worker::Kind::Open) break;
  }
  worker::Session session;
  session.person = std::move(*person);
  session.asRoot = getuid() == 0;
  // No PAM session without root: there is no identity to change and nothing to record.
  session.pam = session.asRoot ? pam : nullptr;
  session.utmp = options->utmp;
  session.wtmp = options->wtmp;
  return worker::runSession(kServiceFd, service, session);
}

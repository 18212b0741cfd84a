// sesd-logon-worker: checks one logon for the service, in a process of its own, so that no
// authority (a hanging PAM module, a FIFO in the account file's place) can stall the service; the
// service kills it when it does not answer in time. Started by sesd (sesd/logon_worker.cpp) with
// the run's authority on its command line and only its end of a socket pair open, as descriptor 3.
//
// It receives the user name and password, checks them, answers, and wipes them. A refused worker
// exits; an accepted one stays until the service says it is done with it (or goes away): this is
// where the person's session will run.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "auth/account_file.h"
#include "auth/pam_authority.h"
#include "auth/worker_message.h"
#include "logon_worker/options.h"

namespace {

constexpr int kServiceFd = 3;

// Exit codes, for the service's log.
constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitProtocol = 3;

ssize_t receive(auth::worker::Message& message) {
  ssize_t n;
  do {
    n = recv(kServiceFd, message.buffer().data(), message.buffer().size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n > static_cast<ssize_t>(message.buffer().size())) return -1;
  if (n > 0) message.resize(static_cast<std::size_t>(n));
  return n;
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

  const auto options = worker::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return kExitUsage;
  std::unique_ptr<auth::Authority> authority;
  if (!options->accounts.empty()) {
    authority = std::make_unique<auth::AccountFileAuthority>(options->accounts);
  } else {
    authority = std::make_unique<auth::PamAuthority>(options->pam);
  }

  auth::worker::Answer answer;
  {
    auth::worker::Message request;
    auth::Secret user;
    auth::Secret password;
    if (receive(request) <= 0 || !auth::worker::decodeCheck(request.bytes(), user, password))
      return kExitProtocol;
    answer.outcome = authority->check(user.view(), password.view(), answer.why);
  }  // the password is wiped here, before anything else happens

  auth::worker::Message reply;
  auth::worker::encodeAnswer(answer, reply);
  if (send(kServiceFd, reply.bytes().data(), reply.bytes().size(), MSG_NOSIGNAL) < 0)
    return kExitProtocol;
  if (answer.outcome != auth::Outcome::Accepted) return kExitDone;

  // Accepted: held until the service is done with this logon.
  for (;;) {
    auth::worker::Message message;
    const ssize_t n = receive(message);
    if (n <= 0 || auth::worker::decodeOrder(message.bytes()) == auth::worker::Order::End)
      return kExitDone;
  }
}

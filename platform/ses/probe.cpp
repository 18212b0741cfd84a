// The start-up probe of the SES service; see probe.h.
#include "platform/ses/probe.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/ses/address.h"
#include "platform/util/unique_fd.h"

namespace ses::client {

ProbeResult probeService() {
  ProbeResult result;
  sockaddr_un address;
  if (!serviceAddress(address)) return result;
  result.path = address.sun_path;
  const util::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    result.error = errno;
    return result;
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // EAGAIN: a listener is there, its queue of new connections is full.
  result.answers = rc == 0 || errno == EAGAIN;
  if (!result.answers) result.error = errno;
  return result;
}

}  // namespace ses::client

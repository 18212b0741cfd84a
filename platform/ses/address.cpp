// The service's socket path from the environment; no allocation, so it is cheap on a small stack.
#include "platform/ses/address.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ses::client {

namespace {

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// Appends `part` at `used` within `path`, keeping room for the terminating NUL.
bool append(char* path, std::size_t capacity, std::size_t& used, std::string_view part) {
  if (part.size() >= capacity - used) return false;
  std::memcpy(path + used, part.data(), part.size());
  used += part.size();
  path[used] = '\0';
  return true;
}

}  // namespace

bool serviceAddress(sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  char* path = address.sun_path;
  const std::size_t capacity = sizeof address.sun_path;
  std::size_t used = 0;
  if (const char* explicitPath = std::getenv("SES_SOCKET"); isSet(explicitPath))
    return append(path, capacity, used, explicitPath);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); isSet(runtime))
    return append(path, capacity, used, runtime) && append(path, capacity, used, "/ses/socket");
  return append(path, capacity, used, "/run/ses/socket");
}

}  // namespace ses::client

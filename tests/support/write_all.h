// Writing a whole text to a descriptor, for test programs and stand-ins that speak over pipes,
// sockets and terminals, where one write(2) may take only part of it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace testsupport {

// False once the descriptor takes nothing more (closed, an error); an interrupted write goes on.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testsupport

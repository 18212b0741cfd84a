// Everything a descriptor yields until its end, for tests that collect a child's output.
#pragma once

#include <unistd.h>

#include <string>

namespace testsupport {

inline std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace testsupport

// Everything a descriptor or a file yields until its end, for tests that collect a child's output
// or read what a program wrote.
#pragma once

#include <fcntl.h>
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

// A file's whole text; empty if it cannot be opened. A read that fails midway (a /proc file of a
// process that is just ending) ends the text instead of throwing, as an ifstream would.
inline std::string readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readAll(fd);
  close(fd);
  return text;
}

}  // namespace testsupport

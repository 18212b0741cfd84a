// The service's log: one line per write, with a UTC time stamp, to the --log file or stderr.
// Lines name users and outcomes, never a password. Written from the event loop only (the check
// thread hands its reasons back); each line is one write(2), so lines never interleave with
// another writer of the same file.
#pragma once

#include <string_view>

#include "platform/util/unique_fd.h"

namespace sesd {

class Log {
 public:
  // Logs to stderr.
  Log() = default;
  // Logs to an already open file, which the log then owns.
  explicit Log(util::UniqueFd file) : file_(std::move(file)) {}

  void write(std::string_view line) const;

 private:
  util::UniqueFd file_;
};

}  // namespace sesd

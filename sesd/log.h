// The service's log: one line per write, with a UTC time stamp, to the --log file or stderr.
// Lines name users and outcomes, never a password. Written from the event loop only (a logon
// worker hands its reasons back); each line is one write(2), so lines never interleave with
// another writer of the same file, and a control character in a line is written as an escape.
//
// Rate-limited, since a flood of bad clients must not fill the (often small) runtime folder:
// lines that differ only in their numbers are of one kind, and of each kind the first few in
// a 10 s window are written; the rest are counted and written as one line, "(repeated N
// times)", when the window has passed and the kind shows up again, when another line is
// written after the window, or when the log ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/unique_fd.h"

namespace sesd {

// A name for a log line, in single quotes: a quote, a backslash, a control character or DEL in it
// is written as an escape (\', \\, \xNN), so no name can end its quotes early or start a line.
std::string quoted(std::string_view name);

class Log {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr int kBurst = 5;           // lines of one kind written per window
  static constexpr std::size_t kKinds = 16;  // kinds remembered at once

  // Logs to stderr.
  Log() = default;
  // Logs to an already open file, which the log then owns.
  explicit Log(util::UniqueFd file) : file_(std::move(file)) {}
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void write(std::string_view line);
  // Writes the counts of the kinds whose window has passed (all of them with `all`).
  void flush(bool all = false);

 private:
  struct Kind {
    std::string shape;  // the line with every run of digits as '#'
    Clock::time_point since;
    int written = 0;
    long held = 0;
    std::string last;  // the last line held
  };

  void settle(Kind& kind);
  void emit(std::string_view line) const;

  util::UniqueFd file_;
  std::vector<Kind> kinds_;
};

}  // namespace sesd

// The session's login records (utmp and wtmp), so `who` and `last` show it. Written only when the
// service runs as root; a missing file is reported once and skipped. Used by session_runner.cpp,
// and by sesd to close the records of a runner that was killed before it could.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace worker {

class LoginRecords {
 public:
  LoginRecords(std::string utmp, std::string wtmp)
      : utmp_(std::move(utmp)), wtmp_(std::move(wtmp)) {}
  // USER_PROCESS for `line` ("pts/N"). Returns lines for the log (a missing file).
  std::vector<std::string> open(const std::string& line, const std::string& user, pid_t pid);
  // DEAD_PROCESS for the line opened, if one was.
  void close();
  // DEAD_PROCESS for a line that another process opened and left open.
  void closeLeft(const std::string& line);

 private:
  void write(short type, const std::string& user);
  std::string utmp_;
  std::string wtmp_;
  bool useUtmp_ = false;
  bool useWtmp_ = false;
  bool opened_ = false;
  std::string line_;
  pid_t pid_ = 0;
};

}  // namespace worker

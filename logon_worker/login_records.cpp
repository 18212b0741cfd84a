// utmpx through glibc: utmpxname picks the utmp file for pututxline, updwtmpx appends to wtmp.
#include "logon_worker/login_records.h"

#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>

namespace worker {
namespace {

template <std::size_t N>
void copyField(char (&field)[N], const std::string& text) {
  // Zeroing first pads short text with NULs. Text of N bytes or more is cut to N and has no
  // terminator, which utmpx's fixed-size fields allow.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

std::vector<std::string> LoginRecords::open(const std::string& line, const std::string& user,
                                            pid_t pid) {
  std::vector<std::string> notes;
  useUtmp_ = access(utmp_.c_str(), F_OK) == 0;
  useWtmp_ = access(wtmp_.c_str(), F_OK) == 0;
  if (!useUtmp_) notes.push_back("no utmp file " + utmp_ + "; the session is not recorded there");
  if (!useWtmp_) notes.push_back("no wtmp file " + wtmp_ + "; the session is not recorded there");
  line_ = line;
  pid_ = pid;
  opened_ = true;
  write(USER_PROCESS, user);
  return notes;
}

void LoginRecords::close() {
  if (!opened_) return;
  // Cleared before writing, so a second close() returns early instead of adding another
  // DEAD_PROCESS entry to wtmp.
  opened_ = false;
  write(DEAD_PROCESS, "");
}

void LoginRecords::closeLeft(const std::string& line) {
  useUtmp_ = access(utmp_.c_str(), F_OK) == 0;
  useWtmp_ = access(wtmp_.c_str(), F_OK) == 0;
  line_ = line;
  // The other process's pid is not passed in, so the record carries 0. pututxline still finds the
  // utmp entry, because it matches on the id, which write() derives from the line alone.
  pid_ = 0;
  opened_ = true;
  close();
}

void LoginRecords::write(short type, const std::string& user) {
  utmpx entry{};
  entry.ut_type = type;
  entry.ut_pid = pid_;
  copyField(entry.ut_line, line_);
  // The id is the line's end, as login(1) makes it for pseudo-terminals.
  const std::size_t idSize = sizeof entry.ut_id;
  // With a 4-byte id, "pts/12" gives "s/12" and "pts/3" gives "ts/3".
  copyField(entry.ut_id, line_.size() > idSize ? line_.substr(line_.size() - idSize) : line_);
  copyField(entry.ut_user, user);
  entry.ut_session = pid_;
  timeval now{};
  gettimeofday(&now, nullptr);
  entry.ut_tv.tv_sec = static_cast<decltype(entry.ut_tv.tv_sec)>(now.tv_sec);
  entry.ut_tv.tv_usec = static_cast<decltype(entry.ut_tv.tv_usec)>(now.tv_usec);
  if (useUtmp_ && utmpxname(utmp_.c_str()) == 0) {
    // Rewinds, so that pututxline searches from the start and replaces the entry with this id;
    // without a match it adds one.
    setutxent();
    pututxline(&entry);
    endutxent();
  }
  if (useWtmp_) updwtmpx(wtmp_.c_str(), &entry);
}

}  // namespace worker

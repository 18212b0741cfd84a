// Formats and writes log lines.
#include "sesd/log.h"

#include <time.h>
#include <unistd.h>

#include <string>

namespace sesd {

void Log::write(std::string_view line) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  const std::size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text(stamp, n);
  text += "." + std::to_string(now.tv_nsec / 1000000 + 1000).substr(1) + "Z sesd[" +
          std::to_string(getpid()) + "]: ";
  text += line;
  text += '\n';
  const int fd = file_ ? file_.get() : STDERR_FILENO;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace sesd

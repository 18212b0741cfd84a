// Formats, rate-limits and writes log lines.
#include "sesd/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace sesd {
namespace {

// Sorts lines into kinds by shape and limits each kind separately. A line goes from write straight
// to emit while its kind has room in the window; otherwise it is only counted, and settle later
// writes the last one with the count. Both write and the destructor go through flush, so no timer
// is needed, but a count may wait until the next line comes.
std::string shapeOf(std::string_view line) {
  std::string shape;
  shape.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      if (shape.empty() || shape.back() != '#') shape += '#';
    } else {
      shape += line[i];
    }
  }
  return shape;
}

void escapeByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// The name o'neil comes out as 'o\'neil'. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// names readable.
std::string quoted(std::string_view name) {
  std::string out = "'";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (isControl(c)) {
      escapeByte(out, c);
    } else {
      out += ch;
    }
  }
  return out + "'";
}

Log::~Log() { flush(true); }

void Log::write(std::string_view line) {
  const auto now = Clock::now();
  // Must come before the search below: flush erases kinds, which would invalidate the iterator
  // found.
  flush();
  std::string shape = shapeOf(line);
  auto kind =
      std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.shape == shape; });
  if (kind == kinds_.end()) {
    if (kinds_.size() >= kKinds) {
      // Forget the kind seen longest ago, saying what it held back first.
      auto oldest =
          std::min_element(kinds_.begin(), kinds_.end(),
                           [](const Kind& a, const Kind& b) { return a.since < b.since; });
      settle(*oldest);
      kinds_.erase(oldest);
    }
    kinds_.push_back(Kind{std::move(shape), now, 0, 0, {}});
    kind = kinds_.end() - 1;
  }
  // Of eight lines of one kind in a window, five are written and three held; the summary then
  // shows the eighth, with its own numbers, and "(repeated 3 times)".
  if (kind->written >= kBurst) {
    ++kind->held;
    kind->last = line;
    return;
  }
  ++kind->written;
  emit(line);
}

void Log::flush(bool all) {
  const auto now = Clock::now();
  // A kind whose window passed in quiet is forgotten; one that held lines back starts anew.
  std::erase_if(kinds_, [&](const Kind& k) { return k.held == 0 && now - k.since >= kWindow; });
  for (Kind& kind : kinds_) {
    if (kind.held > 0 && (all || now - kind.since >= kWindow)) settle(kind);
  }
}

// Writes what the kind held back and starts its window afresh.
void Log::settle(Kind& kind) {
  // Calls emit and not write, so a summary is never counted or held back itself.
  if (kind.held > 0) emit(kind.last + " (repeated " + std::to_string(kind.held) + " times)");
  kind.held = 0;
  kind.written = 0;
  kind.last.clear();
  kind.since = Clock::now();
}

void Log::emit(std::string_view line) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  const std::size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text(stamp, n);
  // Adding 1000 and dropping the first digit keeps leading zeros: 7 ms becomes 1007, then "007".
  text += "." + std::to_string(now.tv_nsec / 1000000 + 1000).substr(1) + "Z sesd[" +
          std::to_string(getpid()) + "]: ";
  for (const char ch : line) {
    if (isControl(static_cast<unsigned char>(ch)))
      escapeByte(text, static_cast<unsigned char>(ch));
    else
      text += ch;
  }
  text += '\n';
  const int fd = file_ ? file_.get() : STDERR_FILENO;
  std::size_t done = 0;
  // A short write goes on with the rest; an error drops what is left of the line, and the caller
  // is not told.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace sesd

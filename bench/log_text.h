// The text the command window's benchmarks show: 20 MB like `cat` of a log file, lines of ASCII
// with some umlauts, Greek, CJK and box drawing, as a pty hands them on, with CR LF. The same
// bytes every run. Used by shell_bench and command_window_bench.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench {

inline constexpr std::size_t kTextSize = 20u << 20;
inline const std::string& logText() {
  static const std::string text = [] {
    static const char* const words[] = {
        "sesd",    "logon",  "accepted",  "refused", "session",  "user",     "connection", "closed",
        "timeout", "worker", "Anmeldung", "geprüft", "Jürgen",   "Größe",    "Straße",     "αβγ",
        "日本語",  "│",      "─┼─",       "0x8B03",  "pid=4711", "uid=1000", "/var/log/x", "ok"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> word(0, std::size(words) - 1);
    std::uniform_int_distribution<int> length(3, 24);
    std::string out;
    out.reserve(kTextSize + 256);
    for (unsigned line = 0; out.size() < kTextSize; ++line) {
      out += "2026-12-16 21:33:" + std::to_string(10 + line % 50) + "." +
             std::to_string(100 + line % 900) + " INFO ";
      for (int n = length(rng); n > 0; --n) {
        out += words[word(rng)];
        out += ' ';
      }
      out += "\r\n";
    }
    out.resize(kTextSize);
    return out;
  }();
  return text;
}

}  // namespace bench

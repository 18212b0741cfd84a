// What velkora-session and velkora agree on for the command windows' scrollback: the variable by
// which the session hands `--scrollback N` to velkora, the range N may take, and how it is read.
// The scrollback's byte bound does not follow N (see platform/shell/scrollback.h): it stays the
// same whatever N is, so that no N takes velkora past its memory.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

namespace util {

inline constexpr const char* kScrollbackVariable = "VELKORA_SCROLLBACK";
inline constexpr std::size_t kDefaultScrollbackLines = 10000;
inline constexpr std::size_t kMaxScrollbackLines = 100000;

// N as a command line gives it: decimal digits only, from 0 to kMaxScrollbackLines.
inline std::optional<std::size_t> parseScrollbackLines(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  std::size_t count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  if (count > kMaxScrollbackLines) return std::nullopt;
  return count;
}

}  // namespace util

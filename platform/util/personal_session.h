// What velkora-session and velkora agree on for a personal session (one a person started from a
// shell, not the console login): the variable by which the session tells velkora that it is
// personal, and the exit status by which velkora tells the session that the person ended it with
// the desktop's end key. velkora never ends with that status otherwise once it runs.
#pragma once

namespace util {

inline constexpr const char* kPersonalSessionVariable = "VELKORA_PERSONAL_SESSION";
inline constexpr int kEndedByPersonStatus = 0;

}  // namespace util

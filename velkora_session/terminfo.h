// The terminfo description of the session's terminal, for checking it and putting it back
// (terminal.cpp). Kept
// apart because <term.h> declares a global `struct term`, which no file that also sees the
// platform's namespace term can include.
#pragma once

#include <optional>
#include <string>

namespace velkora_session {

// Loads the description of $TERM for the terminal on `fd`; false where there is none.
bool loadTerminfo(int fd);
// A string capability of the loaded description; empty where the terminal has none.
std::string terminfoString(const char* name);
// Whether a terminal of `type` on `fd` can move its cursor (a hardcopy one cannot); nothing when
// terminfo does not know the type. Leaves no description loaded.
std::optional<bool> canAddressCursor(const char* type, int fd);

}  // namespace velkora_session

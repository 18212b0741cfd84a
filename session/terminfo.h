// The terminfo description of the session's terminal, for putting it back (terminal.cpp). Kept
// apart because <term.h> declares a global `struct term`, which no file that also sees the
// platform's namespace term can include.
#pragma once

#include <string>

namespace session {

// Loads the description of $TERM for the terminal on `fd`; false where there is none.
bool loadTerminfo(int fd);
// A string capability of the loaded description; empty where the terminal has none.
std::string terminfoString(const char* name);

}  // namespace session

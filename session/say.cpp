// The session command's lines on standard error.
#include "session/say.h"

#include <cstdio>

namespace session {

void say(const std::string& line) { std::fprintf(stderr, "velkora-session: %s\n", line.c_str()); }

}  // namespace session

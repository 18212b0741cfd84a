// The session command's lines on standard error.
#include "velkora_session/say.h"

#include <cstdio>

namespace velkora_session {

void say(const std::string& line) { std::fprintf(stderr, "velkora-session: %s\n", line.c_str()); }

}  // namespace velkora_session

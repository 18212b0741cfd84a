// How the session command speaks to the person: one line on standard error, after its name.
#pragma once

#include <string>

namespace velkora_session {

void say(const std::string& line);

}  // namespace velkora_session

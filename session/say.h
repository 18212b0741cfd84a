// How the session command speaks to the person: one line on standard error, after its name.
#pragma once

#include <string>

namespace session {

void say(const std::string& line);

}  // namespace session

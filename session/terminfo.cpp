// terminfo lookups for the session command; see terminfo.h.
#include "session/terminfo.h"

// After the standard headers: term.h defines short macros.
#include <term.h>

namespace session {

bool loadTerminfo(int fd) {
  int error = 0;
  return setupterm(nullptr, fd, &error) == 0;
}

std::string terminfoString(const char* name) {
  const char* cap = tigetstr(name);
  if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return {};
  return cap;
}

}  // namespace session

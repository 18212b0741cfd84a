// terminfo lookups for the session command; see terminfo.h.
#include "velkora_session/terminfo.h"

// After the standard headers: term.h defines short macros.
#include <term.h>

namespace velkora_session {

bool loadTerminfo(int fd) {
  int error = 0;
  return setupterm(nullptr, fd, &error) == 0;
}

std::string terminfoString(const char* name) {
  const char* cap = tigetstr(name);
  if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return {};
  return cap;
}

std::optional<bool> canAddressCursor(const char* type, int fd) {
  int error = 0;
  if (setupterm(type, fd, &error) != 0) {
    if (error == 1) return false;  // a hardcopy terminal
    return std::nullopt;
  }
  const bool addressable = !terminfoString("cup").empty() && tigetflag("hc") <= 0;
  del_curterm(cur_term);
  return addressable;
}

}  // namespace velkora_session

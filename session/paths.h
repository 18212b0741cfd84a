// Where the session command keeps and finds things: its private runtime folder (the service's
// socket and log live there) and the programs it runs (sesd, velkora, ses-account), looked for
// next to its own executable first, then in PATH.
#pragma once

#include <optional>
#include <string>

namespace session {

// $XDG_RUNTIME_DIR/velkora, else /tmp/velkora-$UID: created 0700 if missing; an existing one must
// be a real folder of this user (its mode is then tightened to 0700). On failure returns nothing
// and says why in `error`.
std::optional<std::string> makeRuntimeFolder(std::string& error);

// The program's full path, or nothing if it is neither next to this executable nor in PATH.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace session

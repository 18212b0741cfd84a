// The desktop's own system user, for a session started as root (the console login): made with
// useradd if it is missing (a system user with no home and no login shell, in the audio group for
// the tones), and its identity for running velkora. Called by main.cpp before the session starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velkora_session/child.h"

namespace velkora_session {

// The identity velkora runs as; nothing, with the reason in `error`, if the user is missing and
// could not be made.
std::optional<Identity> desktopIdentity(std::string& error);

// Whether `who` can pass through every folder above `folder` (the runtime folder, which the
// session opens to it itself); if not, `error` names the first one that stops it.
bool canReach(const Identity& who, const std::string& folder, std::string& error);

// The environment velkora starts with as `who`, taken from the session's own: the terminal's type
// and colours, the locale, and TERMINFO where `who` can read it; nothing else of the starter's
// (HOME, the shell's settings). `problem` gets what the terminal check finds when it is made as
// `who` sees the terminal's description (root's own ~/.terminfo is out of its reach).
std::vector<std::string> desktopEnvironment(const Identity& who,
                                            std::optional<std::string>& problem);

}  // namespace velkora_session

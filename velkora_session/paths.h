// Where the session command keeps and finds things: its private runtime folder (the service's
// socket and log live there, and the lock that makes one session per folder) and the programs it
// runs (sesd, velkora, ses-account), looked for next to its own executable first, then in PATH.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/util/unique_fd.h"

namespace velkora_session {

// The runtime folder a session of user `uid` uses: `named` if given; else as root /run/velkora (a
// name under /tmp could be taken first by any user, and root's XDG_RUNTIME_DIR is root's alone,
// closed to the desktop user); else $XDG_RUNTIME_DIR/velkora (`xdgRuntimeDir`, when absolute),
// else /tmp/velkora-UID.
std::string runtimeFolderPath(const std::string& named, uid_t uid, const char* xdgRuntimeDir);

// A runtime folder this session holds: its lock is kept until the object goes, and no other
// session starts in the folder meanwhile.
struct RuntimeFolder {
  std::string path;
  util::UniqueFd lock;
};

// Opens the folder (created 0700 if missing) and takes its lock. It must be a real folder of this
// user. A named one, and every one of root, must also have mode 0700 or 0710 and lie where nobody
// but root and its owner can change anything above it (a sticky folder such as /tmp counts as
// unchangeable: others can add names there, but never move or remove the folder's own). A folder
// that another session holds is refused with nothing changed; only once the lock is held is the
// folder set to 0700, as the service wants it. On failure returns nothing and says why in
// `error`.
std::optional<RuntimeFolder> openRuntimeFolder(const std::string& named, std::string& error);

// The program's full path, or nothing if it is neither next to this executable nor in PATH.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace velkora_session

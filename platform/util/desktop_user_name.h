// The system user the desktop runs as when the session command starts as root (the console
// login): velkora, which parses the terminal and the session's output, then holds no privilege.
// This header holds its name and looks up its uid; the session command makes the user and runs
// velkora as it (velkora_session/desktop_identity.cpp); the service accepts it as a peer besides
// its own user and root.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace util {

inline constexpr const char* kDesktopUser = "velkora";

// The desktop user's uid when this process runs as root and the user exists; else nothing.
inline std::optional<uid_t> desktopUserUid() {
  if (geteuid() != 0) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(kDesktopUser, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

}  // namespace util

// The terminal type the desktop's command windows emulate (libvterm): the session runner puts it
// in the shell's TERM, so programs in a command window talk to it as to that terminal. It lives
// here because both the worker and the desktop shell reach platform/util, and the worker must not
// depend on the desktop.
#pragma once

namespace util {

inline constexpr const char* kTerminalType = "xterm-256color";

}  // namespace util

// The terminal type the command window emulates (libvterm): the session runner puts it in the
// shell's TERM, the desktop shell's command window answers as it.
#pragma once

namespace shell {

inline constexpr const char* kTerminalType = "xterm-256color";

}  // namespace shell

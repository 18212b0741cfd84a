// What velkora-session and velkora agree on when velkora runs on a pseudo-terminal of its own
// (the session started as root): the bytes of the real terminal travel over a stream socket, the
// terminal link, named to velkora by this variable; the pseudo-terminal is kept for what only a
// terminal has (its modes, its size and SIGWINCH, the hang-up). A key costs a socket's wake-up
// between the two processes instead of a pass through the pseudo-terminal's line discipline and
// the kernel worker behind it.
#pragma once

namespace util {

inline constexpr const char* kTerminalLinkVariable = "VELKORA_TERMINAL_FD";

}  // namespace util

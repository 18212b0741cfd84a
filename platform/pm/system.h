// Operations of the system itself rather than of a program: system shutdown, as far as the
// window manager goes. Used by tests, which end a program the way a shutdown of the system would.
#pragma once

namespace pm {

// Shuts the system down as far as the window manager goes: posts WM_QUIT to every message queue
// that WinCancelShutdown(hmq, TRUE) did not mark.
void shutdownSystem();

}  // namespace pm

// Operations of the system itself rather than of a program: system shutdown and the test
// display. Used by tests and by the session that runs the program.
#pragma once

namespace pm {

// Shuts the system down as far as the window manager goes: posts WM_QUIT to every message queue
// that WinCancelShutdown(hmq, TRUE) did not mark.
void shutdownSystem();

}  // namespace pm

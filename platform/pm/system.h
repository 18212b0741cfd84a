// What the window manager offers beside the program's API for the system around the program:
// the system's shutdown, and whether the program's threads have anything left to do. Tests use
// them to end a program the way a shutdown would and to wait until a thread blocks or the whole
// program is done with what it was given, instead of for a while.
#pragma once

#include <chrono>

#include "platform/pmwin.h"

namespace pm {

// Shuts the system down as far as the window manager goes: posts WM_QUIT to every message queue
// that WinCancelShutdown(hmq, TRUE) did not mark.
void shutdownSystem();

// Waits until the thread of `hmq` is blocked in WinGetMsg because nothing is there for it. False
// if the time ran out first (or there is no such queue).
bool waitUntilBlocked(HMQ hmq, std::chrono::milliseconds timeout);

// Waits until no message queue has work: nothing posted or sent to it, no key or click for its
// windows, and its thread neither handles a message WinGetMsg gave it nor answers a sent one.
// A thread that has a queue but waits elsewhere (for its service) counts as quiet. False if the
// time ran out first.
bool waitUntilQuiet(std::chrono::milliseconds timeout);

}  // namespace pm

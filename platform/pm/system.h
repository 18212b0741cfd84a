// What the window manager offers beside the program's API for the system around the program:
// the system's shutdown, whether the program's threads have anything left to do, and the clock of
// double clicks. Tests use them to end a program the way a shutdown would and to wait until a
// thread blocks or the whole program is done with what it was given, instead of for a while.
#pragma once

#include <chrono>

#include "platform/pmwin.h"

namespace pm {

// Two clicks on a frame's title at most this far apart are a double click.
inline constexpr std::chrono::milliseconds kDoubleClickInterval{400};
// Where the window manager reads the time of a click; nullptr (the start) is the steady clock.
// Tests give a clock of their own, so that whether two clicks are a double click never depends
// on how fast the test runs.
using ClickClock = std::chrono::steady_clock::time_point (*)();
void setClickClock(ClickClock clock);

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

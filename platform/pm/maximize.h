// Maximised frames: a top-level frame that fills the desktop's work area (every row below the
// status line, while one is shown) and keeps the place it had, to go back to it. The window
// manager keeps a maximised frame filling the area when the terminal's size or the status line
// changes; a frame placed explicitly (WinSetWindowPos with a size or a position) is no longer
// maximised. Positions are pixels (origin bottom-left, y up). Called with the desktop lock held.
#pragma once

#include "platform/pm/window.h"

namespace pm {

class Desktop;

// The area a maximised frame fills.
Place workArea(Desktop& d);

// Sets a window's rectangle; a frame's client takes the frame's size.
void setPlace(Desktop& d, Window& w, const Place& place);

// Makes `frame` fill the work area, keeping where it was unless it is maximised already.
void maximize(Desktop& d, Window& frame);
// Puts a maximised `frame` back where it was, moved and shrunk as little as needed to lie within
// the work area as it is now. Nothing for a frame that is not maximised.
void restore(Desktop& d, Window& frame);
// Makes every maximised frame fill the work area as it is now.
void fitMaximized(Desktop& d);

// `place` moved and shrunk as little as needed to lie within `area`.
Place clampInto(const Place& place, const Place& area);

}  // namespace pm

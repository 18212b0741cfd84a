// Drawing the desktop into a cell grid: frames with their borders, titles and menu bars, the
// controls, open submenus and the window list. Called by Desktop::compose with the lock held.
#pragma once

#include "platform/pm/display.h"

namespace pm {

class Desktop;

void drawDesktop(Desktop& d, CellGrid& grid);

}  // namespace pm

// Accelerator tables: which command a keystroke stands for. Used by WinGetMsg with the active
// frame's table.
#pragma once

#include <optional>

#include "platform/pm/display.h"
#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace pm {

// The command of the first entry that matches: the same character (AF_CHAR) or virtual key
// (AF_VIRTUALKEY), and exactly the same Shift, Ctrl and Alt.
std::optional<USHORT> translateAccel(const ACCELTABLE& table, const KeyEvent& key);

}  // namespace pm

// The key that ends a personal session: F9 while a system-modal window (the logon dialog) is up,
// in a session that a person started from a shell. It is the one key that passes a system-modal
// window, so a person at the logon dialog is never left with closing the terminal as the only way
// out; a console login has no such key. The desktop asks its display to end the process
// (Display::endSession), which does so as SIGTERM does. The status line names the key while it
// applies.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/pmwin.h"

namespace pm {

inline constexpr std::uint16_t kSessionEndKey = VK_F1 + 8;  // F9

// The hint beside the status line's other keys, code page 437.
inline constexpr std::string_view kSessionEndHint = "F9 Sitzung beenden";

// Turns the key on (a personal session) or off (the default). Any thread, also before the desktop
// exists; the status line follows at the next redraw.
void setSessionEndKey(bool on) noexcept;
bool sessionEndKey() noexcept;

}  // namespace pm

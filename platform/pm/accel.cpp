// Accelerator matching. Modifiers must agree exactly, so Ctrl+a and Ctrl+Shift+a are distinct
// entries, as the tables of the platform list them.
#include "platform/pm/accel.h"

namespace pm {

std::optional<USHORT> translateAccel(const ACCELTABLE& table, const KeyEvent& key) {
  if (key.flags & KC_KEYUP) return std::nullopt;
  constexpr USHORT kModifiers = KC_SHIFT | KC_CTRL | KC_ALT;
  static_assert(KC_SHIFT == AF_SHIFT && KC_CTRL == AF_CONTROL && KC_ALT == AF_ALT);
  for (ULONG i = 0; i < table.cAccel && table.pAccel; ++i) {
    const ACCEL& a = table.pAccel[i];
    if ((a.fs & kModifiers) != (key.flags & kModifiers)) continue;
    const bool charMatch = (a.fs & AF_CHAR) && (key.flags & KC_CHAR) && a.key == key.ch;
    const bool vkMatch = (a.fs & AF_VIRTUALKEY) && (key.flags & KC_VIRTUALKEY) && a.key == key.vk;
    if (charMatch || vkMatch) return a.cmd;
  }
  return std::nullopt;
}

}  // namespace pm

// The texts of menu items and buttons: `~` marks the mnemonic, a tab starts the shortcut shown on
// the right. Letters of mnemonics compare without case. Used by drawing, menus and dialogs.
#pragma once

#include <string>
#include <string_view>

namespace pm {

// A menu text without its `~`; the mnemonic's index in the result, or -1. `shortcut` receives
// what follows a tab.
struct MenuText {
  std::string label;
  int mnemonic = -1;
  std::string shortcut;
};
MenuText parseMenuText(std::string_view text);

// Letters compare without case, umlauts included (code page 437).
unsigned char foldCase(unsigned char ch);

}  // namespace pm

// Menu text parsing and the case folding of mnemonics (code page 437).
#include "platform/pm/menu_text.h"

namespace pm {

unsigned char foldCase(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return static_cast<unsigned char>(ch - 'A' + 'a');
  switch (ch) {
    case 0x8E:
      return 0x84;  // Ä
    case 0x99:
      return 0x94;  // Ö
    case 0x9A:
      return 0x81;  // Ü
    case 0x90:
      return 0x82;  // É
    case 0x8F:
      return 0x86;  // Å
    case 0x80:
      return 0x87;  // Ç
    case 0xA5:
      return 0xA4;  // Ñ
    default:
      return ch;
  }
}

MenuText parseMenuText(std::string_view text) {
  MenuText out;
  const auto tab = text.find('\t');
  if (tab != std::string_view::npos) {
    out.shortcut = std::string(text.substr(tab + 1));
    text = text.substr(0, tab);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '~' && i + 1 < text.size() && out.mnemonic < 0) {
      out.mnemonic = static_cast<int>(out.label.size());
      continue;
    }
    out.label += text[i];
  }
  return out;
}

}  // namespace pm

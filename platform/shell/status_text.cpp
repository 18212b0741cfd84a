// The desktop shell's texts. They are written here in UTF-8 and converted once, so the source
// reads as the screen does. Used by desktop_shell.cpp and command_windows.cpp.
#include "platform/shell/status_text.h"

#include "platform/cp437/cp437.h"

namespace shell {

namespace {

// A fixed text of this file in code page 437; every one of them has a form there.
std::string fixed(std::string_view utf8) { return cp437::fromUtf8(utf8).value_or(std::string()); }

}  // namespace

std::string codePageName(std::string_view user) {
  std::string out;
  while (!user.empty()) {
    const cp437::Decoded d = cp437::decodeUtf8(user);
    const std::size_t length = d.length == 0 ? user.size() : d.length;  // cut at the end
    const bool control = d.ch < 0x20 || (d.ch >= 0x7F && d.ch < 0xA0);
    const auto byte = d.length == 0 || control ? std::nullopt : cp437::fromUnicode(d.ch);
    out.push_back(byte ? static_cast<char>(*byte) : '?');
    user.remove_prefix(length);
  }
  return out;
}

std::string statusText(Status status, std::uint32_t secondsLeft, std::string_view user) {
  switch (status) {
    case Status::None:
      return {};
    case Status::LoggedOff:
      return fixed("Anmeldung erforderlich");
    case Status::Checking:
      return fixed("Anmeldung wird geprüft ...");
    case Status::Refused:
      return refusedText(secondsLeft, {});
    case Status::SessionFailed:
      return fixed("Sitzung konnte nicht starten");
    case Status::LoggedOn:
      return "Angemeldet: " + codePageName(user);
    case Status::WindowFailed:
      return fixed("Befehlszeile beendet: Fehler");
  }
  return {};
}

std::string refusedText(std::uint32_t secondsLeft, std::string_view reason) {
  std::string text = fixed("Anmeldung abgelehnt");
  if (!reason.empty()) text += ": " + codePageName(reason);
  return text + fixed(" - nächster Versuch in ") + std::to_string(secondsLeft) + " s";
}

std::string windowListHint() { return "Strg+Esc/F12 Fensterliste"; }

std::string commandWindowTitle(std::string_view user, int number) {
  const std::string numbered = number > 1 ? " " + std::to_string(number) : std::string();
  return "Befehlszeile" + numbered + " - " + codePageName(user);
}

std::string newWindowEntry() { return "Neue Befehlszeile"; }

// Short enough that the logged-on state and the key hint still fit 80 columns beside it.
std::string windowRefusedText(std::uint32_t mostWindows) {
  if (mostWindows == 0) return fixed("Neue Befehlszeile nicht möglich");
  return fixed("höchstens ") + std::to_string(mostWindows) + " Befehlszeilen";
}

}  // namespace shell

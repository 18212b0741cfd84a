// A stand-in for velkora in session_relay_bench: puts its terminal in raw mode, says READY, then
// echoes every byte typed; a Ctrl+A instead writes the file `text` beside it, whole. Where
// velkora-session hands it a terminal link (VELKORA_TERMINAL_FD), as it does velkora, the bytes
// go over the link.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/write_all.h"

using testsupport::writeAll;

int main(int, char** argv) {
  const std::string self = argv[0];
  std::ifstream in(self.substr(0, self.rfind('/') + 1) + "text", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  termios modes{};
  tcgetattr(STDIN_FILENO, &modes);
  cfmakeraw(&modes);
  tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  const char* link = std::getenv("VELKORA_TERMINAL_FD");
  const int from = link != nullptr ? std::atoi(link) : STDIN_FILENO;
  const int out = link != nullptr ? from : STDOUT_FILENO;
  if (!writeAll(out, "READY")) return 1;
  char buffer[256];
  for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;) {
    const std::string got(buffer, static_cast<std::size_t>(n));
    if (!writeAll(out, got == "\x01" ? text : got)) return 1;
  }
  return 0;
}

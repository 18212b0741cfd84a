// A stand-in for velkora in session_relay_bench: puts its terminal in raw mode, says READY, then
// echoes every byte typed; a Ctrl+A instead writes the file `text` beside it, whole.
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

bool writeAll(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int, char** argv) {
  const std::string self = argv[0];
  std::ifstream in(self.substr(0, self.rfind('/') + 1) + "text", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  termios modes{};
  tcgetattr(STDIN_FILENO, &modes);
  cfmakeraw(&modes);
  tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  if (!writeAll("READY")) return 1;
  char buffer[256];
  for (ssize_t n; (n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    const std::string got(buffer, static_cast<std::size_t>(n));
    if (!writeAll(got == "\x01" ? text : got)) return 1;
  }
  return 0;
}

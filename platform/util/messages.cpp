// Binding the message domain. Only the message and character-type categories follow the
// environment: numbers and times in logs and on the wire keep the C locale's form.
#include "platform/util/messages.h"

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace util {
namespace {

constexpr const char* kDomain = "velkora";

// The handed-over folder, reached through its descriptor, which stays open for the process's
// life (gettext opens the catalogue when it first needs it) but goes to none of its children.
std::string handedOverFolder() {
  const char* value = std::getenv(kLocaleFdVariable);
  if (value == nullptr) return {};
  const std::string text = value;
  unsetenv(kLocaleFdVariable);
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return {};
  const int fd = std::atoi(text.c_str());
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return "/proc/self/fd/" + text;
}

bool isPlainC(const char* locale) {
  return locale == nullptr || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0;
}

}  // namespace

std::string catalogueFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path().parent_path() / "share" / "locale";
    if (std::filesystem::is_directory(beside, ec)) return beside.string();
  }
  return VELKORA_LOCALEDIR;
}

void initMessages() {
  const char* chosen = std::setlocale(LC_MESSAGES, "");
  const std::string messages = chosen != nullptr ? chosen : "C";
  const char* ctype = std::setlocale(LC_CTYPE, "");
  if (ctype == nullptr) ctype = std::setlocale(LC_CTYPE, nullptr);
  // Someone who chose only the messages' language (LC_MESSAGES=de_DE.UTF-8) left the character
  // type at C, which is ASCII: the German texts would lose their umlauts to '?'. Their character
  // set then comes from the messages' locale.
  if (isPlainC(ctype) && !isPlainC(messages.c_str())) std::setlocale(LC_CTYPE, messages.c_str());
  const std::string handedOver = handedOverFolder();
  bindtextdomain(kDomain, handedOver.empty() ? catalogueFolder().c_str() : handedOver.c_str());
  textdomain(kDomain);
}

const char* tr(const char* english) { return dgettext(kDomain, english); }

std::string format(const char* text, ...) {
  va_list args;
  va_start(args, text);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, text, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, text, again);
  }
  va_end(again);
  return out;
}

}  // namespace util

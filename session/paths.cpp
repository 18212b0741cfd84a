// Runtime folder and program search of the session command; see paths.h.
#include "session/paths.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/util/private_folder.h"

namespace session {
namespace {

// Chooses the runtime folder from the environment and resolves program names to paths, trying the
// running executable's own directory before the PATH entries in order. Both lookups return nothing
// on failure, but only the folder one gives a reason.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Folders can pass X_OK too, hence the S_ISREG test; stat follows symbolic links, so a link to a
  // program counts.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> makeRuntimeFolder(std::string& error) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value counts as unset.
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::string(runtime) + "/velkora";
  } else {
    folder = "/tmp/velkora-" + std::to_string(getuid());
  }
  if (!util::openPrivateFolder(folder, util::FolderMode::Tighten, error)) return std::nullopt;
  return folder;
}

std::optional<std::string> findProgram(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (self.parent_path() / name).string();
    if (isExecutableFile(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // For "/a::/b" the passes see /a, an empty entry and /b; then rest is empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace session

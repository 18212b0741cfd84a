// A private temporary folder for one test: made by mkdtemp (mode 0700) under $TMPDIR or /tmp and
// removed with everything in it when its owner goes, also after a failed assertion. Used by the
// tests of every area that write files or bind sockets.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // `prefix` names the folder after the test that made it, to tell leftovers apart.
  explicit TempDir(std::string_view prefix = "velkora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when no folder could be made; path() is then empty.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace testsupport

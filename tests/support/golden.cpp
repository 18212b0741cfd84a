// Reads, compares and rewrites golden screens; see golden.h.
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testsupport {
namespace {

// Turns a screen name into its file path, which expectGolden either overwrites or compares
// against, depending on the environment variable.
std::string goldenPath(const std::string& name) {
  return std::string(VELKORA_GOLDEN_DIR) + "/" + name + ".txt";
}

}  // namespace

std::string goldenScreen(const std::string& name) {
  std::ifstream in(goldenPath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expectGolden(const std::string& name, std::string screen) {
  // Rows arrive without a final newline, so "A\nB" becomes "A\nB\n", the form the file holds.
  screen += '\n';
  const std::string path = goldenPath(name);
  if (const char* update = std::getenv("VELKORA_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << screen;
    return;
  }
  // goldenScreen returns an empty string for a missing file, so absence is reported here first.
  ASSERT_TRUE(std::ifstream(path).good()) << "missing golden screen " << path;
  EXPECT_EQ(screen, goldenScreen(name)) << "screen differs from " << path;
}

}  // namespace testsupport

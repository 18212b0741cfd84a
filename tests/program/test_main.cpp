// Test entry for the program's tests. The program's threads never end (the daemon has no way out
// of its loop, main none out of its message loop), and its windows and globals stay with them: a
// second test in the same process would meet the first one's program (hwndMainFrame already set
// before its own main has made its window, the old control window on the desktop, the old daemon
// beeping into the new test's tones). So every test runs in a process of its own: ctest starts one
// for each, and this entry, given more than one test, starts itself once for each. A test process
// leaves with _exit instead of running static destructors under the program threads' feet; the
// leak check that exit would run is run here first.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/processes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace {

// Set in every process this entry starts, which then runs its tests itself.
constexpr const char* kStartedForItsTests = "VELKORA_PROGRAM_TEST_ALONE";

// A filter without patterns or lists names one test at most, as the filter ctest passes does.
bool namesOneTest(const std::string& filter) {
  return filter.find_first_of("*?:") == std::string::npos && !filter.starts_with('-');
}

// The full names of the tests the command line selects, in the order they run.
std::vector<std::string> selectedTests(std::vector<std::string> argv) {
  argv.push_back("--gtest_list_tests");
  std::vector<std::string> names;
  std::istringstream lines(testsupport::run(argv).out);
  std::string suite;
  // "Suite." on a line of its own, then "  Test" lines, each maybe with a "  # GetParam() = ..."
  for (std::string line; std::getline(lines, line);) {
    std::string first;
    if (!(std::istringstream(line) >> first)) continue;
    if (line.front() == ' ') {
      names.push_back(suite + first);
    } else {
      suite = first;
    }
  }
  return names;
}

// Runs argv with our standard descriptors; true if it passed.
bool runPassed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs every selected test in a process of its own, `repeat` times; the exit code of the whole.
int runEachAlone(const std::vector<std::string>& args, int repeat) {
  setenv(kStartedForItsTests, "1", 1);
  const std::vector<std::string> tests = selectedTests(args);
  std::vector<std::string> failed;
  for (int round = 0; round < repeat; ++round) {
    for (const std::string& test : tests) {
      std::vector<std::string> argv = args;
      argv.push_back("--gtest_filter=" + test);
      argv.push_back("--gtest_repeat=1");
      if (!runPassed(argv)) failed.push_back(test);
    }
  }
  std::printf("[==========] %zu tests, each in a process of its own, %d round(s)\n", tests.size(),
              repeat);
  for (const std::string& test : failed) std::printf("[  FAILED  ] %s\n", test.c_str());
  if (failed.empty()) std::printf("[  PASSED  ] all\n");
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  testing::InitGoogleTest(&argc, argv);
  int rc = 0;
  if (std::getenv(kStartedForItsTests) == nullptr && !GTEST_FLAG_GET(list_tests) &&
      (!namesOneTest(GTEST_FLAG_GET(filter)) || GTEST_FLAG_GET(repeat) > 1)) {
    rc = runEachAlone(args, std::max(1, static_cast<int>(GTEST_FLAG_GET(repeat))));
  } else {
    rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) rc = 1;
#endif
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}

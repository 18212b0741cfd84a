// Test entry for the program's tests. The program's threads never end (the daemon has no way out
// of its loop), so a test process leaves with _exit instead of running static destructors under
// their feet; the leak check that exit would run is run here first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) rc = 1;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}

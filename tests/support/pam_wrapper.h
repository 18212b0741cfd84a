// The environment that sends a program's PAM calls to pam_wrapper (package libpam-wrapper), with
// the services in a folder of the test instead of the system's. Used by the tests of the service
// and of its logon worker.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> pamWrapperEnvironment(const std::string& serviceDir) {
  return {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + serviceDir,
          // For sanitizer builds: their runtime would insist on coming first, and cannot load
          // libraries deep-bound.
          "ASAN_OPTIONS=verify_asan_link_order=0", "UID_WRAPPER_DISABLE_DEEPBIND=1"};
}

}  // namespace testsupport

// Whether the SES service answers where the client would call it. Asked once by the platform's
// start-up, before the program runs: a program that cannot reach its security service is
// refused the way a loader refuses a program whose system library is missing.
#pragma once

#include <string>

namespace ses::client {

struct ProbeResult {
  bool answers = false;
  std::string path;  // the socket tried
  int error = 0;     // errno of the failed connect; 0 when the path does not fit a socket address
};

// Connects to the service's socket and closes again at once. A service whose backlog is full
// still counts as there: that connect does not block.
ProbeResult probeService();

}  // namespace ses::client

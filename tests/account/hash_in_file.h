// What an account file holds for one name, read the way the service reads it. Shared by the
// account tool's tests.
#pragma once

#include <string>

#include "auth/account_file.h"
#include "tests/sesd/sesd_harness.h"

namespace sesd_test {

// The name's hash; empty when the name is not there, a reason when the file does not parse.
inline std::string hashOf(const std::string& file, const std::string& name) {
  std::string error;
  const auto accounts = auth::parseAccounts(readFile(file), error);
  if (!accounts) return "unparsable: " + error;
  for (const auto& a : *accounts) {
    if (a.name == name) return a.hash;
  }
  return {};
}

}  // namespace sesd_test

// libFuzzer target for the account file parser, which the service runs on the file at every
// logon: it must refuse or accept any bytes without fault, and what it accepts must write back to
// text that parses to the same accounts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/account_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto accounts = auth::parseAccounts(text, error);
  if (!accounts) return 0;
  const auto again = auth::parseAccounts(auth::formatAccounts(*accounts), error);
  if (!again || again->size() != accounts->size()) std::abort();
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    if ((*again)[i].name != (*accounts)[i].name || (*again)[i].hash != (*accounts)[i].hash)
      std::abort();
  }
  return 0;
}

// The Linux-PAM authority: checks a user name and password with a named PAM service (its
// `auth` and `account` stacks). Called in the service's logon worker, never in the service itself.
#pragma once

#include <string>

#include "auth/authority.h"

namespace auth {

class PamAuthority final : public Authority {
 public:
  explicit PamAuthority(std::string service) : service_(std::move(service)) {}
  Outcome check(std::string_view user, std::string_view password, std::string& why) override;
  unsigned source() const override { return kSourcePam; }

 private:
  std::string service_;
};

}  // namespace auth

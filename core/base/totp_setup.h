// An authenticator-app set-up handed to the host: the provisioning URI and the base32 secret,
// both wiped when the object goes.
#pragma once

#include <string>
#include <string_view>

#include "lib/secret/secret.h"

namespace orvane::step_up {

class TotpSetup {
 public:
  TotpSetup(std::string_view uri, std::string_view secret) : uri_(uri), secret_(secret) {}

  secret::String uri() const { return uri_; }
  secret::String secret() const { return secret_; }
  std::string debug_text() const { return "TotpSetup([redacted])"; }

 private:
  secret::String uri_;
  secret::String secret_;
};

}  // namespace orvane::step_up

// The typed platform side of the core API: free functions and the objects built so far. Only
// the flat C functions of the core are called from here.
#pragma once

#include <optional>
#include <string>

#include "lib/secret/secret.h"
#include "platform/core_api/api_types.h"
#include "platform/core_api/callback_interfaces.h"
#include "platform/core_api/core_async.h"
#include "platform/core_api/core_call.h"
#include "platform/core_api/core_object.h"
#include "platform/core_api/orvane_error.h"

namespace orvane::core_api {

// The core library's version.
std::string version();
// Sends a record through the boundary and back; a difference shows mismatched codecs.
TunnelConfig bindingSmoke(const TunnelConfig& config);
// The host name the core reports; absent or blank clears it.
void setPersistentHostname(const std::optional<std::string>& name);

struct TotpSetupFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};

// An authenticator-app set-up: its provisioning URI and base32 secret.
class TotpSetup : public CoreHandle<TotpSetupFlat> {
 public:
  using UnsafeFromHandle = core_api::UnsafeFromHandle;
  using CoreHandle::CoreHandle;
  virtual ~TotpSetup() = default;

  virtual secret::String uri() const;
  virtual secret::String secret() const;
  std::string debugDescription() const { return "TotpSetup([redacted])"; }
};

}  // namespace orvane::core_api

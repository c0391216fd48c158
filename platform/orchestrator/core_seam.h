// The orchestrator's view of the core: one small interface per core object, each with only the
// operations the orchestrator calls. The real forwarding sits over platform/core_api; tests use
// the scripted core. Every failure is a provider Error (a core failure is a CoreError carrying the
// case name and message).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/provider/core/errors.h"

namespace orvane::provider {

template <typename T>
using CoreResult = tl::expected<T, Error>;

enum class CoreSessionState { idle, connecting, connected, disconnecting, needsLogin };

// What a running datapath session reports back. Called on the core's own threads; an
// implementation never waits for the orchestrator's executor.
class CoreSessionPlatform {
 public:
  virtual ~CoreSessionPlatform() = default;
  virtual void onStateChange(CoreSessionState state) = 0;
};

class CorePreferences {
 public:
  virtual ~CorePreferences() = default;
  virtual CoreResult<std::string> getManagementUrl() = 0;
  virtual CoreResult<void> setManagementUrl(const std::string& url) = 0;
  virtual CoreResult<void> commit() = 0;
};

class CoreProfile {
 public:
  virtual ~CoreProfile() = default;
  virtual CoreResult<void> ensureDeviceIdentity() = 0;
  virtual CoreResult<std::shared_ptr<CorePreferences>> preferences() = 0;
};

// The live client of one datapath session.
class CoreClient {
 public:
  virtual ~CoreClient() = default;
  virtual CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool enabled) = 0;
  virtual CoreResult<void> setLogLevel(const std::string& level) = 0;
  // Suspends for the whole run. Cancelling the awaiting task cancels the run in the core and
  // fails with Cancelled.
  virtual boost::asio::awaitable<CoreResult<void>> runWithoutLogin() = 0;
};

// A sign-in client, used here for the setup-key login only.
class CoreAuthClient {
 public:
  virtual ~CoreAuthClient() = default;
  // The setup key is a secret: implementations never log it.
  virtual boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string setupKey, std::string deviceName) = 0;
};

struct CoreTenant {
  std::string accountId;
};

class CoreTenantStore {
 public:
  virtual ~CoreTenantStore() = default;
  virtual CoreResult<std::optional<CoreTenant>> currentTenant() = 0;
};

// The core's constructors.
class CoreFactory {
 public:
  virtual ~CoreFactory() = default;
  virtual CoreResult<std::shared_ptr<CoreProfile>> openProfile(const std::filesystem::path& configPath) = 0;
  virtual CoreResult<std::shared_ptr<CoreClient>> clientFromProfile(std::shared_ptr<CoreProfile> profile,
                                                                    const std::string& udpBind,
                                                                    const std::filesystem::path& stateBase,
                                                                    const std::vector<std::string>& dnsServers,
                                                                    std::shared_ptr<CoreSessionPlatform> platform) = 0;
  virtual CoreResult<std::shared_ptr<CoreAuthClient>> authClientFromProfile(
      std::shared_ptr<CoreProfile> profile, const std::vector<std::string>& dnsServers) = 0;
  virtual CoreResult<std::shared_ptr<CoreTenantStore>> openTenantStore(const std::filesystem::path& tenantBase,
                                                                       const std::filesystem::path& stateBase) = 0;
  virtual CoreResult<void> setPersistentHostname(const std::string& name) = 0;
};

}  // namespace orvane::provider

// The orchestrator's view of the core: one small interface per core object, each with only the
// operations the orchestrator calls. The real forwarding sits over platform/core_api; tests use
// the scripted core. The records they carry are the core API's generated ones (`api::`); only the
// step-up records that hold secrets keep a form of their own (core_step_up.h). Every failure is a
// provider Error (a core failure is a CoreError carrying the case name and message).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "contract/selection_migration.h"
#include "lib/secret/secret.h"
#include "platform/provider/core/api_records.h"
#include "platform/provider/core/core_step_up.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/selection_records.h"
#include "platform/provider/core/sso_restore.h"
#include "platform/provider/reply.h"

namespace orvane::provider {

template <typename T>
using CoreResult = tl::expected<T, Error>;

// What a core object reports back. Called on the core's own threads; an implementation never
// waits for the orchestrator's executor.
class CoreSessionPlatform {
 public:
  virtual ~CoreSessionPlatform() = default;
  virtual bool protectSocket(std::int32_t fd) = 0;
  // The descriptor the core adopts as the virtual interface.
  virtual CoreResult<std::int32_t> configureTunnel(const api::TunnelConfig& config) = 0;
  virtual void onStateChange(api::SessionState state) = 0;
  virtual void onPeersUpdate(std::vector<api::PeerInfo> peers) = 0;
  virtual void onNetworksUpdate(std::vector<NetworkInfo> networks) = 0;
};

// The sign-in client's calls into the provider while a browser sign-in runs.
class CoreAuthCallbacks {
 public:
  virtual ~CoreAuthCallbacks() = default;
  virtual void openUrl(const std::string& url) = 0;
};

enum class CorePreference {
  blockInbound,
  disableDns,
  disableClientRoutes,
  disableServerRoutes,
  disableFirewall,
  serverSshAllowed,
  rosenpassEnabled,
  rosenpassPermissive,
  lazyConnectionEnabled,
};

class CorePreferences {
 public:
  virtual ~CorePreferences() = default;
  virtual CoreResult<std::string> getManagementUrl() = 0;
  virtual CoreResult<void> setManagementUrl(const std::string& url) = 0;
  virtual CoreResult<std::string> getAdminUrl() = 0;
  virtual CoreResult<bool> hasPreSharedKey() = 0;
  // The nine boolean settings, each with its own getter and setter in the core.
  virtual CoreResult<bool> get(CorePreference which) = 0;
  virtual CoreResult<void> set(CorePreference which, bool value) = 0;
  virtual CoreResult<void> commit() = 0;
};

class CoreProfile {
 public:
  virtual ~CoreProfile() = default;
  virtual CoreResult<void> ensureDeviceIdentity() = 0;
  virtual CoreResult<std::shared_ptr<CorePreferences>> preferences() = 0;
  virtual CoreResult<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration(
      const std::filesystem::path& stateBase) = 0;
  virtual CoreResult<void> resolveSelectionMigration(const std::filesystem::path& stateBase,
                                                     const std::string& inspectionId,
                                                     const contract::SelectionMigrationChoiceDTO& choice) = 0;
};

// The live client of one datapath session; the selection gate reaches its network selection
// through the ProviderSelectionClient operations.
class CoreClient : public ProviderSelectionClient {
 public:
  virtual CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool enabled) = 0;
  virtual CoreResult<void> setLogLevel(const std::string& level) = 0;
  // Suspends for the whole run. Cancelling the awaiting task cancels the run in the core and
  // fails with Cancelled.
  virtual boost::asio::awaitable<CoreResult<void>> runWithoutLogin() = 0;
  // Closes the client's run admission for good and asks its session to shut down.
  virtual CoreResult<void> retire() = 0;
  virtual CoreResult<void> onUpdatedHostDns(const std::vector<std::string>& servers) = 0;
  virtual CoreResult<api::Diagnostics> getDiagnostics() = 0;
};

class CoreTenantStore {
 public:
  virtual ~CoreTenantStore() = default;
  virtual CoreResult<std::optional<api::TenantInfo>> currentTenant() = 0;
  virtual CoreResult<std::vector<api::TenantInfo>> listEnrolledTenants() = 0;
  // Durably points the active tenant at an enrolled account and opens its profile.
  virtual CoreResult<std::shared_ptr<CoreProfile>> switchTenant(const std::string& accountId) = 0;
};

// A sign-in client: the setup-key login, browser sign-in and the tenant listing.
class CoreAuthClient {
 public:
  virtual ~CoreAuthClient() = default;
  // The setup key is a secret: implementations never log it.
  virtual boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string setupKey, std::string deviceName) = 0;
  // Runs the browser sign-in; the callbacks' openUrl receives the authorization URL. Gives the
  // signed-in email. Cancelling the awaiting task cancels it in the core (Cancelled).
  virtual boost::asio::awaitable<CoreResult<std::string>> authenticateSso() = 0;
  virtual CoreResult<void> clearSsoSession() = 0;
  virtual std::optional<std::uint32_t> ssoSessionRemainingSeconds() = 0;
  virtual CoreResult<void> onUpdatedHostDns(const std::vector<std::string>& servers) = 0;
  virtual boost::asio::awaitable<CoreResult<api::TenantChoices>> listMyTenants(
      std::shared_ptr<CoreTenantStore> store) = 0;
  virtual boost::asio::awaitable<CoreResult<std::shared_ptr<CoreProfile>>> selectTenant(
      std::shared_ptr<CoreTenantStore> store, std::uint64_t selectionId, std::string accountId) = 0;
  virtual boost::asio::awaitable<CoreResult<std::shared_ptr<CoreProfile>>> reactivateTenant(
      std::shared_ptr<CoreTenantStore> store, std::uint64_t selectionId, std::string accountId) = 0;

  // The resume material of the live session, bound to `profile`; none when it cannot be resumed.
  virtual CoreResult<std::optional<secret::Bytes>> exportSsoResumeCredential(std::shared_ptr<CoreProfile> profile) = 0;
  // One refresh grant from the stored credential, held until committed or aborted.
  virtual boost::asio::awaitable<CoreResult<std::shared_ptr<SsoPreparedRestore>>> prepareSsoRestore(
      secret::Bytes credential) = 0;

  // The sign-in held for a second factor. The hold's view, cancel and release never fail.
  virtual std::optional<api::PendingSecondFactor> pendingSecondFactor() = 0;
  virtual void cancelSecondFactor() = 0;
  virtual api::SecondFactorReleaseOutcome releaseSecondFactor() = 0;
  virtual boost::asio::awaitable<CoreResult<api::SecondFactorOutcome>> proveSecondFactor(SecondFactorMethod method,
                                                                                       secret::String code) = 0;
  virtual boost::asio::awaitable<CoreResult<api::SecondFactorCodeOutcome>> sendSecondFactorCode() = 0;
  virtual boost::asio::awaitable<CoreResult<api::SecondFactorListOutcome>> listSecondFactors() = 0;
  virtual boost::asio::awaitable<CoreResult<CoreSecondFactorEnrolmentOutcome>> startSecondFactorEnrolment(
      SecondFactorMethod method) = 0;
  virtual boost::asio::awaitable<CoreResult<api::SecondFactorConfirmOutcome>> confirmSecondFactorEnrolment(
      CoreSecondFactorConfirmation confirmation) = 0;
  virtual boost::asio::awaitable<CoreResult<api::VerificationEmailOutcome>> sendVerificationEmail() = 0;
  virtual boost::asio::awaitable<CoreResult<api::SecurityKeyChallengeOutcome>> challengeSecurityKey() = 0;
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
      std::shared_ptr<CoreProfile> profile, const std::vector<std::string>& dnsServers,
      std::shared_ptr<CoreSessionPlatform> platform, std::shared_ptr<CoreAuthCallbacks> callbacks) = 0;
  virtual CoreResult<std::shared_ptr<CoreTenantStore>> openTenantStore(const std::filesystem::path& tenantBase,
                                                                       const std::filesystem::path& stateBase) = 0;
  virtual CoreResult<void> setPersistentHostname(const std::string& name) = 0;
};

}  // namespace orvane::provider

// The provider's orchestrator while no core session can be built in this process: it answers
// every request honestly from its own state (no session, no tenant, no sign-in owner), keeps the
// selection gate, enters sign-in mode on request and completes every stop. The session
// orchestrator replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/provider/core_adapter.h"
#include "platform/provider/lifecycle.h"

namespace orvane::provider {

class IdleCoreAdapter : public CoreAdapterApi, public ProviderLifecycle {
 public:
  struct Options {
    std::string socketAddress;
    std::string appVersion;
    std::string providerBuild;
    // Where the fence is read for the admission state.
    std::function<std::optional<std::string>()> fenceBytes;
    GatewayQualification qualification{true, false};
  };
  explicit IdleCoreAdapter(Options options);

  Op<contract::TunnelState> status() override;
  Op<contract::PeerSnapshot> peerSnapshot() override;
  Op<contract::PeerSessionSnapshot> peerSessionSnapshot() override;
  Op<NetworksPublication> networksOverview() override;
  Fallible<contract::PreferencesSnapshotDTO> getPreferences() override;
  Fallible<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO prefs) override;
  Fallible<std::monostate> setLogLevel(std::string level) override;
  Op<std::optional<std::string>> logLevel() override;
  Op<DesktopDiagnostics> diagnostics() override;
  Fallible<TenantChoices> listMyTenants() override;
  Fallible<std::optional<contract::TenantInfoDTO>> currentTenant() override;
  Fallible<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() override;
  Fallible<std::monostate> resolveSelectionMigration(std::string inspectionId,
                                                     contract::SelectionMigrationChoiceDTO choice) override;
  Op<bool> beginSsoAuth(std::string attemptId, std::string intent) override;
  Op<std::optional<SsoAttemptState>> getSsoStatus(std::string attemptId) override;
  Op<std::monostate> cancelSso(std::string attemptId) override;
  Op<std::optional<std::uint64_t>> ssoSessionRemainingSeconds() override;
  Fallible<std::monostate> selectTenant(std::string selectionId, std::string accountId) override;
  Fallible<std::monostate> reactivateTenant(std::string selectionId, std::string accountId) override;
  Fallible<std::monostate> switchTenant(std::string accountId) override;
  Op<SsoRestoreOutcomeCode> recoverSsoSession(SsoDemandCode demand) override;
  Op<SsoRestoreOutcomeCode> ensureInteractiveOwner() override;
  Op<SecondFactorStepUpStatus> secondFactorStepUpStatus() override;
  Op<SecondFactorStart> beginSecondFactorAttempt(std::string stepUpId, std::string attemptId,
                                                 SecondFactorWork work) override;
  Op<std::monostate> cancelSecondFactor(std::string stepUpId) override;
  Op<SecondFactorRelease> releaseSecondFactor(std::string stepUpId) override;
  Op<SelectionAccess> selectionAccess() override;
  Op<std::monostate> releaseSelectionClient(std::shared_ptr<ProviderSelectionClient> client) override;

  void beginStart(std::shared_ptr<StartCompletionGate> gate) override;
  std::optional<std::string> setPersistentHostname(const std::string& name) override;
  boost::asio::awaitable<void> start(std::string managementUrl, std::string setupKey,
                                     std::string deviceName) override;
  boost::asio::awaitable<void> reconnect(std::string deviceName) override;
  boost::asio::awaitable<void> startAuthMode(std::string managementUrl, bool reset,
                                             std::string deviceName) override;
  // Nothing is ever stored here, so nothing a start writes.
  bool deviceSetUp() override { return true; }
  boost::asio::awaitable<void> startAuthModeAsSetUp() override {
    return startAuthMode({}, false, {});
  }
  boost::asio::awaitable<bool> stopSession() override;

  // The admission state the fence gives now (no owner exists here, so generation 0).
  SsoAdmissionState currentAdmissionState() const;

 private:
  Options options_;
  std::shared_ptr<ProviderSelectionGate> gate_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex lock_;
  std::shared_ptr<StartCompletionGate> startGate_;
  bool signInMode_ = false;
};

// The installation's sign-in admission as the fence record decides it (no stored credential
// generation is read here).
SsoAdmissionState admissionStateFromFence(const std::optional<std::string>& fenceBytes,
                                          std::uint64_t ownerGeneration);

}  // namespace orvane::provider

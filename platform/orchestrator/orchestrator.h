// The session orchestrator: the object the provider talks to. It answers the provider's requests
// (CoreAdapterApi) and its start roads and stop (ProviderLifecycle) by composing the objects that
// own the session's parts, each with its own state and lock:
//   - the datapath owner (datapath_owner.h): the core client, its run, retirement and the session
//     references the core's callbacks are checked against;
//   - the sign-in owner (sign_in_owner.h): the sign-in client's slot, attempts and step-up;
//   - the underlay (underlay.h), the enrolment (enrolment.h) and the latest facts
//     (latest_state.h), which both owners call down into.
// Neither owner calls back into the orchestrator but through the listener interfaces it hands
// them (a datapath run failure, applied tunnel DNS servers, an invalidated underlay).
//
// Its operations, and every owner's, run one at a time on one strand of the "orvane-provider"
// runtime and re-check what they read after every suspension. State the core's callback threads
// and the status readers touch sits in small locks, taken in this order where they nest:
//   the datapath's configuration lock < its session references < the latest facts, the
//     selection gate, the underlay's protector references, the ledger's and a start gate's
//     locks (each taken inside the references);
//   the configuration lock < the sign-in owner's attempt lock (when applied tunnel DNS servers
//     are handed on);
//   the enrolment's policy lock and the underlay's failure record are leaves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/datapath_owner.h"
#include "platform/orchestrator/enrolment.h"
#include "platform/orchestrator/latest_state.h"
#include "platform/orchestrator/orchestrator_options.h"
#include "platform/orchestrator/sign_in_owner.h"
#include "platform/orchestrator/support.h"
#include "platform/orchestrator/underlay.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/sso_restore.h"
#include "platform/provider/core_adapter.h"
#include "platform/provider/lifecycle.h"

namespace orvane::provider {

std::string_view retirementStageName(RetirementStage stage);

class Orchestrator final : public ProviderLifecycle,
                           public CoreAdapterApi,
                           public std::enable_shared_from_this<Orchestrator>,
                           private DatapathOwner::Listener,
                           private Underlay::Listener {
 public:
  using Hooks = OrchestratorHooks;
  using Options = OrchestratorOptions;

  static std::shared_ptr<Orchestrator> make(Options options);

  // ProviderLifecycle.
  void beginStart(std::shared_ptr<StartCompletionGate> gate) override;
  std::optional<std::string> setPersistentHostname(const std::string& name) override;
  boost::asio::awaitable<void> start(std::string managementUrl, std::string setupKey,
                                     std::string deviceName) override;
  boost::asio::awaitable<void> reconnect(std::string deviceName) override;
  boost::asio::awaitable<void> startAuthMode(std::string managementUrl, bool reset,
                                             std::string deviceName) override;
  bool deviceSetUp() override;
  bool enrolledWithSetupKey() override;
  boost::asio::awaitable<void> startAuthModeAsSetUp() override;
  boost::asio::awaitable<bool> stopSession() override;

  // CoreAdapterApi.
  Op<contract::TunnelState> status() override;
  Op<contract::PeerSnapshot> peerSnapshot() override;
  Op<contract::PeerSessionSnapshot> peerSessionSnapshot() override;
  Op<NetworksPublication> networksOverview() override;
  Fallible<contract::PreferencesSnapshotDTO> getPreferences() override;
  Fallible<contract::PreferencesSnapshotDTO> commitPreferences(
      contract::AdvancedPrefsDTO prefs) override;
  Fallible<std::monostate> setLogLevel(std::string level) override;
  Op<std::optional<std::string>> logLevel() override;
  Op<DesktopDiagnostics> diagnostics() override;
  Fallible<TenantChoices> listMyTenants() override;
  Fallible<std::optional<contract::TenantInfoDTO>> currentTenant() override;
  Fallible<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() override;
  Fallible<std::monostate> resolveSelectionMigration(
      std::string inspectionId, contract::SelectionMigrationChoiceDTO choice) override;
  Op<bool> beginSsoAuth(std::string attemptId, std::string intent) override;
  Op<bool> beginClaimedSsoAuth(std::string attemptId, std::string intent,
                               std::function<bool()> claim) override;
  Op<std::optional<SsoAttemptState>> getSsoStatus(std::string attemptId) override;
  Op<std::monostate> cancelSso(std::string attemptId) override;
  Op<std::optional<std::uint64_t>> ssoSessionRemainingSeconds() override;
  Fallible<std::monostate> selectTenant(std::string selectionId, std::string accountId) override;
  Fallible<std::monostate> reactivateTenant(std::string selectionId,
                                            std::string accountId) override;
  Fallible<std::monostate> switchTenant(std::string accountId) override;
  Op<SsoRestoreOutcomeCode> recoverSsoSession(SsoDemandCode demand) override;
  Op<SsoRestoreOutcomeCode> ensureInteractiveOwner() override;
  Op<SecondFactorStepUpStatus> secondFactorStepUpStatus() override;
  Op<SecondFactorStart> beginSecondFactorAttempt(std::string stepUpId, std::string attemptId,
                                                 SecondFactorWork work) override;
  Op<std::monostate> cancelSecondFactor(std::string stepUpId) override;
  Op<SecondFactorRelease> releaseSecondFactor(std::string stepUpId) override;
  void onSignInCommitted(std::function<void(const SignInCommit&)> listener) override;
  void onSignInReported(std::function<void(const SignInReport&)> listener) override;
  Op<SelectionAccess> selectionAccess() override;
  Op<std::monostate> releaseSelectionClient(
      std::shared_ptr<ProviderSelectionClient> client) override;

  // The core's callbacks, on its own threads; the owners check the session they name.
  bool protectSocket(std::int32_t fd, const std::string& session) {
    return datapath_->protectSocket(fd, session);
  }
  bool protectAuthSocket(std::int32_t fd, std::uint64_t generation) {
    return signIn_->protectSocket(fd, generation);
  }
  CoreResult<std::int32_t> configureTunnel(const api::TunnelConfig& config,
                                           const std::optional<std::string>& session) {
    return datapath_->configureTunnel(config, session);
  }
  void onPeersUpdate(std::vector<api::PeerInfo> peers, const std::optional<std::string>& session) {
    datapath_->onPeersUpdate(std::move(peers), session);
  }
  void onNetworksUpdate(std::vector<NetworkInfo> networks,
                        const std::optional<std::string>& session) {
    datapath_->onNetworksUpdate(std::move(networks), session);
  }
  void openUrl(const std::string& url) { signIn_->openUrl(url); }
  void applyStateChange(const std::optional<std::string>& session, api::SessionState state) {
    datapath_->applyStateChange(session, state);
  }
  bool recordSessionFailure(const Error& error, const std::string& session,
                            const std::shared_ptr<StartCompletionGate>& gate) {
    return datapath_->recordSessionFailure(error, session, gate);
  }

  // Readable from any thread.
  LatestState latest() const { return latest_->read(); }
  contract::TunnelState tunnelState() const { return effectiveTunnelState(latest()); }
  std::shared_ptr<ProviderSelectionGate> selectionGate() const {
    return datapath_->selectionGate();
  }
  std::optional<std::string> selectionOwnerToken() const {
    return datapath_->selectionOwnerToken();
  }
  SessionOrgPolicy orgPolicy() const { return enrolment_->policy(); }
  boost::asio::any_io_executor executor() const { return strand_; }

  // Test views of strand-only state (call with the orchestrator idle).
  std::uint64_t authOwnerGeneration() const { return signIn_->generation(); }
  bool authOwnerStopped() const { return signIn_->stopped(); }
  std::shared_ptr<CoreAuthClient> authOwner() const { return signIn_->owner(); }
  bool terminalStopTimedOut() const { return terminalStopTimedOut_; }
  RetirementStage retirementStage() const { return datapath_->retirementStage(); }
  bool retirementRecorded() const { return datapath_->retirementRecorded(); }
  std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator() const { return restoreCoordinator_; }

  explicit Orchestrator(Options options);

 private:
  void assemble();
  // Start roads and stop (orchestrator.cpp).
  boost::asio::awaitable<void> startOnStrand(std::string managementUrl, std::string setupKey,
                                             std::string deviceName);
  boost::asio::awaitable<CoreResult<void>> setupKeyRoad(std::string managementUrl,
                                                        std::string setupKey,
                                                        std::string deviceName);
  boost::asio::awaitable<void> reconnectOnStrand();
  // What a sign-in start writes of the device's setup.
  struct AuthModeSetup {
    std::string managementUrl;
    bool reset = false;
    std::string deviceName;
    // False: the stored management service, device key and policy are used as they are.
    bool writes = true;
  };
  boost::asio::awaitable<void> authModeOnStrand(AuthModeSetup setup);
  boost::asio::awaitable<CoreResult<bool>> authModeRoad(SignInOwner::Reservation reserved,
                                                        AuthModeSetup setup);
  // Starts the datapath on `profile`, which becomes the profile in use once it runs.
  boost::asio::awaitable<CoreResult<void>> startSession(std::shared_ptr<CoreProfile> profile,
                                                        bool bareResume,
                                                        std::optional<double> dnsDeadline);
  boost::asio::awaitable<bool> stopOnStrand();
  void recordTerminalStopTimeout();
  void cancelTunnelAndExit(const Error& error);
  // DatapathOwner::Listener.
  void sessionFailedAfterStart(const Error& error) override { cancelTunnelAndExit(error); }
  void tunnelDNSApplied(const std::vector<std::string>& dns) override {
    signIn_->tunnelDNSApplied(dns);
  }
  // Underlay::Listener.
  boost::asio::awaitable<void> authUnderlayInvalidated(
      std::shared_ptr<ExitUnderlayProtector> source) override;
  boost::asio::awaitable<void> datapathUnderlayInvalidated(
      std::shared_ptr<ExitUnderlayProtector> source) override;

  // Tenants (orchestrator_requests.cpp).
  Fallible<std::monostate> transitionTenant(std::string selectionId, std::string accountId,
                                            bool reactivate);
  boost::asio::awaitable<CoreResult<void>> selectOrReactivate(std::string selectionId,
                                                              std::string accountId,
                                                              bool reactivate);
  boost::asio::awaitable<void> commitTenantPointerWhenReady(std::string reason,
                                                            std::string accountId,
                                                            std::shared_ptr<CoreTenantStore> store,
                                                            std::uint64_t generation);

  // The resume credential (orchestrator_recovery.cpp).
  SsoAdmissionState currentAdmissionState() const;
  boost::asio::awaitable<SsoRestoreOutcomeCode> recoverOnStrand(SsoDemandCode demand);
  boost::asio::awaitable<CoreResult<std::shared_ptr<SsoPreparedRestore>>>
  prepareRestoreOnLeasedOwner(std::vector<std::uint8_t> bytes,
                              std::shared_ptr<CoreAuthClient> owner, std::uint64_t generation);
  boost::asio::awaitable<void> retireResumeCredentialOnTenantMfaRefusal(
      Error error, std::optional<SignInOwner::Lease> lease);
  void persistResumeCredentialAfterCommit(const std::string& reason);
  void reportSignInCommit(const SignInCommit& commit);
  CoreResult<std::filesystem::path> stateBase() const;

  std::shared_ptr<const Options> options_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<LatestFacts> latest_;
  std::shared_ptr<Enrolment> enrolment_;
  std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator_;
  std::chrono::steady_clock::time_point processStart_ = std::chrono::steady_clock::now();
  // Made once the orchestrator is shared (they hold it as their listener).
  std::shared_ptr<Underlay> underlay_;
  std::shared_ptr<DatapathOwner> datapath_;
  std::shared_ptr<SignInOwner> signIn_;

  // Strand-only.
  bool terminalStopTimedOut_ = false;
  std::uint64_t tenantCommitGeneration_ = 0;
  int tenantTransitionsInFlight_ = 0;

  std::mutex credentialListenerLock_;
  std::function<void(const SignInCommit&)> signInCommitted_;
};

}  // namespace orvane::provider

// The session orchestrator: the one object that owns the provider's live session state and makes
// the provider's calls into the core. Its operations run one at a time on a strand of the
// "orvane-provider" runtime; an operation re-checks what it read after every suspension. State the
// core's callback threads and the status readers touch sits in small locks of its own, taken in
// this order where they nest: session references, then latest facts, then the selection gate.
//
// It answers the provider's requests (CoreAdapterApi) and its start roads and stop
// (ProviderLifecycle).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <spdlog/logger.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/async/clock.h"
#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/latest_state.h"
#include "platform/orchestrator/network/adapter_records.h"
#include "platform/orchestrator/network/error_mapping.h"
#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/network/settings_ledger.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/sso_restore.h"
#include "platform/provider/core_adapter.h"
#include "platform/provider/lifecycle.h"

namespace orvane::provider {

enum class SessionOrgPolicy { setupKey, sso };

std::string_view retirementStageName(RetirementStage stage);

// One second-factor attempt's work: a call of the owner, its answer converted.
using SecondFactorBody =
    std::function<boost::asio::awaitable<CoreResult<SecondFactorAttemptOutcome>>(std::shared_ptr<CoreAuthClient>)>;

class Orchestrator final : public ProviderLifecycle,
                           public CoreAdapterApi,
                           public std::enable_shared_from_this<Orchestrator>,
                           private TunnelOwnership {
 public:
  // The host's effects the orchestrator drives. Absent hooks do nothing and succeed (no
  // underlay to prepare, no DNS servers, no facts observer).
  struct Hooks {
    std::function<CoreResult<std::filesystem::path>()> containerDirectory;
    std::function<boost::asio::awaitable<CoreResult<void>>()> prepareAuthUnderlay;
    std::function<boost::asio::awaitable<CoreResult<void>>()> prepareDatapathUnderlay;
    std::function<boost::asio::awaitable<CoreResult<std::vector<std::string>>>(std::optional<double>)> constructionDNS;
    std::function<std::vector<std::string>()> serversForConstruction;
    // Chooses and installs the device name; the option overrides the system's sources.
    std::function<std::optional<std::string>(std::optional<std::string>)> hostnameSync;
    // Posts the facts-changed notification.
    std::function<void()> postFacts;
    // The provider's cancelTunnelWithError; absent once the provider is gone.
    std::function<void(const Error&)> cancelTunnelWithError;
    // Ends the process with status 0 once a stop after a cancel completed.
    std::function<void()> exitProcess;
    // Binds a socket to the physical underlay (the datapath's or the sign-in owner's); absent:
    // every socket is refused.
    std::function<bool(std::int32_t)> protectDatapathSocket;
    std::function<bool(std::int32_t)> protectAuthSocket;
    // Puts the tunnel's network settings in place and waits for the host to finish (bounded by
    // the host). Absent once the provider is gone.
    std::function<CoreResult<void>(const CoreTunnelConfig&)> applyTunnelSettings;
    // The virtual interface's descriptor, owned by the host (the caller duplicates it).
    std::function<std::optional<int>()> tunnelDescriptor;
    // The provider's settings applier and TUN device; none once the provider is gone. When set it
    // replaces applyTunnelSettings and tunnelDescriptor.
    std::function<std::shared_ptr<TunnelSettingsTarget>()> tunnelTarget;
    // Cancels the tunnel with the error object the operating system receives; preferred over
    // cancelTunnelWithError when set.
    std::function<void(const host::ipc::Error&)> cancelTunnelWithStartError;
    // Placeholder settings of sign-in mode.
    std::function<boost::asio::awaitable<CoreResult<void>>()> applyPlaceholderNetworkSettings;
    // The installation's sign-in admission, read from the fence.
    std::function<SsoAdmissionState()> admissionState;
    // The datapath session's host DNS servers changed (stop of its watcher).
    std::function<void()> stopHostDNS;
    // The raw installation fence record from the provider's configuration, if any.
    std::function<std::optional<std::vector<std::uint8_t>>()> fenceRecordRaw;
  };
  struct Options {
    // The runtime's executor (two or more threads); the orchestrator makes its strand from it.
    boost::asio::any_io_executor pool;
    std::shared_ptr<CoreFactory> core;
    std::shared_ptr<NetworkSettingsEffectLedger> ledger;
    GatewayQualification qualification{true, false};
    std::string defaultManagementUrl;
    std::string appVersion = "unknown";
    std::string providerBuild = "unknown";
    std::string socketAddress;
    // Bound after which a slow stop is logged as late (never cut short).
    std::chrono::steady_clock::duration retirementDiagnosticBound = std::chrono::seconds(10);
    std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
    // The physical underlay: options of a fresh protector. When set, the orchestrator prepares and
    // replaces its own protectors and every core socket is bound through them; otherwise the
    // prepare and protect hooks stand in.
    std::function<ExitUnderlayProtector::Options()> underlay;
    // The host's DNS state: options of a controller for a category ("HostDNS", "AuthHostDNS").
    // When set, construction DNS and host-DNS updates come from the orchestrator's controllers;
    // otherwise the constructionDNS and serversForConstruction hooks stand in.
    std::function<HostDNSController::Options(const std::string& category)> hostDNS;
    // The one restore coordinator of the process; a fresh one when absent.
    std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator;
    Hooks hooks;
  };

  static std::shared_ptr<Orchestrator> make(Options options);

  // ProviderLifecycle.
  void beginStart(std::shared_ptr<StartCompletionGate> gate) override;
  std::optional<std::string> setPersistentHostname(const std::string& name) override;
  boost::asio::awaitable<void> start(std::string managementUrl, std::string setupKey,
                                     std::string deviceName) override;
  boost::asio::awaitable<void> reconnect(std::string deviceName) override;
  boost::asio::awaitable<void> startAuthMode(std::string managementUrl, bool reset,
                                             std::string deviceName) override;
  boost::asio::awaitable<bool> stopSession() override;

  // CoreAdapterApi.
  Op<contract::TunnelState> status() override;
  Op<contract::PeerSnapshot> peerSnapshot() override;
  Op<contract::PeerSessionSnapshot> peerSessionSnapshot() override;
  Op<NetworksPublication> networksOverview() override;
  Fallible<contract::PreferencesSnapshotDTO> getPreferences() override;
  Fallible<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO prefs) override;
  Fallible<std::monostate> setLogLevel(std::string level) override;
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

  // The core's callbacks, on its own threads. A session id names the datapath session, a
  // generation the sign-in owner; callbacks of a session left behind are refused or dropped.
  bool protectSocket(std::int32_t fd, const std::string& session);
  bool protectAuthSocket(std::int32_t fd, std::uint64_t generation);
  CoreResult<std::int32_t> configureTunnel(const CoreTunnelConfig& config, const std::optional<std::string>& session);
  void onPeersUpdate(std::vector<CorePeerInfo> peers, const std::optional<std::string>& session);
  void onNetworksUpdate(std::vector<NetworkInfo> networks, const std::optional<std::string>& session);
  // The sign-in client's authorization URL for the attempt waiting for it.
  void openUrl(const std::string& url);

  // Readable from any thread.
  LatestState latest() const;
  contract::TunnelState tunnelState() const { return effectiveTunnelState(latest()); }
  std::shared_ptr<ProviderSelectionGate> selectionGate() const { return selectionGate_; }
  std::optional<std::string> selectionOwnerToken() const;
  SessionOrgPolicy orgPolicy() const;
  boost::asio::any_io_executor executor() const { return strand_; }

  // Records a run failure of session `session`; true when the caller must go on to cancel the
  // tunnel. Touches only lock-guarded state, so the run task calls it from its own thread.
  bool recordSessionFailure(const Error& error, const std::string& session,
                            const std::shared_ptr<StartCompletionGate>& gate);

  // The session's state as the core reports it (its callback threads).
  void applyStateChange(const std::optional<std::string>& session, CoreSessionState state);

  // Test views of strand-only state (call with the orchestrator idle).
  std::uint64_t authOwnerGeneration() const { return authOwner_.generation; }
  bool authOwnerStopped() const { return authOwner_.isStopped; }
  std::shared_ptr<CoreAuthClient> authOwner() const { return authOwner_.owner; }
  bool terminalStopTimedOut() const { return terminalStopTimedOut_; }
  RetirementStage retirementStage() const { return retirementStage_; }
  bool retirementRecorded() const { return datapathRetirement_.has_value(); }
  std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator() const { return restoreCoordinator_; }

  explicit Orchestrator(Options options);

 private:
  struct RunHandle;
  struct TaskHandle;
  struct AuthOwnerSlot {
    std::uint64_t generation = 0;
    std::shared_ptr<CoreAuthClient> owner;
    bool isReplacing = false;
    bool isStopped = false;
    bool live() const { return owner && !isReplacing && !isStopped; }
  };
  struct SsoAttemptSlot {
    std::string id;
    std::uint64_t generation = 0;
    SsoAttemptState state;
  };
  // An owner and its slot generation, taken from a live slot.
  struct AuthLease {
    std::shared_ptr<CoreAuthClient> owner;
    std::uint64_t generation = 0;
  };
  // The sign-in the owner holds for a second factor, tied to that owner.
  struct SecondFactorStepUp {
    std::uint64_t id = 0;
    std::shared_ptr<CoreAuthClient> owner;
    std::uint64_t ownerGeneration = 0;
    std::string accountId;
    std::optional<std::string> previousAccountId;
    std::optional<SecondFactorAttempt> attempt;
  };
  struct SessionRefs {
    std::shared_ptr<StartCompletionGate> startGate;
    int configureCount = 0;
    std::optional<std::string> dnsSession;
    std::optional<std::string> selectionOwnerToken;
    bool datapathNeedsSignIn = false;
    bool datapathBareResume = false;
    std::vector<std::string> appliedTunnelDNS;
    std::optional<std::string> authDNSSession;
  };
  // Which sign-in owner the sign-in host DNS feeds; a binding without generation (the setup-key
  // login's client) is not tied to the owner slot.
  struct AuthDNSBinding {
    std::shared_ptr<CoreAuthClient> owner;
    std::optional<std::uint64_t> generation;
    std::string session;
  };

  boost::asio::awaitable<void> startOnStrand(std::string managementUrl, std::string setupKey, std::string deviceName);
  boost::asio::awaitable<void> reconnectOnStrand();
  boost::asio::awaitable<void> authModeOnStrand(std::string managementUrl, bool reset, std::string deviceName);
  boost::asio::awaitable<bool> stopOnStrand();
  boost::asio::awaitable<CoreResult<void>> setupKeyRoad(std::string managementUrl, std::string setupKey,
                                                        std::string deviceName);
  boost::asio::awaitable<CoreResult<void>> startSession(std::shared_ptr<CoreProfile> profile, bool bareResume,
                                                        std::optional<double> dnsDeadline);
  CoreResult<void> constructSession(std::shared_ptr<CoreProfile> profile, bool bareResume,
                                    const std::vector<std::string>& dns, const std::string& transition);
  CoreResult<void> requireDatapathStartAdmission() const;
  CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>> enrolledProfileForReconnect();
  CoreResult<std::shared_ptr<CoreTenantStore>> ensureTenantStore();
  CoreResult<std::shared_ptr<CoreProfile>> ensureProfile();
  CoreResult<void> commitManagementUrl(const std::string& url, CoreProfile& profile);
  void adoptOrgPolicy(SessionOrgPolicy policy);
  // Copies the pending start gate; logs `missing` when there is none.
  std::shared_ptr<StartCompletionGate> pendingGate(const char* missing);
  void recordTerminal(const Error& error, std::optional<std::string> code = std::nullopt);
  boost::asio::awaitable<void> cancelAfterSessionFailure(Error error, std::string session, std::string transition);
  void cancelTunnelAndExit(const Error& error);
  // Sign-in owner and attempts.
  boost::asio::awaitable<CoreResult<bool>> retireAuthOwnerForReplacement(std::uint64_t generation,
                                                                        std::shared_ptr<CoreAuthClient> old);
  boost::asio::awaitable<CoreResult<void>> ensureAuthoritativeAuthOwner();
  // A sign-in client over `profile` whose sockets belong to the current sign-in generation.
  CoreResult<std::shared_ptr<CoreAuthClient>> makeAuthClient(const std::shared_ptr<CoreProfile>& profile);
  boost::asio::awaitable<void> drainSsoAuthTask();
  boost::asio::awaitable<void> runSsoAuth(std::shared_ptr<CoreAuthClient> owner, std::uint64_t ownerGeneration,
                                          std::string attemptId, std::uint64_t generation, std::string intent);
  void finishSso(const std::string& attemptId, std::uint64_t generation, SsoAttemptState state);
  bool ownerTest(std::uint64_t generation, const std::shared_ptr<CoreAuthClient>& owner) const;
  void clearSsoAttempt();
  SsoAdmissionState currentAdmissionState() const;
  CoreResult<void> wipeLocalEnrolment(const std::filesystem::path& dir);
  bool datapathQuiescent() const;
  CoreResult<std::filesystem::path> stateBase() const;
  boost::asio::awaitable<CoreResult<void>> tenantTransition(std::shared_ptr<CoreProfile> profile,
                                                            std::string accountId);
  void recordTerminalStopTimeout();
  boost::asio::awaitable<SsoRestoreOutcomeCode> recoverOnStrand(SsoDemandCode demand);
  boost::asio::awaitable<CoreResult<void>> selectOrReactivate(std::string selectionId, std::string accountId,
                                                              bool reactivate);
  boost::asio::awaitable<void> commitTenantPointerWhenReady(std::string reason, std::string accountId,
                                                            std::shared_ptr<CoreTenantStore> store,
                                                            std::uint64_t generation);
  // Second-factor step-up and resume credential (orchestrator_step_up.cpp, orchestrator_recovery.cpp).
  std::optional<AuthLease> leaseIfLive() const;
  bool leaseCurrent(const std::optional<AuthLease>& lease) const;
  bool stepUpCurrent(const SecondFactorStepUp& record) const;
  void offerSecondFactorStepUp(const Error& error, const std::optional<AuthLease>& lease, const std::string& accountId,
                               const std::optional<std::string>& runningAccountId);
  SecondFactorStart startSecondFactorAttempt(const std::string& stepUpId, const std::string& attemptId,
                                             SecondFactorBody body);
  void finishSecondFactorAttempt(std::uint64_t recordId, const std::string& attemptId,
                                 SecondFactorAttemptOutcome outcome);
  void persistResumeCredentialAfterCommit(const std::string& reason);
  boost::asio::awaitable<void> retireResumeCredentialOnTenantMfaRefusal(Error error, std::optional<AuthLease> lease);
  boost::asio::awaitable<CoreResult<std::shared_ptr<SsoPreparedRestore>>> prepareRestoreOnLeasedOwner(
      std::vector<std::uint8_t> bytes, std::shared_ptr<CoreAuthClient> owner, std::uint64_t generation);
  // Without a session id the datapath host DNS stops unconditionally; with one, only that session's.
  void stopHostDNSLocked(const std::optional<std::string>& session = std::nullopt);
  // Without a session id the sign-in host DNS stops unconditionally; with one, only that session's.
  void stopAuthHostDNS(const std::optional<std::string>& session = std::nullopt);
  // Starts the sign-in host DNS for `owner` on a fresh session; returns the session id.
  std::string startAuthHostDNS(std::shared_ptr<CoreAuthClient> owner, std::optional<std::uint64_t> generation);
  boost::asio::awaitable<void> applyAuthHostDNSUpdate(HostDNSController::Update update);
  // Datapath retirement: one recorded at a time; every other drain joins it.
  struct RetirementTask;
  struct DatapathRetirement {
    std::string id;
    std::shared_ptr<RetirementTask> task;
  };
  DatapathRetirement beginDatapathRetirement();
  void finishDatapathRetirement(const std::string& id);
  boost::asio::awaitable<CoreResult<void>> runDatapathRetirement(std::string id);
  // Starts or joins the retirement; with a bound, gives up waiting (not the retirement) once it passes.
  boost::asio::awaitable<CoreResult<void>> drainOwnedDatapath(std::optional<std::chrono::steady_clock::duration> bound);
  // True when the retirement ended before the bound.
  boost::asio::awaitable<bool> awaitRetirement(std::shared_ptr<RetirementTask> task,
                                               std::chrono::steady_clock::duration bound);
  boost::asio::awaitable<CoreResult<void>> reconcileClearedForReplacement();
  // Sign-in mode's minimal settings, through the ledger (or the host's hook when one is given).
  boost::asio::awaitable<CoreResult<void>> applyPlaceholderNetworkSettings();
  boost::asio::awaitable<CoreResult<void>> releaseDatapathClient();
  boost::asio::awaitable<CoreResult<void>> stopDatapathOnly(std::optional<std::string> transition = std::nullopt);
  static boost::asio::awaitable<void> runTask(std::weak_ptr<Orchestrator> self, std::shared_ptr<CoreClient> client,
                                              std::string session, std::shared_ptr<StartCompletionGate> gate,
                                              std::string transition, std::shared_ptr<RunHandle> handle);

  Options options_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<ProviderSelectionGate> selectionGate_;

  mutable std::mutex refsLock_;
  SessionRefs refs_;
  mutable std::mutex latestLock_;
  LatestState latest_;
  mutable std::mutex policyLock_;
  SessionOrgPolicy orgPolicy_ = SessionOrgPolicy::sso;
  UnderlayRefsBox underlayRefs_;
  mutable std::mutex ssoLock_;
  std::optional<SsoAttemptSlot> ssoAttempt_;
  std::mutex configurationLock_;
  const CoreTunnelConfig* configuring_ = nullptr;  // under configurationLock_

  // Network side (orchestrator_network.cpp).
  std::uint64_t currentAuthGeneration();
  boost::asio::awaitable<CoreResult<void>> prepareAuthUnderlay();
  boost::asio::awaitable<CoreResult<void>> prepareDatapathUnderlay();
  std::shared_ptr<ExitUnderlayProtector> makeProtector(bool datapath);
  boost::asio::awaitable<void> handleAuthUnderlayInvalidation(std::shared_ptr<ExitUnderlayProtector> source);
  boost::asio::awaitable<void> handleDatapathUnderlayInvalidation(std::shared_ptr<ExitUnderlayProtector> source);
  void stopProtectors();
  boost::asio::awaitable<CoreResult<std::vector<std::string>>> constructionDNS(std::optional<double> deadline,
                                                                                 std::string transition);
  void startHostDNS(const std::string& session);
  boost::asio::awaitable<void> applyHostDNSUpdate(HostDNSController::Update update);
  double uptime() const;
  // The provider's form of a network-side failure; the start gate and a cancel still give it
  // the operating system's own error object.
  Error networkFailure(StartFailure failure);
  host::ipc::Error startErrorObject(const Error& error) const;
  bool completeStart(const std::shared_ptr<StartCompletionGate>& gate, const Error& error) const;
  // TunnelOwnership, for the configure road.
  bool whileOwner(const std::string& session, const std::function<void()>& inside) override;
  ConfigureCall beginConfigureCall() override;
  void recordAppliedTunnelDNS(const std::vector<std::string>& dns, const std::string& session) override;
  void storeDeviceAddressLocked(const std::string& address) override;

  TunnelConfigurator configurator_;
  std::shared_ptr<HostDNSController> hostDNS_;
  std::shared_ptr<HostDNSController> authHostDNS_;
  std::optional<AuthDNSBinding> authDNSBinding_;  // strand only
  mutable std::mutex networkFailureLock_;
  std::vector<std::pair<Error, StartFailure>> networkFailures_;
  std::chrono::steady_clock::time_point processStart_ = std::chrono::steady_clock::now();

  // Strand-only members.
  std::shared_ptr<CoreProfile> profile_;
  std::shared_ptr<CoreClient> client_;
  std::shared_ptr<CoreTenantStore> tenantStore_;
  std::optional<std::string> dnsSession_;
  std::optional<std::string> datapathOwnerToken_;
  std::shared_ptr<RunHandle> runTask_;
  std::optional<std::string> pendingLogLevel_;
  std::string datapathTransition_;
  bool providerStopping_ = false;
  bool terminalStopTimedOut_ = false;
  RetirementStage retirementStage_ = RetirementStage::idle;
  std::optional<DatapathRetirement> datapathRetirement_;
  bool authUnderlayStale_ = false;
  AuthOwnerSlot authOwner_;
  std::uint64_t ssoGeneration_ = 0;
  std::shared_ptr<TaskHandle> ssoAuthTask_;
  std::vector<std::shared_ptr<TaskHandle>> ssoDraining_;
  std::uint64_t tenantCommitGeneration_ = 0;
  int tenantTransitionsInFlight_ = 0;
  bool underlayReconnecting_ = false;
  std::uint64_t terminalStopFence_ = 0;
  std::optional<SecondFactorStepUp> secondFactorStepUp_;
  std::uint64_t secondFactorStepUpSeq_ = 0;
  std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator_;
};

// The text of a fresh random identifier.
std::string freshIdentifier();

}  // namespace orvane::provider

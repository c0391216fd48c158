// The session orchestrator: the one object that owns the provider's live session state and makes
// the provider's calls into the core. Its operations run one at a time on a strand of the
// "orvane-provider" runtime; an operation re-checks what it read after every suspension. State the
// core's callback threads and the status readers touch sits in small locks of its own, taken in
// this order where they nest: session references, then latest facts, then the selection gate.
//
// This stage holds the start roads (setup key, reconnection), the datapath session start, the
// session-failure path and the provider stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/latest_state.h"
#include "platform/orchestrator/settings_ledger.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/lifecycle.h"

namespace orvane::provider {

enum class SessionOrgPolicy { setupKey, sso };

class Orchestrator final : public ProviderLifecycle, public std::enable_shared_from_this<Orchestrator> {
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
  };
  struct Options {
    // The runtime's executor (two or more threads); the orchestrator makes its strand from it.
    boost::asio::any_io_executor pool;
    std::shared_ptr<CoreFactory> core;
    std::shared_ptr<NetworkSettingsEffectLedger> ledger;
    GatewayQualification qualification{true, false};
    std::string defaultManagementUrl;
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
  void applyStateChange(const std::string& session, CoreSessionState state);

  explicit Orchestrator(Options options);

 private:
  struct RunHandle;
  struct SessionRefs {
    std::shared_ptr<StartCompletionGate> startGate;
    int configureCount = 0;
    std::optional<std::string> dnsSession;
    std::optional<std::string> selectionOwnerToken;
    bool datapathNeedsSignIn = false;
    bool datapathBareResume = false;
  };

  boost::asio::awaitable<void> startOnStrand(std::string managementUrl, std::string setupKey, std::string deviceName);
  boost::asio::awaitable<void> reconnectOnStrand();
  boost::asio::awaitable<void> authModeOnStrand();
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
  bool underlayReconnecting_ = false;
  std::uint64_t terminalStopFence_ = 0;
};

// The text of a fresh random identifier.
std::string freshIdentifier();

}  // namespace orvane::provider

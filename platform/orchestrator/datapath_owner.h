// The datapath owner: the one core client that carries the user's packets, the task that runs
// it, its retirement, the session references the core's callbacks are checked against, the
// configure road that puts the tunnel's settings in place, and the host DNS servers fed to it.
//
// Its operations run on the orchestrator's strand and re-check what they read after every
// suspension; the run itself goes on a strand of its own. The core's callback threads and the
// status readers touch only lock-guarded state. Locks, in the order they nest: the configuration
// lock, then the session references, then the latest facts and the selection gate (each taken
// inside the references, never one inside the other), with the underlay's protector references
// taken inside the session references by the socket protection.
//
// It calls down into the underlay, the latest facts and the core, and tells the one running it
// through its Listener only: when a run fails after its start was answered, and when the tunnel's
// DNS servers were applied.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/latest_state.h"
#include "platform/orchestrator/network/adapter_records.h"
#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/network/settings_ledger.h"
#include "platform/orchestrator/network/tunnel_configuration.h"
#include "platform/orchestrator/orchestrator_options.h"
#include "platform/orchestrator/support.h"
#include "platform/orchestrator/underlay.h"
#include "platform/provider/core/selection_gate.h"

namespace orvane::provider {

class DatapathOwner final : public std::enable_shared_from_this<DatapathOwner>,
                            private TunnelOwnership {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A run failed after its start was answered: the tunnel is to be cancelled (strand).
    virtual void sessionFailedAfterStart(const Error& error) = 0;
    // The tunnel's DNS servers were applied (a core callback thread, outside every lock).
    virtual void tunnelDNSApplied(const std::vector<std::string>& dns) = 0;
  };
  struct Parts {
    boost::asio::any_io_executor strand;
    std::shared_ptr<Underlay> underlay;
    std::shared_ptr<LatestFacts> latest;
    std::shared_ptr<HostDNSController> hostDNS;  // none: the hooks stand in
    std::weak_ptr<Listener> listener;
  };

  DatapathOwner(std::shared_ptr<const OrchestratorOptions> options, Parts parts);

  // The start gate the provider's next start answers.
  void beginStart(std::shared_ptr<StartCompletionGate> gate);
  // Copies the pending start gate; logs `missing` when there is none.
  std::shared_ptr<StartCompletionGate> pendingGate(const char* missing);

  // Strand. A run task exists from construction until its retirement released it.
  bool running() const { return static_cast<bool>(runTask_); }
  // Strand. A run that ended by itself (a failure, a terminal exit) is released as a stop would,
  // so that the next start finds the datapath free; a live run, one a stop or reconnect owns, or
  // none at all is left as it is. Joins a release already under way.
  boost::asio::awaitable<void> releaseEndedRun();
  bool hasClient() const { return static_cast<bool>(client_); }
  // No stop, drain, client or run holds the datapath, and the ledger admits a new owner.
  CoreResult<void> admission() const;
  // Nothing owned and no retirement under way (the provider not stopping).
  bool quiescent() const;
  // Prepares the underlay, waits for the host's DNS servers and constructs and runs the client.
  boost::asio::awaitable<CoreResult<void>> start(std::shared_ptr<CoreProfile> profile,
                                                 bool bareResume,
                                                 std::optional<double> dnsDeadline);
  // Retires the running datapath (bounded by the diagnostic bound) and reopens admission; a
  // named transition lets its caller recognise its own.
  boost::asio::awaitable<CoreResult<void>> stop(
      std::optional<std::string> transition = std::nullopt);
  // Sign-in mode's minimal settings, through the ledger (or the host's hook when one is given).
  boost::asio::awaitable<CoreResult<void>> applyPlaceholderNetworkSettings();

  // Terminal stop: refuses every later start, then the retirement is drained unbounded.
  void beginTerminalStop();
  boost::asio::awaitable<CoreResult<void>> drainForTerminalStop();
  void closeAfterTerminalStop();
  bool stopping() const { return stopping_; }
  RetirementStage retirementStage() const { return retirementStage_; }
  bool retirementRecorded() const { return retirement_.has_value(); }

  // The underlay reconnect: a session to move, the transition it owns, and the window in which a
  // run failure is the reconnect's to answer.
  bool hasSession() const;
  const std::string& transition() const { return transition_; }
  void setReconnecting(bool reconnecting) { reconnecting_ = reconnecting; }
  bool reconnecting() const { return reconnecting_; }

  // Requests (strand).
  CoreResult<void> setLogLevel(const std::string& level);
  // The level last set, by its name; none before a level is set (the core's own is not read).
  std::optional<std::string> logLevel() const;
  std::optional<api::Diagnostics> diagnostics();
  NetworksPublication networksOverview();
  std::shared_ptr<CoreClient> client() const { return client_; }
  std::shared_ptr<ProviderSelectionGate> selectionGate() const { return selectionGate_; }

  // Any thread.
  std::optional<std::string> selectionOwnerToken() const;

  // The core's callbacks, on its own threads; a session left behind is refused or dropped.
  bool protectSocket(std::int32_t fd, const std::string& session);
  CoreResult<std::int32_t> configureTunnel(const api::TunnelConfig& config,
                                           const std::optional<std::string>& session);
  void onPeersUpdate(std::vector<api::PeerInfo> peers, const std::optional<std::string>& session);
  void onNetworksUpdate(std::vector<NetworkInfo> networks,
                        const std::optional<std::string>& session);
  void applyStateChange(const std::optional<std::string>& session, api::SessionState state);
  // Records a run failure of `session`; true when the caller must go on to cancel the tunnel.
  bool recordSessionFailure(const Error& error, const std::string& session,
                            const std::shared_ptr<StartCompletionGate>& gate);

 private:
  struct RunHandle;
  struct RetirementTask;
  // One retirement recorded at a time; every other drain joins it.
  struct Retirement {
    std::string id;
    std::shared_ptr<RetirementTask> task;
  };
  struct SessionRefs {
    std::shared_ptr<StartCompletionGate> startGate;
    int configureCount = 0;
    std::optional<std::string> dnsSession;
    std::optional<std::string> selectionOwnerToken;
    bool needsSignIn = false;
    bool bareResume = false;
  };

  CoreResult<void> construct(std::shared_ptr<CoreProfile> profile, bool bareResume,
                             const std::vector<std::string>& dns, const std::string& transition);
  static boost::asio::awaitable<void> run(std::weak_ptr<DatapathOwner> self,
                                          std::shared_ptr<CoreClient> client, std::string session,
                                          std::shared_ptr<StartCompletionGate> gate,
                                          std::string transition,
                                          std::shared_ptr<RunHandle> handle);
  // What a recorded run failure leads to.
  enum class FailureOutcome { stale, startAnswered, cancel, kept };
  FailureOutcome recordFailure(const Error& error, const std::string& session,
                               const std::shared_ptr<StartCompletionGate>& gate);
  boost::asio::awaitable<void> cancelAfterSessionFailure(Error error, std::string session,
                                                         std::string transition);
  boost::asio::awaitable<CoreResult<std::vector<std::string>>> constructionDNS(
      std::optional<double> deadline, std::string transition);
  void startHostDNS(const std::string& session);
  boost::asio::awaitable<void> applyHostDNSUpdate(HostDNSController::Update update);
  // Without a session id the host DNS stops unconditionally; with one, only that session's.
  void stopHostDNS(const std::optional<std::string>& session = std::nullopt);
  Retirement beginRetirement();
  void finishRetirement(const std::string& id);
  boost::asio::awaitable<CoreResult<void>> runRetirement(std::string id);
  boost::asio::awaitable<CoreResult<void>> reconcileClearedForReplacement();
  boost::asio::awaitable<CoreResult<void>> releaseClient();
  // Starts or joins the retirement; with a bound, gives up waiting (not the retirement) once it
  // passes.
  boost::asio::awaitable<CoreResult<void>> drain(
      std::optional<std::chrono::steady_clock::duration> bound);
  // True when the retirement ended before the bound.
  boost::asio::awaitable<bool> awaitRetirement(std::shared_ptr<RetirementTask> task,
                                               std::chrono::steady_clock::duration bound);
  double uptime() const;

  // TunnelOwnership, for the configure road.
  bool whileOwner(const std::string& session, const std::function<void()>& inside) override;
  ConfigureCall beginConfigureCall() override;
  void recordAppliedTunnelDNS(const std::vector<std::string>& dns,
                              const std::string& session) override;
  void storeDeviceAddressLocked(const std::string& address) override;

  std::shared_ptr<const OrchestratorOptions> options_;
  Parts parts_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<ProviderSelectionGate> selectionGate_;
  TunnelConfigurator configurator_;

  std::mutex configurationLock_;
  const api::TunnelConfig* configuring_ = nullptr;  // under configurationLock_
  mutable std::mutex refsLock_;
  SessionRefs refs_;

  // Strand-only.
  std::shared_ptr<CoreClient> client_;
  std::shared_ptr<RunHandle> runTask_;
  std::shared_ptr<TaskHandle> endedRelease_;  // the release of a run that ended by itself
  std::optional<std::string> dnsSession_;
  std::optional<std::string> ownerToken_;
  std::optional<std::string> pendingLogLevel_;
  std::string transition_;
  bool stopping_ = false;
  std::uint64_t terminalStopFence_ = 0;
  bool reconnecting_ = false;
  RetirementStage retirementStage_ = RetirementStage::idle;
  std::optional<Retirement> retirement_;
};

}  // namespace orvane::provider

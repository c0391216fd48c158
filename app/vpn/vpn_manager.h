// The application's single owner of the system VPN configuration through which the operating
// system runs the packet-tunnel provider. Confined to the main thread (no locks): it loads and
// installs the canonical configuration, publishes the tunnel's state as the system reports it,
// starts, stops, changes On-Demand and sends provider messages. Loads, starts, stops and
// On-Demand changes pass through one serial gate and so never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/config/tenant_config.h"
#include "app/core_client/app_error.h"
#include "app/runtime/published.h"
#include "app/runtime/task_scope.h"
#include "app/vpn/async_serial_gate.h"
#include "app/vpn/session_validator.h"
#include "contract/provider_message.h"
#include "contract/provider_reply.h"
#include "contract/tunnel_state.h"
#include "host/vpn/vpn_service.h"
#include "lib/async/clock.h"
#include "lib/secret/secret.h"

namespace orvane::app {

using NEVPNStatus = host::vpn::Status;
using OnDemandRule = host::PropertyValue;

// Holds either the enabled flag or a message, never both. It appears inside
// OnDemandApplyResult::MutationSucceeded, so a failed reload is reported apart from the change
// itself: a change that went through but could not be read back is MutationSucceeded holding
// Failed.
struct OnDemandReloadOutcome {
  struct Applied {
    bool enabled = false;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // A default-constructed outcome holds the first alternative, Applied with enabled false. Putting
  // Failed first would turn that default into a failure.
  std::variant<Applied, Failed> value;
  friend bool operator==(const OnDemandReloadOutcome&, const OnDemandReloadOutcome&) = default;
};

struct OnDemandApplyResult {
  struct MutationFailed {
    std::string message;
    friend bool operator==(const MutationFailed&, const MutationFailed&) = default;
  };
  struct MutationSucceeded {
    OnDemandReloadOutcome reload;
    friend bool operator==(const MutationSucceeded&, const MutationSucceeded&) = default;
  };
  // Carries no message and counts as neither success nor failure, so a caller that visits the
  // variant must handle it as a third case.
  struct Superseded {
    friend bool operator==(const Superseded&, const Superseded&) = default;
  };
  // The order matters for the default: an OnDemandApplyResult built without a value reads as
  // MutationFailed with an empty message, so a result nobody filled in cannot pass for a success.
  std::variant<MutationFailed, MutationSucceeded, Superseded> value;
  friend bool operator==(const OnDemandApplyResult&, const OnDemandApplyResult&) = default;
};

// Where the canonical configuration is chosen from.
struct ConfigurationCandidate {
  // An absent value and an empty string are different here: nullopt equals nullopt but not "", so
  // a configuration lacking the field does not compare equal to one that holds it empty.
  std::optional<std::string> providerBundleIdentifier;
  std::optional<std::string> configurationIdentity;
  friend bool operator==(const ConfigurationCandidate&, const ConfigurationCandidate&) = default;
};

// Must live in a shared_ptr, because shared_from_this throws std::bad_weak_ptr on an object that
// no shared_ptr owns. The private constructor enforces this by leaving create as the way in.
class VPNManager : public std::enable_shared_from_this<VPNManager> {
 public:
  using Error = VPNManagerError;
  using OnDemandPerformer = std::function<boost::asio::awaitable<OnDemandApplyResult>(
      bool enabled, std::vector<OnDemandRule> rules)>;

  // Exactly one of the two ways to enrol: a key with a device name, or AuthMode, which needs no
  // data and exists only to be the other choice.
  struct EnrolmentStartOptions {
    struct SetupKey {
      secret::String key;
      std::string deviceName;
      friend bool operator==(const SetupKey&, const SetupKey&) = default;
    };
    struct AuthMode {
      friend bool operator==(const AuthMode&, const AuthMode&) = default;
    };
    std::variant<SetupKey, AuthMode> value;
    friend bool operator==(const EnrolmentStartOptions&, const EnrolmentStartOptions&) = default;
  };
  enum class PostSsoStartMode { authMode, resumeEnrolled };

  // What sendDecision works out from the status, the message and the requested timeout. That
  // function is static, so the decision cannot depend on the manager's state and can be tested
  // with plain values.
  struct SendDecision {
    std::optional<std::uint64_t> timeoutNanoseconds;
    bool coldProvider = false;
    friend bool operator==(const SendDecision&, const SendDecision&) = default;
  };

  static constexpr std::string_view identityKey = "orvaneConfigurationIdentity";
  // In these steps stopWait is 5000 / 50 = 100 and settleGrace is 300 / 50 = 6. Changing pollStep
  // alone shifts both ratios.
  static constexpr std::chrono::milliseconds pollStep{50};
  static constexpr std::chrono::seconds stopWait{5};
  static constexpr std::chrono::milliseconds settleGrace{300};
  static constexpr std::chrono::milliseconds reconciliationDelay{100};

  // `main` is the main thread's executor; `clock` the continuous clock.
  static std::shared_ptr<VPNManager> create(boost::asio::any_io_executor main,
                                            std::shared_ptr<host::vpn::VpnService> service,
                                            std::shared_ptr<const async::Clock> clock,
                                            TenantConfig tenantConfig,
                                            std::optional<OnDemandPerformer> performer = {});
  ~VPNManager();
  // Deleting the copy operations also suppresses the implicit moves, so the manager and its gate
  // keep one address for their whole life.
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  // Observable properties.
  const contract::TunnelState& osTunnelState() const { return osTunnelState_.get(); }
  // The callback receives no value. An observer calls osTunnelState() to learn what changed, and
  // the other observe functions work the same way.
  Subscription observeOSTunnelState(std::function<void()> f) { return osTunnelState_.observe(std::move(f)); }
  bool isTunnelPreferenceLoaded() const { return isTunnelPreferenceLoaded_.get(); }
  Subscription observeIsTunnelPreferenceLoaded(std::function<void()> f) {
    return isTunnelPreferenceLoaded_.observe(std::move(f));
  }
  // Callers must lock() the result and handle null: the manager does not keep the validator alive,
  // and it may be gone at any later call.
  std::weak_ptr<SessionValidator> sessionValidator() const { return sessionValidator_; }
  void setSessionValidator(std::weak_ptr<SessionValidator> validator);
  // Whether a request that only reads, cut off with no bytes by a provider that ended, is asked
  // once more of the next provider. Off by default, as the platform's channel has it: an
  // application that stays sees the status change and asks again itself; a one-shot caller (the
  // command line) has no later moment to.
  void setRepeatsReadsAfterHandOver(bool repeats) { repeatsReadsAfterHandOver_ = repeats; }
  Subscription observeSessionValidator(std::function<void()> f) {
    return sessionValidatorChanged_.observe(std::move(f));
  }
  // Every write of the manager's private observable fields (for tests and views).
  Subscription observeManager(std::function<void()> f) { return managerChanged_.observe(std::move(f)); }

  // Loading.
  Async<void> loadTunnelPreference();
  Async<bool> loadExistingTunnelPreference();
  Async<bool> reconcileExistingTunnelPreference();

  // Starts.
  Async<void> startTunnel(AuthenticatedSession session);
  Async<void> startTunnelRecovering(AuthenticatedSession session);
  Async<void> startEnrolmentTunnel(EnrolmentStartOptions options);
  Async<bool> startTunnelIfNeeded(PostSsoStartMode mode);

  // Stops and settling.
  boost::asio::awaitable<bool> stopTunnel(std::function<bool()> shouldCommit);
  Async<void> stopFirstIfNeeded();
  Async<void> waitForOSSettled(async::Duration timeout);
  boost::asio::awaitable<std::optional<PlatformError>> fetchLastDisconnectError();

  // On-Demand.
  boost::asio::awaitable<OnDemandApplyResult> applyOnDemand(bool enabled,
                                                            std::vector<OnDemandRule> rules,
                                                            std::function<bool()> shouldCommit);
  Async<bool> loadOnDemandEnabled();
  // Answers from the installed copy without asking the system. False means either disabled or that
  // no configuration is installed; installedConfiguration() tells the two apart, and
  // loadOnDemandEnabled is the asynchronous way to ask.
  bool isOnDemandEnabled() const { return manager_ && manager_->isOnDemandEnabled; }

  // Provider messages.
  Async<contract::ProviderResponse> send(contract::ProviderMessage message);
  Async<contract::ProviderReply> sendReply(contract::ProviderMessage message,
                                           std::optional<std::uint64_t> timeoutNanoseconds);
  // Takes the message by reference, so the caller must keep it alive until the returned operation
  // has finished. sendReply takes its message by value and owns it.
  Async<contract::ProviderReply> sendReplyOnce(const contract::ProviderMessage& message,
                                               std::optional<std::uint64_t> timeoutNanoseconds);
  static Result<SendDecision> sendDecision(NEVPNStatus status,
                                           const contract::ProviderMessage& message,
                                           std::optional<std::uint64_t> requestedTimeoutNanoseconds);

  // Pure rules, exposed for tests.
  static Result<std::optional<std::size_t>> canonicalCandidateIndex(
      const std::vector<ConfigurationCandidate>& candidates,
      std::string_view providerBundleIdentifier, std::string_view configurationIdentity);
  // Reduces a platform configuration to the two fields that canonicalCandidateIndex compares, so
  // the choice can be tested without platform objects. The index it yields counts positions in the
  // candidate list, which must therefore keep the order of the configurations it was made from.
  static ConfigurationCandidate candidateOf(const host::vpn::Configuration& configuration);
  static bool isRetryableStalePreferenceError(const AppError& error);
  static contract::TunnelState stateOf(NEVPNStatus status, std::optional<double> connectedDate);

  std::uint64_t authorityEpoch() const { return authorityEpoch_; }
  // Refers to the member itself, not to a snapshot. Copy it before a co_await if the old value is
  // needed afterwards, since other main-thread work may replace it meanwhile.
  const std::optional<host::vpn::Configuration>& installedConfiguration() const { return manager_; }
  bool hasStatusObserver() const { return statusObserver_ != nullptr; }
  bool isReconciliationPending() const { return reconciliationPending_; }
  AsyncSerialGate& gate() { return gate_; }
  boost::asio::any_io_executor executor() const { return main_; }
  const std::shared_ptr<const async::Clock>& clock() const { return clock_; }
  std::string providerBundleIdentifier() const { return tenantConfig_.neBundleID(); }
  // With a bundleIDBase of "com.example.app" this gives "orvane:com.example.app". Changing the
  // prefix changes the identity for every tenant.
  std::string configurationIdentity() const { return "orvane:" + tenantConfig_.bundleIDBase; }

 private:
  // Private, so std::make_shared cannot reach it either; create has to hand the new object to a
  // shared_ptr itself.
  VPNManager(boost::asio::any_io_executor main, std::shared_ptr<host::vpn::VpnService> service,
             std::shared_ptr<const async::Clock> clock, TenantConfig tenantConfig,
             std::optional<OnDemandPerformer> performer);

  // The body is a function that makes the operation, not one already running, so its work cannot
  // begin before the transaction calls it. Its captures must be copyable to fit std::function, and
  // whatever it captures by reference must outlive the whole operation.
  template <typename T>
  Async<T> withAuthorityTransaction(TaskScope scope,
                                    std::function<Async<T>(TaskScope)> body);
  std::uint64_t advanceAuthority();

  // Platform calls, resumed on the main thread.
  boost::asio::awaitable<tl::expected<std::vector<host::vpn::Configuration>, PlatformError>> loadAll();
  // Takes the configuration by value, so the operation owns its copy while suspended, and hands
  // one back on success. Callers continue with the returned value. Platform failures arrive in the
  // expected, as they do from loadAll and reload.
  boost::asio::awaitable<tl::expected<host::vpn::Configuration, PlatformError>> save(
      host::vpn::Configuration configuration);
  boost::asio::awaitable<tl::expected<host::vpn::Configuration, PlatformError>> reload(
      host::vpn::Configuration configuration);

  // Has three outcomes: a configuration, none, or an error, so finding none need not be treated as
  // a failure. It is const and installs nothing; that is left to installManager.
  Result<std::optional<host::vpn::Configuration>> resolveCanonicalManager(
      const std::vector<host::vpn::Configuration>& list) const;
  void installManager(host::vpn::Configuration configuration, std::uint64_t epoch);
  void clearLoadedTunnelPreference();
  void setManager(std::optional<host::vpn::Configuration> configuration);
  Async<void> performLoad();
  Async<bool> performExistingTunnelPreferenceLoad();

  void refreshOSStatus();
  void observeStatus();
  void scheduleStatusReconciliation();
  NEVPNStatus connectionStatus() const;

  // This check and startVPNTunnel are plain functions that cannot suspend. Called one after the
  // other, they leave no gap for other main-thread work to change the state in between; a co_await
  // placed between them would open one.
  Result<void> validateSession(const AuthenticatedSession& session) const;
  Result<void> startVPNTunnel(std::optional<host::PropertyDictionary> options);
  Async<void> prepareExistingPreferenceForUserStart(AuthenticatedSession session);
  Result<void> performStartEnrolmentTunnel(const EnrolmentStartOptions& options);
  // Until disconnected, or `refused` holds the stop's refusal (which it fails with).
  Async<void> waitForOSDisconnected(async::Duration timeout,
                                    std::function<std::optional<PlatformError>()> refused = {});
  // Unlike applyOnDemand, it takes no shouldCommit, so whether the change is still wanted must be
  // settled before the call.
  boost::asio::awaitable<OnDemandApplyResult> performApplyOnDemand(bool enabled,
                                                                   std::vector<OnDemandRule> rules);

  boost::asio::any_io_executor main_;
  std::shared_ptr<host::vpn::VpnService> service_;
  std::shared_ptr<const async::Clock> clock_;
  TenantConfig tenantConfig_;
  // Has the same parameters and result as performApplyOnDemand, so a supplied function can take
  // its place. An optional holding an empty std::function still counts as present, and calling it
  // throws std::bad_function_call.
  std::optional<OnDemandPerformer> onDemandPerformer_;

  // Starts as disconnected before the system has reported anything, so the first value read is an
  // assumption and not an observation.
  Published<contract::TunnelState> osTunnelState_{contract::TunnelState::disconnected()};
  Published<bool> isTunnelPreferenceLoaded_{false};
  // A validator that is destroyed raises no signal, because a weak_ptr expires silently. Observers
  // of sessionValidatorChanged_ cannot rely on it to learn of that.
  std::weak_ptr<SessionValidator> sessionValidator_;
  bool repeatsReadsAfterHandOver_ = false;
  ChangeSignal sessionValidatorChanged_;
  ChangeSignal managerChanged_;
  // A plain optional, not a Published value: assigning to it notifies nobody, so a write must be
  // paired with managerChanged_ for observers to see it.
  std::optional<host::vpn::Configuration> manager_;
  std::unique_ptr<host::notify::Observation> statusObserver_;
  // Only declared here. A shared_ptr member can be destroyed where its type is incomplete, which a
  // unique_ptr with the default deleter cannot.
  struct LoadTask;
  std::shared_ptr<LoadTask> loadTask_;
  bool reconciliationPending_ = false;
  std::uint64_t authorityEpoch_ = 0;
  // Declared last and so destroyed first, while the members above it still exist. Moving it
  // changes that order.
  AsyncSerialGate gate_;
};


}  // namespace orvane::app

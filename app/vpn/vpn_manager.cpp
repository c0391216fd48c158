/*
 * Finds, creates, saves and starts the application's VPN configuration through VpnService and
 * publishes the tunnel's state in osTunnelState_. Loads, starts, stops and On-Demand changes
 * enqueue their bodies on gate_; those bodies call the inner helpers directly, so a compound
 * operation stays within one gate entry. A load advances authorityEpoch_, and a step that
 * suspended compares the epoch it remembered before installing its result, so superseded work does
 * not replace newer state. Starts, stops and status reads work on manager_, so a load must succeed
 * before a start can. Status notifications lead to a delayed reload through the same gate.
 */
#include "app/vpn/vpn_manager.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "app/log/orvane_log.h"
#include "app/runtime/await.h"
#include "app/runtime/completion.h"
#include "app/runtime/latch.h"
#include "app/vpn/tunnel_start_errors.h"
#include "lib/async/time.h"

namespace orvane::app {

namespace asio = boost::asio;
using host::vpn::Configuration;
using host::vpn::TunnelProviderProtocol;

namespace {

const OrvaneLog& managerLog() {
  static const OrvaneLog log("OrvaneKit", "VPNManager");
  return log;
}

// A platform error as a log line: its domain and code only (its texts may carry input).
std::string logForm(const AppError& error) {
  if (const auto* platform = std::get_if<PlatformError>(&error)) {
    return platform->domain + " " + std::to_string(platform->code);
  }
  return describe(error);
}

}  // namespace

// Shared by the callers of one load. The outcome must be filled before the latch opens, because a
// waiter dereferences it as soon as it wakes.
struct VPNManager::LoadTask {
  std::optional<Result<void>> outcome;
  Latch done;
};

// Instances have to be owned by a shared_ptr: the methods use shared_from_this() to stay alive
// across suspensions and weak_from_this() for callbacks.
std::shared_ptr<VPNManager> VPNManager::create(asio::any_io_executor main,
                                               std::shared_ptr<host::vpn::VpnService> service,
                                               std::shared_ptr<const async::Clock> clock,
                                               TenantConfig tenantConfig,
                                               std::optional<OnDemandPerformer> performer) {
  return std::shared_ptr<VPNManager>(new VPNManager(std::move(main), std::move(service),
                                                    std::move(clock), std::move(tenantConfig),
                                                    std::move(performer)));
}

// The executor is copied into main_, not moved, because gate_ is built from the same parameter at
// the end of the list.
VPNManager::VPNManager(asio::any_io_executor main, std::shared_ptr<host::vpn::VpnService> service,
                       std::shared_ptr<const async::Clock> clock, TenantConfig tenantConfig,
                       std::optional<OnDemandPerformer> performer)
    : main_(main),
      service_(std::move(service)),
      clock_(std::move(clock)),
      tenantConfig_(std::move(tenantConfig)),
      onDemandPerformer_(std::move(performer)),
      gate_(main) {}

VPNManager::~VPNManager() = default;

// The validator is held weakly, so registering it does not keep it alive; validateSession() has to
// lock it for each use.
void VPNManager::setSessionValidator(std::weak_ptr<SessionValidator> validator) {
  sessionValidator_ = std::move(validator);
  sessionValidatorChanged_.notify();
}

// ---- authority ----

std::uint64_t VPNManager::advanceAuthority() {
  // Moving the epoch on makes stale whatever value an earlier, still suspended operation
  // remembers. That operation then skips its installManager() step.
  ++authorityEpoch_;
  managerChanged_.notify();
  return authorityEpoch_;
}

template <typename T>
Async<T> VPNManager::withAuthorityTransaction(TaskScope scope,
                                              std::function<Async<T>(TaskScope)> body) {
  // The body starts when the gate reaches it, not when the caller asks. Conditions that can change
  // while it is queued, such as the session, therefore have to be tested inside the body.
  AsyncSerialGate::Operation<Result<T>> operation = std::move(body);
  ORVANE_AWAIT(auto result, gate_.enqueue<Result<T>>(scope, std::move(operation)));
  co_return result;
}

// Picks out the two platform refusals, codes 4 and 5 of the VPN error domain, after which
// startTunnelRecovering() reloads the preference and tries once more.
bool VPNManager::isRetryableStalePreferenceError(const AppError& error) {
  const auto* platform = std::get_if<PlatformError>(&error);
  return platform && platform->domain == kVpnErrorDomain &&
         (platform->code == 4 || platform->code == 5);
}

// ---- platform calls ----

asio::awaitable<tl::expected<std::vector<Configuration>, PlatformError>> VPNManager::loadAll() {
  using R = tl::expected<std::vector<Configuration>, PlatformError>;
  // The callback owns a reference to the service, so the call does not depend on this object's
  // member while the coroutine is suspended.
  auto service = service_;
  ORVANE_AWAIT(auto r, awaitCallback<R>([service](std::function<void(R)> done) {
                 service->load_all(std::move(done));
               }));
  co_return r;
}

asio::awaitable<tl::expected<Configuration, PlatformError>> VPNManager::save(Configuration c) {
  using R = tl::expected<Configuration, PlatformError>;
  auto service = service_;
  // The configuration travels by value: manager_ may be replaced during the save without altering
  // what is written. The result is the configuration as the service returns it, and callers pass
  // that one, not their own copy, to reload().
  ORVANE_AWAIT(auto r, awaitCallback<R>([service, c = std::move(c)](std::function<void(R)> done) {
                 service->save(c, std::move(done));
               }));
  co_return r;
}

asio::awaitable<tl::expected<Configuration, PlatformError>> VPNManager::reload(Configuration c) {
  using R = tl::expected<Configuration, PlatformError>;
  auto service = service_;
  ORVANE_AWAIT(auto r, awaitCallback<R>([service, c = std::move(c)](std::function<void(R)> done) {
                 service->reload(c, std::move(done));
               }));
  co_return r;
}

// ---- canonical configuration ----

ConfigurationCandidate VPNManager::candidateOf(const Configuration& configuration) {
  ConfigurationCandidate candidate;
  const auto* protocol = configuration.providerProtocol();
  if (protocol == nullptr) return candidate;
  candidate.providerBundleIdentifier = protocol->providerBundleIdentifier;
  if (protocol->providerConfiguration) {
    auto it = protocol->providerConfiguration->find(std::string(identityKey));
    if (it != protocol->providerConfiguration->end()) {
      // An identity of another type is treated like a missing one. Such a configuration can still
      // be chosen by its bundle identifier alone.
      if (const auto* text = it->second.get<std::string>()) candidate.configurationIdentity = *text;
    }
  }
  return candidate;
}

Result<std::optional<std::size_t>> VPNManager::canonicalCandidateIndex(
    const std::vector<ConfigurationCandidate>& candidates,
    std::string_view providerBundleIdentifier, std::string_view configurationIdentity) {
  // Collects two lists, with identity always a subset of bundle. A single identity match wins even
  // among several of the same bundle: if candidates 1 and 2 share the bundle and only 2 carries
  // the identity, the answer is 2.
  std::vector<std::size_t> bundle;
  std::vector<std::size_t> identity;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].providerBundleIdentifier != providerBundleIdentifier) continue;
    bundle.push_back(i);
    if (candidates[i].configurationIdentity == configurationIdentity) identity.push_back(i);
  }
  if (identity.size() == 1) return identity[0];
  if (identity.size() > 1) return fail(Error::ambiguousConfiguration);
  // Without an identity match, a lone configuration of the bundle is adopted, whatever identity it
  // holds, and performLoad() then stamps it. Two or more are ambiguous and give an error instead
  // of a guess; none gives an empty index, which is not an error.
  if (bundle.empty()) return std::optional<std::size_t>{};
  if (bundle.size() == 1) return bundle[0];
  return fail(Error::ambiguousConfiguration);
}

Result<std::optional<Configuration>> VPNManager::resolveCanonicalManager(
    const std::vector<Configuration>& list) const {
  std::vector<ConfigurationCandidate> candidates;
  for (const auto& c : list) candidates.push_back(candidateOf(c));
  auto index =
      canonicalCandidateIndex(candidates, providerBundleIdentifier(), configurationIdentity());
  if (!index) return fail(index.error());
  // The outer result says whether the choice was possible, the inner optional whether anything was
  // found; both must be checked before the index is used.
  if (!*index) return std::optional<Configuration>{};
  return std::optional<Configuration>(list[**index]);
}

void VPNManager::setManager(std::optional<Configuration> configuration) {
  // Compared before the move, since afterwards the old value is gone. An equal configuration is
  // stored without a notification from here.
  bool changed = manager_ != configuration;
  manager_ = std::move(configuration);
  if (changed) managerChanged_.notify();
}

void VPNManager::installManager(Configuration configuration, std::uint64_t epoch) {
  // A stale epoch makes the whole call a no-op. Otherwise manager_ has to be set first, because
  // refreshOSStatus() reads the status of whatever manager_ holds.
  if (epoch != authorityEpoch_) return;
  setManager(std::move(configuration));
  isTunnelPreferenceLoaded_.set(true);
  observeStatus();
  refreshOSStatus();
}

// Undoes installManager(): the status registration ends with its handle, and with manager_ empty
// the final refresh publishes a disconnected state.
void VPNManager::clearLoadedTunnelPreference() {
  setManager(std::nullopt);
  statusObserver_.reset();
  managerChanged_.notify();
  isTunnelPreferenceLoaded_.set(false);
  refreshOSStatus();
}

// Loads or creates the configuration and always writes it back, unlike
// performExistingTunnelPreferenceLoad(). It must run inside a gate entry.
Async<void> VPNManager::performLoad() {
  auto epoch = advanceAuthority();
  auto all = co_await loadAll();
  if (!all) {
    managerLog().error("loading the VPN configurations failed: " + logForm(all.error()));
    co_return fail(all.error());
  }
  // Another load has taken over during the suspension. This one ends as a success without saving
  // or installing, so success alone does not prove that manager_ is set.
  if (authorityEpoch_ != epoch) co_return Result<void>{};
  auto canonical = resolveCanonicalManager(*all);
  if (!canonical) co_return fail(canonical.error());
  // Starts from the existing configuration and protocol when there are any, so settings not
  // assigned below, such as the On-Demand rules and other provider keys, survive the save.
  Configuration configuration = canonical->value_or(Configuration{});
  TunnelProviderProtocol protocol;
  if (const auto* existing = configuration.providerProtocol()) protocol = *existing;
  protocol.providerBundleIdentifier = providerBundleIdentifier();
  protocol.serverAddress = tenantConfig_.defaultMgmtURL;
  auto providerConfiguration = protocol.providerConfiguration.value_or(host::PropertyDictionary{});
  // Stamping the identity lets later loads find this configuration by identity, even if another
  // one with the same bundle identifier appears.
  providerConfiguration[std::string(identityKey)] = configurationIdentity();
  protocol.providerConfiguration = std::move(providerConfiguration);
  configuration.protocol = std::move(protocol);
  configuration.localizedDescription = tenantConfig_.displayName;
  configuration.isEnabled = true;
  ORVANE_AWAIT(auto saved, save(configuration));
  if (!saved) co_return fail(saved.error());
  // What gets installed is the reloaded configuration, not the one built above, so manager_ holds
  // what the service reports after the save.
  ORVANE_AWAIT(auto reloaded, reload(*saved));
  if (!reloaded) co_return fail(reloaded.error());
  if (authorityEpoch_ == epoch) installManager(std::move(*reloaded), epoch);
  co_return Result<void>{};
}

// Reads without saving. False has two meanings: no matching configuration exists, in which case
// the loaded state is cleared, or a newer epoch took over, in which case the state is left alone.
// A failed or ambiguous load also leaves it alone.
Async<bool> VPNManager::performExistingTunnelPreferenceLoad() {
  auto epoch = advanceAuthority();
  auto all = co_await loadAll();
  if (!all) co_return fail(all.error());
  if (authorityEpoch_ != epoch) co_return false;
  auto canonical = resolveCanonicalManager(*all);
  if (!canonical) co_return fail(canonical.error());
  if (*canonical) {
    installManager(std::move(**canonical), epoch);
    co_return true;
  }
  clearLoadedTunnelPreference();
  co_return false;
}

Async<void> VPNManager::loadTunnelPreference() {
  auto self = shared_from_this();
  // Callers that arrive during a load join it and share its outcome, so two overlapping calls
  // produce one save. loadTask_ is set before the first suspension below, which leaves no gap for
  // a second load.
  if (auto running = loadTask_) {
    co_await running->done.wait();
    co_return *running->outcome;
  }
  auto task = std::make_shared<LoadTask>();
  loadTask_ = task;
  managerChanged_.notify();
  // The load runs in a task of its own: a cancelled caller neither cancels it nor stops
  // waiting for it.
  asio::co_spawn(
      main_,
      [self, task]() -> asio::awaitable<void> {
        ORVANE_AWAIT(auto outcome,
                     self->withAuthorityTransaction<void>(
                         TaskScope{}, [self](TaskScope) { return self->performLoad(); }));
        task->outcome.emplace(std::move(outcome));
        task->done.open();
      },
      asio::detached);
  co_await task->done.wait();
  // The caller that created the task retires it; callers that joined leave loadTask_ untouched.
  // The comparison keeps it from dropping a different task.
  if (loadTask_ == task) {
    loadTask_.reset();
    managerChanged_.notify();
  }
  co_return *task->outcome;
}

Async<bool> VPNManager::loadExistingTunnelPreference() {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r, withAuthorityTransaction<bool>(TaskScope{}, [self](TaskScope) {
                 return self->performExistingTunnelPreferenceLoad();
               }));
  co_return r;
}

Async<bool> VPNManager::reconcileExistingTunnelPreference() {
  auto r = co_await loadExistingTunnelPreference();
  co_return r;
}

// ---- status ----

contract::TunnelState VPNManager::stateOf(NEVPNStatus status, std::optional<double> connectedDate) {
  using contract::TunnelState;
  switch (status) {
    case NEVPNStatus::connecting:
      return TunnelState::connecting();
    case NEVPNStatus::connected:
    // Reasserting counts as connected, so a brief re-establishing does not show as a drop. The
    // date may be absent, and the state then has no start time.
    case NEVPNStatus::reasserting: {
      std::optional<contract::Date> since;
      if (connectedDate) since = contract::Date::fromSecondsSince1970(*connectedDate);
      return TunnelState::connected(since);
    }
    case NEVPNStatus::disconnecting:
      return TunnelState::disconnecting();
    // Covers the invalid status too, which connectionStatus() also returns when no configuration
    // is loaded.
    default:
      return TunnelState::disconnected();
  }
}

NEVPNStatus VPNManager::connectionStatus() const {
  if (!manager_) return NEVPNStatus::invalid;
  return service_->status(*manager_);
}

void VPNManager::refreshOSStatus() {
  if (!manager_) {
    osTunnelState_.set(contract::TunnelState::disconnected());
    return;
  }
  auto status = service_->status(*manager_);
  std::optional<double> date;
  // The connection date is asked for only in the two states for which stateOf() uses it.
  if (status == NEVPNStatus::connected || status == NEVPNStatus::reasserting) {
    date = service_->connected_date(*manager_);
  }
  osTunnelState_.set(stateOf(status, date));
}

void VPNManager::observeStatus() {
  std::weak_ptr<VPNManager> weak = weak_from_this();
  auto main = main_;
  // The callback does no work itself but posts to the main executor, where the manager's state is
  // handled. It holds a weak reference, so a registration does not keep the manager alive.
  auto handle = service_->observe_status([weak, main] {
    asio::post(main, [weak] {
      if (auto self = weak.lock()) self->scheduleStatusReconciliation();
    });
  });
  // The previous registration ends when its handle goes.
  statusObserver_ = std::move(handle);
  managerChanged_.notify();
}

void VPNManager::scheduleStatusReconciliation() {
  // Notifications are merged: the flag stays set through the delay and the reload, so three in
  // quick succession cause one reload. It is cleared only after the reload has ended, whether that
  // succeeded or not.
  if (reconciliationPending_) return;
  reconciliationPending_ = true;
  managerChanged_.notify();
  std::weak_ptr<VPNManager> weak = weak_from_this();
  auto clock = clock_;
  asio::co_spawn(
      main_,
      [weak, clock]() -> asio::awaitable<void> {
        try {
          ORVANE_AWAIT_DISCARD(async::sleep_for(*clock, reconciliationDelay));
        } catch (const boost::system::system_error&) {
          // An interrupted sleep goes on.
        }
        // The reference is weak during the sleep and strong only from here, so a waiting
        // reconciliation does not prolong the manager's life. If the manager is gone, nothing is
        // left to update.
        auto self = weak.lock();
        if (!self) co_return;
        ORVANE_AWAIT_DISCARD(self->withAuthorityTransaction<bool>(TaskScope{}, [self](TaskScope) {
          return self->performExistingTunnelPreferenceLoad();
        }));
        self->reconciliationPending_ = false;
        self->managerChanged_.notify();
      },
      asio::detached);
}

// ---- starts ----

Result<void> VPNManager::validateSession(const AuthenticatedSession& session) const {
  auto validator = sessionValidator_.lock();
  // With the validator unset or already destroyed there is no state to compare with, and the
  // session is accepted.
  if (!validator) return {};
  if (validator->authenticationState() != AuthenticationState::authenticated(session)) {
    return fail(Error::staleSession);
  }
  return {};
}

Result<void> VPNManager::startVPNTunnel(std::optional<host::PropertyDictionary> options) {
  if (!manager_) return fail(Error::managerNotLoaded);
  // Counted before the options are moved into start(), because the log line below still needs the
  // number.
  auto optionCount = options ? options->size() : 0;
  if (auto refused = service_->start(*manager_, std::move(options))) {
    managerLog().error("tunnel start refused: " + logForm(*refused));
    return fail(*refused);
  }
  // The options' values (a setup key among them) are never logged; their number is.
  managerLog().notice("tunnel start requested with " + std::to_string(optionCount) + " option(s)");
  // Published at once, ahead of the service's own status. Success here means that the start was
  // accepted, not that the tunnel is up; waitForOSSettled() follows it further.
  osTunnelState_.set(contract::TunnelState::connecting());
  return {};
}

Async<void> VPNManager::startTunnel(AuthenticatedSession session) {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r, withAuthorityTransaction<void>(
                           TaskScope{}, [self, session](TaskScope) -> Async<void> {
                             // Checked inside the gate entry, directly before the start and with
                             // no suspension between, because the user may have signed out while
                             // this was queued.
                             auto valid = self->validateSession(session);
                             if (!valid) co_return valid;
                             co_return self->startVPNTunnel(std::nullopt);
                           }));
  co_return r;
}

// Reloads the preference and makes sure it is enabled, saving only when it was disabled. It takes
// no gate entry of its own, so it must be called from within one.
Async<void> VPNManager::prepareExistingPreferenceForUserStart(AuthenticatedSession session) {
  auto found = co_await performExistingTunnelPreferenceLoad();
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(Error::managerNotLoaded);
  // The session is checked after the load, which suspends, and before anything is written on its
  // behalf.
  if (auto valid = validateSession(session); !valid) co_return valid;
  if (!manager_) co_return fail(Error::managerNotLoaded);
  if (manager_->isEnabled) co_return Result<void>{};
  // Read after the load above, which itself advanced the epoch; an earlier value would never match
  // below.
  auto epoch = authorityEpoch_;
  manager_->isEnabled = true;
  ORVANE_AWAIT(auto saved, save(*manager_));
  if (!saved) {
    // The flag was set on manager_ before the save, so a failed save has to put it back or the
    // next call would take the configuration for enabled.
    if (manager_) manager_->isEnabled = false;
    co_return fail(saved.error());
  }
  ORVANE_AWAIT(auto reloaded, reload(*saved));
  if (!reloaded) co_return fail(reloaded.error());
  if (authorityEpoch_ != epoch) co_return fail(Error::managerNotLoaded);
  // A save that succeeded is not enough: if the reloaded configuration is still disabled, the
  // start stops here.
  if (!reloaded->isEnabled) co_return fail(Error::notConfigured);
  installManager(std::move(*reloaded), epoch);
  co_return Result<void>{};
}

Async<void> VPNManager::startTunnelRecovering(AuthenticatedSession session) {
  auto self = shared_from_this();
  ORVANE_AWAIT(
      auto r,
      withAuthorityTransaction<void>(TaskScope{}, [self, session](TaskScope) -> Async<void> {
        auto prepared = co_await self->prepareExistingPreferenceForUserStart(session);
        if (!prepared) co_return prepared;
        // Validates the session on every attempt, because the preparation before each one
        // suspends.
        auto attempt = [&]() -> Result<void> {
          auto valid = self->validateSession(session);
          if (!valid) return valid;
          return self->startVPNTunnel(std::nullopt);
        };
        auto first = attempt();
        // Success and errors of other kinds end here. A stale preference is prepared afresh and
        // started once more, and that second result is final, so there are at most two starts.
        if (first || !isRetryableStalePreferenceError(first.error())) co_return first;
        auto again = co_await self->prepareExistingPreferenceForUserStart(session);
        if (!again) co_return again;
        co_return attempt();
      }));
  co_return r;
}

Result<void> VPNManager::performStartEnrolmentTunnel(const EnrolmentStartOptions& options) {
  host::PropertyDictionary dictionary;
  // A setup key is sent together with the device name; the other alternative sends only the
  // sign-in mode. The provider thus never receives both from here.
  if (const auto* setup = std::get_if<EnrolmentStartOptions::SetupKey>(&options.value)) {
    dictionary[std::string(TunnelStartOptions::setupKey)] = std::string(setup->key.reveal());
    dictionary[std::string(TunnelStartOptions::deviceName)] = setup->deviceName;
  } else {
    dictionary[std::string(TunnelStartOptions::authMode)] =
        std::string(TunnelStartOptions::authModeEnabled);
  }
  return startVPNTunnel(std::move(dictionary));
}

Async<void> VPNManager::startEnrolmentTunnel(EnrolmentStartOptions options) {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r,
               withAuthorityTransaction<void>(
                   TaskScope{}, [self, options = std::move(options)](TaskScope) -> Async<void> {
                     co_return self->performStartEnrolmentTunnel(options);
                   }));
  co_return r;
}

Async<bool> VPNManager::startTunnelIfNeeded(PostSsoStartMode mode) {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r,
               withAuthorityTransaction<bool>(TaskScope{}, [self, mode](TaskScope) -> Async<bool> {
                 // Any status but disconnected counts as running when a provider session exists,
                 // so a connecting or disconnecting tunnel also gives false. Without a loaded
                 // configuration the test falls through and startVPNTunnel() reports
                 // managerNotLoaded.
                 if (self->manager_ && self->service_->has_provider_session(*self->manager_) &&
                     self->connectionStatus() != NEVPNStatus::disconnected) {
                   co_return false;
                 }
                 std::optional<host::PropertyDictionary> options;
                 if (mode == PostSsoStartMode::authMode) {
                   options.emplace();
                   (*options)[std::string(TunnelStartOptions::authMode)] =
                       std::string(TunnelStartOptions::authModeEnabled);
                 }
                 auto started = self->startVPNTunnel(std::move(options));
                 if (!started) co_return fail(started.error());
                 co_return true;
               }));
  co_return r;
}

// ---- stops and settling ----

asio::awaitable<bool> VPNManager::stopTunnel(std::function<bool()> shouldCommit) {
  auto self = shared_from_this();
  AsyncSerialGate::Operation<bool> operation =
      [self, shouldCommit = std::move(shouldCommit)](TaskScope) -> asio::awaitable<bool> {
    // Asked when the gate reaches the stop, not when it was requested, so a caller can still
    // withdraw it while it is queued. True means that the stop was committed, even with no
    // configuration loaded; it does not wait for the disconnect.
    if (!shouldCommit()) co_return false;
    if (self->manager_) self->service_->stop(*self->manager_);
    co_return true;
  };
  ORVANE_AWAIT(auto r, gate_.enqueue<bool>(TaskScope{}, std::move(operation)));
  co_return r;
}

Async<void> VPNManager::waitForOSDisconnected(
    async::Duration timeout, std::function<std::optional<PlatformError>()> refused) {
  auto deadline = clock_->now() + timeout;
  while (true) {
    auto status = connectionStatus();
    // The status comes before the refusal and the deadline, so a tunnel that is already down is a
    // success even with a zero timeout or a refusal on record.
    if (!manager_ || status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected) {
      co_return Result<void>{};
    }
    if (auto refusal = refused ? refused() : std::nullopt) co_return fail(std::move(*refusal));
    if (clock_->now() >= deadline) co_return fail(Error::stopTimeout);
    try {
      ORVANE_AWAIT_DISCARD(async::sleep_for(*clock_, pollStep));
    } catch (const boost::system::system_error&) {
      co_return fail(TaskCancelled{});
    }
    // Keeps the published state moving, for example to disconnecting, while the caller waits.
    refreshOSStatus();
  }
}

Async<void> VPNManager::stopFirstIfNeeded() {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r,
               withAuthorityTransaction<void>(TaskScope{}, [self](TaskScope) -> Async<void> {
                 if (!self->manager_ || self->connectionStatus() == NEVPNStatus::disconnected) {
                   co_return Result<void>{};
                 }
                 // A stop the provider refuses (it would end another user's sign-in) is said in
                 // the refusal's words, not as a stop that never came.
                 struct Refusal {
                   std::mutex mutex;
                   std::optional<PlatformError> error;
                 };
                 auto refusal = std::make_shared<Refusal>();
                 self->service_->stop(*self->manager_,
                                      [refusal](std::optional<PlatformError> error) {
                                        std::lock_guard lock(refusal->mutex);
                                        refusal->error = std::move(error);
                                      });
                 // Waits inside the gate entry, so an operation queued behind it, such as a new
                 // start, does not begin while the old tunnel is still going down.
                 auto waited = co_await self->waitForOSDisconnected(
                     stopWait, [refusal]() -> std::optional<PlatformError> {
                       std::lock_guard lock(refusal->mutex);
                       return refusal->error;
                     });
                 co_return waited;
               }));
  co_return r;
}

Async<void> VPNManager::waitForOSSettled(async::Duration timeout) {
  auto self = shared_from_this();
  auto start = clock_->now();
  auto deadline = start + timeout;
  // Just after a start the system may still report disconnected. Until graceEnd that is read as
  // not yet begun, and after it as the final answer.
  auto graceEnd = start + settleGrace;
  while (true) {
    if (clock_->now() >= deadline) co_return fail(Error::settleTimeout);
    try {
      ORVANE_AWAIT_DISCARD(async::sleep_for(*clock_, pollStep));
    } catch (const boost::system::system_error&) {
      co_return fail(TaskCancelled{});
    }
    // An invalid status of a loaded configuration settles at once, without the grace period. With
    // no configuration the status is invalid as well, but that case goes through the disconnected
    // branch below.
    if (manager_ && connectionStatus() == NEVPNStatus::invalid) {
      refreshOSStatus();
      co_return Result<void>{};
    }
    refreshOSStatus();
    const auto& state = osTunnelState_.get().value();
    if (std::holds_alternative<contract::TunnelState::Connecting>(state) ||
        std::holds_alternative<contract::TunnelState::Disconnecting>(state)) {
      continue;
    }
    if (std::holds_alternative<contract::TunnelState::Disconnected>(state) &&
        clock_->now() < graceEnd) {
      // Puts back the connecting state that the refresh above replaced, so that the interface does
      // not settle on disconnected during the grace period.
      osTunnelState_.set(contract::TunnelState::connecting());
      continue;
    }
    co_return Result<void>{};
  }
}

asio::awaitable<std::optional<PlatformError>> VPNManager::fetchLastDisconnectError() {
  // An empty result can mean that there was no error or that there was no session to ask.
  if (!manager_ || !service_->has_provider_session(*manager_)) co_return std::nullopt;
  using R = std::optional<PlatformError>;
  auto service = service_;
  // A copy, because manager_ may be replaced or cleared while the answer is pending.
  auto configuration = *manager_;
  ORVANE_AWAIT(auto r, awaitCallback<R>([service, configuration](std::function<void(R)> done) {
                 service->fetch_last_disconnect_error(configuration, std::move(done));
               }));
  co_return r;
}

// ---- On-Demand ----

asio::awaitable<OnDemandApplyResult> VPNManager::performApplyOnDemand(
    bool enabled, std::vector<OnDemandRule> rules) {
  using R = OnDemandApplyResult;
  // The full load comes first, so the change is applied to the configuration as it is now stored.
  // It also creates one if there was none.
  auto loaded = co_await performLoad();
  if (!loaded) co_return R{R::MutationFailed{describe(loaded.error())}};
  if (!manager_) {
    co_return R{R::MutationFailed{std::string(errorDescription(Error::managerNotLoaded))}};
  }
  // Taken after performLoad(), which advances the epoch itself. The old flag and rules are kept so
  // that a failed save can restore manager_.
  auto epoch = authorityEpoch_;
  auto previousFlag = manager_->isOnDemandEnabled;
  auto previousRules = manager_->onDemandRules;
  manager_->isOnDemandEnabled = enabled;
  // Disabling stores an empty rule list and ignores the rules passed in.
  manager_->onDemandRules =
      enabled ? host::PropertyArray(rules.begin(), rules.end()) : host::PropertyArray{};
  ORVANE_AWAIT(auto saved, save(*manager_));
  if (!saved) {
    if (manager_) {
      manager_->isOnDemandEnabled = previousFlag;
      manager_->onDemandRules = previousRules;
    }
    co_return R{R::MutationFailed{describe(saved.error())}};
  }
  // From here on the preference is already saved, so later trouble is reported as a succeeded
  // mutation with a failed reload. Reporting a failed mutation would tell the caller that nothing
  // had changed.
  if (authorityEpoch_ != epoch) {
    co_return R{R::MutationSucceeded{OnDemandReloadOutcome{OnDemandReloadOutcome::Failed{
        "VPN authority changed after the On-Demand preference was saved."}}}};
  }
  ORVANE_AWAIT(auto reloaded, reload(*saved));
  if (!reloaded) {
    co_return R{R::MutationSucceeded{
        OnDemandReloadOutcome{OnDemandReloadOutcome::Failed{describe(reloaded.error())}}}};
  }
  if (authorityEpoch_ != epoch) {
    co_return R{R::MutationSucceeded{OnDemandReloadOutcome{OnDemandReloadOutcome::Failed{
        "VPN authority changed while reloading the saved On-Demand preference."}}}};
  }
  // The flag is read before the move, and from the reloaded configuration, so the answer tells
  // what was stored and not what was requested.
  bool flag = reloaded->isOnDemandEnabled;
  installManager(std::move(*reloaded), epoch);
  co_return R{R::MutationSucceeded{OnDemandReloadOutcome{OnDemandReloadOutcome::Applied{flag}}}};
}

asio::awaitable<OnDemandApplyResult> VPNManager::applyOnDemand(bool enabled,
                                                               std::vector<OnDemandRule> rules,
                                                               std::function<bool()> shouldCommit) {
  auto self = shared_from_this();
  AsyncSerialGate::Operation<OnDemandApplyResult> operation =
      [self, enabled, rules = std::move(rules),
       shouldCommit = std::move(shouldCommit)](TaskScope) -> asio::awaitable<OnDemandApplyResult> {
    // Decided when the gate reaches this change, so a request overtaken by a newer one can end as
    // superseded without loading or saving anything.
    if (!shouldCommit()) co_return OnDemandApplyResult{OnDemandApplyResult::Superseded{}};
    // A supplied performer replaces the whole built-in path, including the load and save, but
    // still runs within the gate entry.
    if (self->onDemandPerformer_) {
      ORVANE_AWAIT(auto answer, (*self->onDemandPerformer_)(enabled, rules));
      co_return answer;
    }
    ORVANE_AWAIT(auto answer, self->performApplyOnDemand(enabled, rules));
    co_return answer;
  };
  ORVANE_AWAIT(auto r, gate_.enqueue<OnDemandApplyResult>(TaskScope{}, std::move(operation)));
  co_return r;
}

Async<bool> VPNManager::loadOnDemandEnabled() {
  auto self = shared_from_this();
  ORVANE_AWAIT(auto r,
               withAuthorityTransaction<bool>(TaskScope{}, [self](TaskScope) -> Async<bool> {
                 // Reading the flag goes through performLoad(), so this call also saves the
                 // configuration and creates one if none exists.
                 auto loaded = co_await self->performLoad();
                 if (!loaded) co_return fail(loaded.error());
                 if (!self->manager_) co_return fail(Error::managerNotLoaded);
                 co_return self->manager_->isOnDemandEnabled;
               }));
  co_return r;
}

}  // namespace orvane::app

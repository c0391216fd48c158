// The orchestrator's network side: the physical underlay its core sockets are bound to, the host's
// DNS servers fed to its core objects, and its ownership of the tunnel for the configure road.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "lib/async/time.h"
#include "lib/log/log.h"
#include "platform/orchestrator/orchestrator_internal.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// Prepares the protectors for the sign-in and datapath underlays, rebuilds what depended on one
// when it is invalidated, and passes host DNS changes to the matching core object. Callbacks from
// protectors and DNS controllers post their work to the strand, where the handlers first check
// that the protector or session is still the one in use and otherwise drop the event. Session
// references are guarded by refsLock_ and protector references by underlayRefs_; protectors are
// stopped and DNS controllers called once that access has ended. Typed network failures go through
// networkFailure, so that a start can later be completed with the matching system error object.
constexpr double kUnderlayPrepareLimit = 30.0;
// In seconds, and equal to the 250 ms sleep in constructionDNS: a sleep begins only if it should
// end before the deadline. Change the two together.
constexpr double kConstructionDNSStep = 0.25;
constexpr std::size_t kRememberedNetworkFailures = 8;

// Separates DNS states worth polling again from errors that constructionDNS returns at once, even
// with time left before its deadline.
bool retryable(HostDNSError error) {
  return error == HostDNSError::unreadable || error == HostDNSError::empty || error == HostDNSError::ambiguous ||
         error == HostDNSError::transitioning;
}

bool dead(ExitUnderlayPhase phase) {
  return phase == ExitUnderlayPhase::invalidated || phase == ExitUnderlayPhase::stopped;
}

// Lets the invalidation handler be attached once the protector exists.
struct InvalidationForwarder {
  std::mutex lock;
  std::function<void()> onFire;
  void fire() {
    // The handler is copied under the lock and called after its release, so a handler that leads
    // back to fire() does not deadlock on this mutex.
    std::function<void()> f;
    {
      std::lock_guard guard(lock);
      f = onFire;
    }
    if (f) f();
  }
};

// A host that applies the core's configuration itself (the applyTunnelSettings hook): the settings
// built from it are checked and admitted as usual, then the host gets the configuration.
class HookTunnelTarget final : public TunnelSettingsTarget {
 public:
  // config is the address of the orchestrator's configuring_ pointer, not of a configuration. It
  // is read when settings arrive, so the target can be made before a configuration is in progress,
  // but the pointer it refers to must outlive the target.
  HookTunnelTarget(std::function<CoreResult<void>(const CoreTunnelConfig&)> apply,
                   std::function<std::optional<int>()> descriptor, const CoreTunnelConfig* const* config)
      : apply_(std::move(apply)), descriptor_(std::move(descriptor)), config_(config) {}
  void setTunnelNetworkSettings(std::optional<host::NetworkSettings>,
                                std::function<void(std::optional<std::string>)> done) override {
    const CoreTunnelConfig* config = *config_;
    if (!config) return done("no configuration in progress");
    auto applied = apply_(*config);
    if (applied) return done(std::nullopt);
    done(description(applied.error()));
  }
  std::optional<int> tunnelFileDescriptor() override { return descriptor_ ? descriptor_() : std::nullopt; }

 private:
  std::function<CoreResult<void>(const CoreTunnelConfig&)> apply_;
  std::function<std::optional<int>()> descriptor_;
  const CoreTunnelConfig* const* config_;
};

}  // namespace

// Tunnel ownership for the configure road --------------------------------------------------------

bool Orchestrator::whileOwner(const std::string& session, const std::function<void()>& inside) {
  // Held across both the comparison and inside(), so the session cannot change between them.
  // inside() must not take refsLock_ again, and other locks it takes must follow the order given
  // in orchestrator.h. With no session set the comparison fails and inside() is not run.
  std::lock_guard refs(refsLock_);
  if (refs_.dnsSession != session) return false;
  inside();
  return true;
}

TunnelOwnership::ConfigureCall Orchestrator::beginConfigureCall() {
  ConfigureCall call;
  std::lock_guard refs(refsLock_);
  // Wrapping round would break the rising order of call numbers, so the process ends instead.
  if (refs_.configureCount == std::numeric_limits<int>::max()) std::abort();
  call.number = ++refs_.configureCount;
  call.startGate = refs_.startGate;
  // tunnelTarget wins when both hooks are set. With neither, provider stays as ConfigureCall
  // initialised it.
  if (options_.hooks.tunnelTarget) {
    call.provider = options_.hooks.tunnelTarget();
  } else if (options_.hooks.applyTunnelSettings) {
    call.provider = std::make_shared<HookTunnelTarget>(options_.hooks.applyTunnelSettings,
                                                       options_.hooks.tunnelDescriptor, &configuring_);
  }
  return call;
}

// Stores the servers only if session still owns the tunnel, then tells the controllers after
// releasing refsLock_. The sign-in controller is told under its own session identifier, copied
// while the lock was held, because the two controllers run separate sessions.
void Orchestrator::recordAppliedTunnelDNS(const std::vector<std::string>& dns, const std::string& session) {
  std::optional<std::string> authSession;
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return;
    refs_.appliedTunnelDNS = dns;
    authSession = refs_.authDNSSession;
  }
  if (hostDNS_) hostDNS_->didApplyTunnelSettings(dns, session);
  if (authSession && authHostDNS_) authHostDNS_->didApplyTunnelSettings(dns, *authSession);
}

// Takes latestLock_ itself; the caller must not hold it. In the order given in orchestrator.h the
// latest facts come after the session references, so refsLock_ may already be held here.
void Orchestrator::storeDeviceAddressLocked(const std::string& address) {
  std::lock_guard guard(latestLock_);
  latest_.deviceAddress = address;
}

// Start failures as the operating system sees them -----------------------------------------------

Error Orchestrator::networkFailure(StartFailure failure) {
  // Converts the typed failure to the Error that callers pass around, and remembers the pair so
  // that startErrorObject can get the typed value back from that Error.
  Error error = std::holds_alternative<HostDNSError>(failure)
                    ? toProviderError(std::get<HostDNSError>(failure))
                    : std::holds_alternative<ExitUnderlayProtectorError>(failure)
                          ? toProviderError(std::get<ExitUnderlayProtectorError>(failure))
                          : std::get<Error>(failure);
  std::lock_guard guard(networkFailureLock_);
  // Keeps the list bounded: with eight pairs held, a ninth first removes the oldest.
  if (networkFailures_.size() == kRememberedNetworkFailures) networkFailures_.erase(networkFailures_.begin());
  networkFailures_.emplace_back(error, std::move(failure));
  return error;
}

host::ipc::Error Orchestrator::startErrorObject(const Error& error) const {
  std::lock_guard guard(networkFailureLock_);
  // Searched from the newest, so when equal errors were recorded more than once the latest typed
  // failure is used. An Error that was not recorded, or has since been dropped from the list, is
  // wrapped as it is.
  for (auto it = networkFailures_.rbegin(); it != networkFailures_.rend(); ++it)
    if (it->first == error) return startGateNSError(it->second);
  return startGateNSError(StartFailure{error});
}

// Returns false without a gate; otherwise the result is the gate's own answer to this completion.
bool Orchestrator::completeStart(const std::shared_ptr<StartCompletionGate>& gate, const Error& error) const {
  if (!gate) return false;
  return gate->completeWithError(startErrorObject(error));
}

// Underlay protection ----------------------------------------------------------------------------

std::uint64_t Orchestrator::currentAuthGeneration() {
  return underlayRefs_.with([](UnderlayRefs& r) { return r.authGeneration; });
}

// The protector needs its callback at construction, but the callback needs the protector, so a
// forwarder is passed in first and given its handler afterwards.
std::shared_ptr<ExitUnderlayProtector> Orchestrator::makeProtector(bool datapath) {
  auto forwarder = std::make_shared<InvalidationForwarder>();
  auto protector = ExitUnderlayProtector::make(options_.underlay(), [forwarder] { forwarder->fire(); });
  std::weak_ptr<ExitUnderlayProtector> weakProtector = protector;
  std::weak_ptr<Orchestrator> weakSelf = weak_from_this();
  std::lock_guard guard(forwarder->lock);
  // Weak references, because the protector's callback holds the forwarder and the forwarder holds
  // this handler: a shared pointer to the protector here would form a cycle and keep it alive for
  // good.
  forwarder->onFire = [weakProtector, weakSelf, datapath] {
    auto source = weakProtector.lock();
    if (!source) return;
    auto self = weakSelf.lock();
    if (!self) return;
    // The coroutine takes its state as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone by the time the strand runs the task.
    auto task = [](std::weak_ptr<Orchestrator> weak, std::shared_ptr<ExitUnderlayProtector> source,
                   bool datapath) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      if (datapath) {
        auto handling = self->handleDatapathUnderlayInvalidation(std::move(source));
        co_await std::move(handling);
      } else {
        auto handling = self->handleAuthUnderlayInvalidation(std::move(source));
        co_await std::move(handling);
      }
    };
    asio::co_spawn(self->strand_, task(weakSelf, std::move(source), datapath), asio::detached);
  };
  return protector;
}

// Readies a protector, or runs the hook when no underlay is configured, and on success moves
// authGeneration forward by one. A failed prepare leaves the generation as it was.
asio::awaitable<CoreResult<void>> Orchestrator::prepareAuthUnderlay() {
  auto self = shared_from_this();
  if (providerStopping_) co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
  std::shared_ptr<ExitUnderlayProtector> protector;
  if (options_.underlay) {
    std::shared_ptr<ExitUnderlayProtector> replaced;
    protector = underlayRefs_.with([&](UnderlayRefs& r) {
      // Replaces only an invalidated or stopped protector; one that is merely unprepared is kept
      // and prepared below. prepareDatapathUnderlay is stricter and replaces any that is not
      // prepared.
      if (!r.authProtector || dead(r.authProtector->phase())) {
        replaced = std::exchange(r.authProtector, makeProtector(false));
      }
      return r.authProtector;
    });
    if (replaced) replaced->stop();
    auto preparing = protector->ensurePrepared(kUnderlayPrepareLimit);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      if (prepared.error() == ExitUnderlayProtectorError::timeout) {
        log_->error("auth underlay prepare timed out facts={}", describe(protector->lastFacts()));
      }
      co_return tl::unexpected(networkFailure(prepared.error()));
    }
  } else if (options_.hooks.prepareAuthUnderlay) {
    auto preparing = options_.hooks.prepareAuthUnderlay();
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
  }
  // Checked again because a stop may have begun while the coroutine was suspended.
  if (providerStopping_) co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
  bool advanced = underlayRefs_.with([&](UnderlayRefs& r) {
    // Fails if the protector was swapped during the wait or the counter is at its maximum. On the
    // hook path protector is null, so the slot must be empty too.
    if (r.authProtector != protector || r.authGeneration == std::numeric_limits<std::uint64_t>::max()) return false;
    ++r.authGeneration;
    return true;
  });
  if (!advanced) co_return tl::unexpected(configuration("auth underlay generation overflow"));
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> Orchestrator::prepareDatapathUnderlay() {
  auto self = shared_from_this();
  if (!options_.underlay) {
    if (!options_.hooks.prepareDatapathUnderlay) co_return CoreResult<void>{};
    auto preparing = options_.hooks.prepareDatapathUnderlay();
    co_return co_await std::move(preparing);
  }
  std::shared_ptr<ExitUnderlayProtector> replaced;
  auto protector = underlayRefs_.with([&](UnderlayRefs& r) {
    // An already prepared protector is reused, such as the one a previous successful call left
    // here.
    if (!r.datapathProtector || !r.datapathProtector->isPrepared()) {
      replaced = std::exchange(r.datapathProtector, makeProtector(true));
    }
    return r.datapathProtector;
  });
  if (replaced) replaced->stop();
  auto preparing = protector->ensurePrepared(kUnderlayPrepareLimit);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    if (prepared.error() == ExitUnderlayProtectorError::timeout) {
      log_->error("datapath underlay prepare timed out facts={}", describe(protector->lastFacts()));
    }
    co_return tl::unexpected(networkFailure(prepared.error()));
  }
  // An invalidation or a second prepare may have put another protector in the slot during the
  // wait; success here would then vouch for one no longer in use.
  bool same = underlayRefs_.with([&](UnderlayRefs& r) { return r.datapathProtector == protector; });
  if (!same) co_return tl::unexpected(configuration("datapath underlay replaced during prepare"));
  co_return CoreResult<void>{};
}

// Retires the failed protector, puts an unprepared one in its place and, if a sign-in client is
// live, has its owner ensured again. A repeated event from the same protector ends at the first
// check, since the slot no longer holds it.
asio::awaitable<void> Orchestrator::handleAuthUnderlayInvalidation(std::shared_ptr<ExitUnderlayProtector> source) {
  auto self = shared_from_this();
  if (providerStopping_) co_return;
  bool current = underlayRefs_.with([&](UnderlayRefs& r) {
    if (r.authProtector != source) return false;
    // Stops at the maximum instead of wrapping to 0, where old generation numbers would come round
    // again. prepareAuthUnderlay refuses to go on from that value.
    if (r.authGeneration != std::numeric_limits<std::uint64_t>::max()) ++r.authGeneration;
    return true;
  });
  if (!current) co_return;
  source->stop();
  auto fresh = makeProtector(false);
  underlayRefs_.with([&](UnderlayRefs& r) { r.authProtector = fresh; });
  // Set before the live check, so the mark remains even when there is no live client to recover
  // now.
  authUnderlayStale_ = true;
  log_->error("auth underlay invalidated — borrowed sockets fail closed");
  if (!authOwner_.live()) co_return;
  auto ensuring = ensureAuthoritativeAuthOwner();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) log_->error("live auth underlay recovery failed: {}", description(ensured.error()));
}

// Stops the datapath and starts it again on the same profile with a new protector. Nothing happens
// if the provider is stopping, the event comes from a replaced protector, no session is set, or a
// reconnect is already under way. Every exit after the flag is set must clear
// underlayReconnecting_, or later invalidations would be ignored.
asio::awaitable<void> Orchestrator::handleDatapathUnderlayInvalidation(std::shared_ptr<ExitUnderlayProtector> source) {
  auto self = shared_from_this();
  if (providerStopping_) co_return;
  if (underlayRefs_.with([&](UnderlayRefs& r) { return r.datapathProtector != source; })) co_return;
  {
    std::lock_guard refs(refsLock_);
    if (!refs_.dnsSession) co_return;
  }
  if (underlayReconnecting_) co_return;
  const std::string transition = freshIdentifier();
  underlayReconnecting_ = true;
  log_->error("datapath underlay invalidated — owned stop/reconnect");
  recordTerminal(configuration("physical underlay changed"));
  // Read before the stop, so the stop uses up part of the 30 seconds given for DNS: one that takes
  // 12 seconds leaves 18 for the start.
  const double t0 = uptime();

  std::optional<Error> failure;
  auto stopping = stopDatapathOnly(transition);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    failure = stopped.error();
  } else {
    // The stop suspended this handler, so what it read earlier is checked again before anything is
    // started.
    bool same = underlayRefs_.with([&](UnderlayRefs& r) { return r.datapathProtector == source; });
    if (providerStopping_ || !same || !profile_) {
      underlayReconnecting_ = false;
      co_return;
    }
    auto fresh = makeProtector(true);
    underlayRefs_.with([&](UnderlayRefs& r) { r.datapathProtector = fresh; });
    source->stop();
    auto starting = startSession(profile_, false, t0 + 30.0);
    auto started = co_await std::move(starting);
    if (!started) failure = started.error();
  }
  // A failure ends the tunnel only while datapathTransition_ still holds this handler's identifier
  // and the provider is not stopping; otherwise it is left to whatever took over.
  if (failure && !providerStopping_ && datapathTransition_ == transition) {
    // The plain Error does not carry the protector's error type, so the system error object is
    // rebuilt to recognise a timeout. This affects only the extra log line.
    if (startErrorObject(*failure).domain == "OrvaneTunnel.ExitUnderlayProtectorError" &&
        startErrorObject(*failure).code == static_cast<std::int64_t>(ExitUnderlayProtectorError::timeout)) {
      auto protector = underlayRefs_.with([](UnderlayRefs& r) { return r.datapathProtector; });
      log_->error("underlay reconnect timed out facts={}", describe(protector ? protector->lastFacts() : std::nullopt));
    }
    log_->error("underlay reconnect failed: {}", description(*failure));
    recordTerminal(*failure, "Configuration");
    underlayReconnecting_ = false;
    cancelTunnelAndExit(*failure);
    co_return;
  }
  underlayReconnecting_ = false;
}

// Copies both references out and stops them after the access ends. The protectors stay in their
// slots, and the generation moves on so that the old one no longer matches.
void Orchestrator::stopProtectors() {
  std::shared_ptr<ExitUnderlayProtector> auth;
  std::shared_ptr<ExitUnderlayProtector> datapath;
  underlayRefs_.with([&](UnderlayRefs& r) {
    if (r.authGeneration != std::numeric_limits<std::uint64_t>::max()) ++r.authGeneration;
    auth = r.authProtector;
    datapath = r.datapathProtector;
  });
  if (auth) auth->stop();
  if (datapath) datapath->stop();
  authUnderlayStale_ = true;
}

// Host DNS -----------------------------------------------------------------------------------------

double Orchestrator::uptime() const {
  // Seconds on the injected clock. Deadlines such as t0 + 30.0 are readings of this same clock and
  // must not be compared with wall time.
  return std::chrono::duration<double>(options_.clock->now().time_since_epoch()).count();
}

void Orchestrator::startHostDNS(const std::string& session) {
  if (!hostDNS_) return;
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  // Only a weak reference is kept, so a running controller does not keep the orchestrator alive;
  // the update is then posted to the strand, where client_ and dnsSession_ are read.
  hostDNS_->start(session, true, [weak](HostDNSController::Update update) {
    auto self = weak.lock();
    if (!self) return;
    auto task = [](std::weak_ptr<Orchestrator> weak, HostDNSController::Update update) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto applying = self->applyHostDNSUpdate(std::move(update));
      co_await std::move(applying);
    };
    asio::co_spawn(self->strand_, task(weak, std::move(update)), asio::detached);
  });
}

asio::awaitable<void> Orchestrator::applyHostDNSUpdate(HostDNSController::Update update) {
  // An update may have been queued before its session ended or was replaced, so it is dropped
  // unless session, client and controller are all still there.
  if (!dnsSession_ || *dnsSession_ != update.session || !client_ || !hostDNS_) co_return;
  auto client = client_;
  hostDNS_->apply(update, [client](const std::vector<std::string>& servers) -> tl::expected<void, std::string> {
    auto pushed = client->onUpdatedHostDns(servers);
    if (!pushed) return tl::unexpected(description(pushed.error()));
    return {};
  });
}

std::string Orchestrator::startAuthHostDNS(std::shared_ptr<CoreAuthClient> owner,
                                           std::optional<std::uint64_t> generation) {
  const std::string session = freshIdentifier();
  // The binding is set before the controller starts, because applyAuthHostDNSUpdate drops updates
  // whose session does not match it.
  authDNSBinding_ = AuthDNSBinding{std::move(owner), generation, session};
  std::vector<std::string> tunnelDNS;
  {
    std::lock_guard refs(refsLock_);
    refs_.authDNSSession = session;
    tunnelDNS = refs_.appliedTunnelDNS;
  }
  if (!authHostDNS_) return session;
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  authHostDNS_->start(session, true, [weak](HostDNSController::Update update) {
    auto self = weak.lock();
    if (!self) return;
    auto task = [](std::weak_ptr<Orchestrator> weak, HostDNSController::Update update) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto applying = self->applyAuthHostDNSUpdate(std::move(update));
      co_await std::move(applying);
    };
    asio::co_spawn(self->strand_, task(weak, std::move(update)), asio::detached);
  });
  // Servers applied before this session existed are handed over here; recordAppliedTunnelDNS
  // reports only those applied from now on.
  authHostDNS_->didApplyTunnelSettings(std::move(tunnelDNS), session);
  return session;
}

void Orchestrator::stopAuthHostDNS(const std::optional<std::string>& session) {
  // A caller naming a session stops only that one, so late cleanup for an old session leaves its
  // successor running. Without a name, whichever session is bound is stopped.
  if (session && (!authDNSBinding_ || authDNSBinding_->session != *session)) return;
  // Binding and session reference are cleared before the controller stops, so updates still queued
  // on the strand find no binding and are dropped.
  authDNSBinding_.reset();
  {
    std::lock_guard refs(refsLock_);
    refs_.authDNSSession.reset();
  }
  if (authHostDNS_) authHostDNS_->stop();
}

asio::awaitable<void> Orchestrator::applyAuthHostDNSUpdate(HostDNSController::Update update) {
  if (!authDNSBinding_ || authDNSBinding_->session != update.session || !authHostDNS_) co_return;
  const auto& binding = *authDNSBinding_;
  // A binding with a generation is valid only while the sign-in slot still holds that owner in
  // that generation and is neither stopped nor being replaced. A binding without one skips this
  // test and relies on the session match alone.
  if (binding.generation && (authOwner_.isStopped || authOwner_.isReplacing ||
                             authOwner_.generation != *binding.generation || authOwner_.owner != binding.owner)) {
    co_return;
  }
  auto owner = binding.owner;
  authHostDNS_->apply(update, [owner](const std::vector<std::string>& servers) -> tl::expected<void, std::string> {
    auto pushed = owner->onUpdatedHostDns(servers);
    if (!pushed) return tl::unexpected(description(pushed.error()));
    return {};
  });
}

// Returns the DNS servers needed to build the core client, polling while the network settles.
// Without a deadline the first error is final.
asio::awaitable<CoreResult<std::vector<std::string>>> Orchestrator::constructionDNS(std::optional<double> deadline,
                                                                                     std::string transition) {
  auto self = shared_from_this();
  if (!hostDNS_) {
    if (!options_.hooks.constructionDNS) co_return std::vector<std::string>{};
    auto resolving = options_.hooks.constructionDNS(deadline);
    co_return co_await std::move(resolving);
  }
  bool waited = false;
  auto servers = hostDNS_->serversForConstruction();
  while (!servers) {
    auto kind = servers.error();
    // With a deadline of 130.0, an uptime of 129.7 gives 129.95 and allows another sleep, while
    // 129.8 gives 130.05 and returns the error.
    if (!retryable(kind) || !deadline || *deadline <= uptime() + kConstructionDNSStep) {
      co_return tl::unexpected(networkFailure(kind));
    }
    if (!waited) {
      log_->info("waiting for network DNS after underlay change reason={}", host::log_token(kind));
      waited = true;
    }
    try {
      auto sleeping = async::sleep_for(*options_.clock, std::chrono::milliseconds(250));
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      co_return tl::unexpected(Error{Cancelled{}});
    }
    // After each sleep the start must still be admitted and still be the current transition, or an
    // outdated start would go on with servers meant for a newer one.
    if (auto admitted = requireDatapathStartAdmission(); !admitted) co_return tl::unexpected(admitted.error());
    if (datapathTransition_ != transition) co_return tl::unexpected(configuration("datapath start was superseded"));
    servers = hostDNS_->serversForConstruction();
  }
  if (waited) log_->info("network DNS available after underlay change");
  co_return std::move(*servers);
}

}  // namespace orvane::provider

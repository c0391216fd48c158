/*
 * Keeps at most one core client and its run alive, and controls when the next may replace them. A
 * start passes admission, prepares the underlay, resolves DNS, builds a client and spawns its run
 * on a separate strand; core callbacks then return with a session identifier and are checked
 * against the current one. Stopping goes through a retirement that ends the session, drains
 * pending effects, clears host settings and releases the client, and only a completed stop reopens
 * admission. Lifecycle fields belong to the owner's strand, while refs_ under refsLock_ holds the
 * copies that callbacks read from other threads.
 */
#include "platform/orchestrator/datapath_owner.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <limits>

#include "lib/async/time.h"
#include "lib/log/log.h"
#include "platform/orchestrator/host_dns_updates.h"
#include "platform/orchestrator/support.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// In seconds, equal to the 250 ms sleep in constructionDNS, so that a retry is begun only if its
// sleep would end before the deadline.
constexpr double kConstructionDNSStep = 0.25;

// The kinds that constructionDNS waits out while it has a deadline; other kinds end the start at
// once.
bool retryable(HostDNSError error) {
  return error == HostDNSError::unreadable || error == HostDNSError::empty ||
         error == HostDNSError::ambiguous || error == HostDNSError::transitioning;
}

// Codes that say little about the cause. recordFailure lets a pending sign-in replace them with
// "NeedsLogin", and cancels the tunnel for those that remain. The match is exact, including case.
bool nonSpecific(std::string_view code) {
  static constexpr std::array<std::string_view, 6> codes{"Engine", "Session", "Platform",
                                                         "Panic",  "Signal",  "Management"};
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

// A host that applies the core's configuration itself (the applyTunnelSettings hook): the settings
// built from it are checked and admitted as usual, then the host gets the configuration.
class HookTunnelTarget final : public TunnelSettingsTarget {
 public:
  // The config argument points at the owner's configuring_ pointer, not at a configuration, so the
  // target sees whichever one is in progress when it is called. The target must not outlive the
  // owner that holds that pointer.
  HookTunnelTarget(std::function<CoreResult<void>(const api::TunnelConfig&)> apply,
                   std::function<std::optional<int>()> descriptor,
                   const api::TunnelConfig* const* config)
      : apply_(std::move(apply)), descriptor_(std::move(descriptor)), config_(config) {}
  // The built settings are ignored because the host works from the raw configuration. The
  // completion runs before this returns, once on each path.
  void setTunnelNetworkSettings(std::optional<host::NetworkSettings>,
                                std::function<void(std::optional<std::string>)> done) override {
    const api::TunnelConfig* config = *config_;
    // The pointer is set only while configureTunnel runs; a later call finds null and reports an
    // error instead of reading a configuration that has gone.
    if (!config) return done("no configuration in progress");
    auto applied = apply_(*config);
    if (applied) return done(std::nullopt);
    done(description(applied.error()));
  }
  std::optional<int> tunnelFileDescriptor() override {
    return descriptor_ ? descriptor_() : std::nullopt;
  }

 private:
  std::function<CoreResult<void>(const api::TunnelConfig&)> apply_;
  std::function<std::optional<int>()> descriptor_;
  const api::TunnelConfig* const* config_;
};

// The datapath session's callbacks: every call names its session, so a stale session is refused
// or ignored.
class DatapathSessionPlatform final : public CoreSessionPlatform {
 public:
  // The owner holds the client, and the client is handed this object, so a strong pointer back
  // could keep all three alive. Each callback locks the owner for its own duration and does
  // nothing, or refuses, once the owner is gone.
  DatapathSessionPlatform(std::weak_ptr<DatapathOwner> owner, std::string session)
      : owner_(std::move(owner)), session_(std::move(session)) {}
  bool protectSocket(std::int32_t fd) override {
    auto owner = owner_.lock();
    return owner && owner->protectSocket(fd, session_);
  }
  CoreResult<std::int32_t> configureTunnel(const api::TunnelConfig& config) override {
    auto owner = owner_.lock();
    if (!owner) return tl::unexpected(configuration("tunnel provider is gone"));
    return owner->configureTunnel(config, session_);
  }
  void onStateChange(api::SessionState state) override {
    if (auto owner = owner_.lock()) owner->applyStateChange(session_, state);
  }
  void onPeersUpdate(std::vector<api::PeerInfo> peers) override {
    if (auto owner = owner_.lock()) owner->onPeersUpdate(std::move(peers), session_);
  }
  void onNetworksUpdate(std::vector<NetworkInfo> networks) override {
    if (auto owner = owner_.lock()) owner->onNetworksUpdate(std::move(networks), session_);
  }

 private:
  std::weak_ptr<DatapathOwner> owner_;
  std::string session_;
};

// The one ledger of the process: the given one, or a fresh one.
std::shared_ptr<NetworkSettingsEffectLedger> ledgerOf(const OrchestratorOptions& options) {
  return options.ledger;
}

}  // namespace

// The running core client's task: its end is signalled to the owner's strand, and a stop cancels
// it from there.
struct DatapathOwner::RunHandle {
  // The timer serves as an event: it never expires by itself, and cancelling it wakes the waiters.
  // Waiters loop on `done`, so a wake for another reason, or an end that came before the wait, is
  // handled correctly.
  explicit RunHandle(asio::any_io_executor runStrand, asio::any_io_executor owner)
      : strand(std::move(runStrand)), ended(owner) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor strand;
  // A cancellation signal has no locking of its own, so releaseClient posts the emit to the strand
  // the run executes on.
  asio::cancellation_signal signal;  // run strand only
  asio::steady_timer ended;          // owner's strand only
  bool done = false;                 // owner's strand only
  // Set on the run strand once the core's run returned, before its outcome is handed on (the
  // start may learn of a failure before `done` reaches the owner's strand).
  std::atomic<bool> over{false};
};

DatapathOwner::DatapathOwner(std::shared_ptr<const OrchestratorOptions> options, Parts parts)
    : options_(std::move(options)),
      parts_(std::move(parts)),
      log_(logging::logger("CoreAdapter")),
      selectionGate_(ProviderSelectionGate::make(options_->qualification)),
      configurator_({ledgerOf(*options_), options_->qualification, 30.0, 30.0, {}}),
      transition_(freshIdentifier()) {}

// Sets the gate and the count under one lock, so beginConfigureCall can't pair one start's gate
// with another's count. The first configure call after this gets number 1. Call it before start,
// since construct copies the gate for the run.
void DatapathOwner::beginStart(std::shared_ptr<StartCompletionGate> gate) {
  std::lock_guard guard(refsLock_);
  refs_.startGate = std::move(gate);
  refs_.configureCount = 0;
}

// Copies the gate under the lock and logs outside it. A null result means no start has set a gate,
// and the caller has to handle that.
std::shared_ptr<StartCompletionGate> DatapathOwner::pendingGate(const char* missing) {
  std::shared_ptr<StartCompletionGate> gate;
  {
    std::lock_guard guard(refsLock_);
    gate = refs_.startGate;
  }
  if (!gate) log_->error("{}", missing);
  return gate;
}

std::optional<std::string> DatapathOwner::selectionOwnerToken() const {
  std::lock_guard guard(refsLock_);
  return refs_.selectionOwnerToken;
}

// Without a session the staleness check and the sign-in flag are both skipped. With one, check and
// write happen under the same refsLock_ hold, so stopHostDNS can't end the session between them
// and have an old state written afterwards.
void DatapathOwner::applyStateChange(const std::optional<std::string>& session,
                                     api::SessionState state) {
  {
    std::lock_guard refs(refsLock_);
    if (session && refs_.dnsSession != *session) return;
    // Remembered for recordFailure, which reports a later vague failure as "NeedsLogin" while this
    // is set.
    if (session && state == api::SessionState::needsLogin) refs_.needsSignIn = true;
    if (session && state == api::SessionState::connected) refs_.needsSignIn = false;
    parts_.latest->update([&](LatestState& latest) {
      latest.sessionState = state;
      if (state == api::SessionState::connected) {
        // Only the change into connected counts as a new epoch; a repeated report keeps the first
        // time. For example, connected, connected, connecting, connected raises sessionEpoch by
        // two, because connecting cleared the time in between.
        if (!latest.connectedSince) {
          latest.connectedSince = contract::Date::from(std::chrono::system_clock::now());
          ++latest.sessionEpoch;
        }
      } else {
        latest.connectedSince.reset();
      }
    });
  }
  parts_.latest->post();
}

// True only when nothing of an earlier datapath is left: no stop, retirement, client or run, and a
// ledger that agrees. The answer holds only until the next suspension, which is why start and
// constructionDNS ask again after waiting.
CoreResult<void> DatapathOwner::admission() const {
  bool admitted = !stopping_ && terminalStopFence_ == 0 && !retirement_ && !client_ && !runTask_ &&
                  options_->ledger->ownerAdmissible();
  if (!admitted)
    return tl::unexpected(configuration("previous datapath or settings effects remain owned"));
  return {};
}

// Success means the run has been spawned, not that the tunnel is up; that follows when the core
// calls configureTunnel. A failed run reaches the caller through the start gate instead of this
// result.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::start(std::shared_ptr<CoreProfile> profile,
                                                              bool bareResume,
                                                              std::optional<double> dnsDeadline) {
  auto self = shared_from_this();
  // stop replaces transition_ as its first step. Comparing this copy after a wait shows whether a
  // stop came in between, even if that stop has already finished and admission is open again.
  const std::string transition = transition_;
  if (auto admitted = admission(); !admitted) co_return admitted;
  {
    auto preparing = parts_.underlay->prepareDatapath();
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
  }
  if (auto admitted = admission(); !admitted) co_return admitted;
  if (transition_ != transition)
    co_return tl::unexpected(configuration("datapath start was superseded"));

  std::vector<std::string> dns;
  {
    auto resolving = constructionDNS(dnsDeadline, transition);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      parts_.latest->recordTerminal(resolved.error(), "Configuration");
      co_return tl::unexpected(resolved.error());
    }
    dns = std::move(*resolved);
  }
  {
    // The connecting state appears only once DNS is known, and the previous failure is cleared
    // with it. Everything from here to the spawned run happens without suspending.
    parts_.latest->update([](LatestState& latest) {
      latest.terminalError.reset();
      latest.sessionState = api::SessionState::connecting;
    });
  }
  auto constructed = construct(std::move(profile), bareResume, dns, transition);
  if (!constructed) {
    // Nothing runs after a failure here: record it, so the state reads failed rather than
    // connecting for good.
    parts_.latest->recordTerminal(constructed.error());
    co_return constructed;
  }
  log_->info("runWithoutLogin started; awaiting configureTunnel");
  co_return CoreResult<void>{};
}

// Builds the client and makes it current in one step on the strand. Every check that can fail
// comes before client_ and runTask_ are set, so a failure leaves both empty and no run behind.
CoreResult<void> DatapathOwner::construct(std::shared_ptr<CoreProfile> profile, bool bareResume,
                                          const std::vector<std::string>& dns,
                                          const std::string& transition) {
  auto dir = options_->hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto stateBase = *dir / "server-key.pin";
  if (!options_->ledger->beginOwner()) {
    return tl::unexpected(configuration("settings ownership changed before datapath construction"));
  }
  // Each client gets its own session identifier, fixed in its platform object. Callbacks from an
  // earlier client therefore never match the current session, even when both use the same profile.
  auto session = freshIdentifier();
  auto platform = std::make_shared<DatapathSessionPlatform>(weak_from_this(), session);
  auto client = options_->core->clientFromProfile(profile, "0.0.0.0:0", stateBase, dns, platform);
  if (!client) return tl::unexpected(client.error());
  // Both conditions are required: a pending signed qualification or an unresolved DNS policy each
  // turns exit routing off. The setting applies to the next run, so it has to be made before the
  // run is spawned.
  bool exitRouting = !options_->qualification.signedQualificationPending &&
                     options_->qualification.dnsPolicyResolved;
  if (auto set = (*client)->setExitNodeRoutingEnabledForNextRun(exitRouting); !set) return set;
  // Applies a level that setLogLevel stored earlier. A refusal is ignored, since a log level is no
  // reason to fail a start.
  if (pendingLogLevel_) (void)(*client)->setLogLevel(*pendingLogLevel_);

  client_ = *client;
  dnsSession_ = session;
  auto token = freshIdentifier();
  ownerToken_ = token;
  std::shared_ptr<StartCompletionGate> gate;
  {
    // Published before the run is spawned, so its first callbacks already find their session
    // current. The selection gate admits the token under the same lock that onNetworksUpdate
    // takes, so the two can't be seen out of step.
    std::lock_guard guard(refsLock_);
    refs_.dnsSession = session;
    refs_.selectionOwnerToken = token;
    refs_.needsSignIn = false;
    refs_.bareResume = bareResume;
    selectionGate_->admitDatapath(token);
    gate = refs_.startGate;
  }
  // Comes after client_ and dnsSession_ are set, because applyHostDNSUpdate drops an update that
  // finds either of them missing.
  startHostDNS(session);
  auto handle = std::make_shared<RunHandle>(asio::make_strand(options_->pool), parts_.strand);
  runTask_ = handle;
  // The run gets a weak owner and its own references to client and handle. It can finish and
  // signal its end without keeping the owner alive.
  auto task = run(weak_from_this(), client_, session, gate, transition, handle);
  asio::co_spawn(handle->strand, std::move(task),
                 asio::bind_cancellation_slot(handle->signal.slot(), asio::detached));
  return {};
}

// Waits for the core's run, sorts its result, then hands the end over to the owner's strand. This
// code is on the run strand, so it leaves the lifecycle fields alone and spawns or posts whatever
// needs them.
boost::asio::awaitable<void> DatapathOwner::run(std::weak_ptr<DatapathOwner> self,
                                                std::shared_ptr<CoreClient> client,
                                                std::string session,
                                                std::shared_ptr<StartCompletionGate> gate,
                                                std::string transition,
                                                std::shared_ptr<RunHandle> handle) {
  std::optional<CoreResult<void>> outcome;
  try {
    auto running = client->runWithoutLogin();
    outcome = co_await std::move(running);
  } catch (const boost::system::system_error&) {
    outcome = tl::unexpected(Error{Cancelled{}});
  }
  handle->over = true;
  bool startAnswered = false;
  if (outcome->has_value()) {
    if (auto owner = self.lock()) owner->log_->info("session run loop ended");
  } else if (std::holds_alternative<Cancelled>(outcome->error())) {
    if (auto owner = self.lock()) owner->log_->info("session run loop cancelled");
  } else if (auto owner = self.lock()) {
    const auto recorded = owner->recordFailure(outcome->error(), session, gate);
    startAnswered = recorded == FailureOutcome::startAnswered;
    if (recorded == FailureOutcome::cancel) {
      auto cancelling = owner->cancelAfterSessionFailure(outcome->error(), session, transition);
      // Spawned on the owner's strand because the decision reads stopping_, transition_ and
      // reconnecting_, which may have changed since the failure.
      asio::co_spawn(owner->parts_.strand, std::move(cancelling), asio::detached);
    }
  }
  // Dropped before the end is signalled, so whoever waits for `done` knows that the run no longer
  // holds the client.
  client.reset();
  // The ended run's host DNS stops with it (a newer session's is left alone). A start that
  // learnt of the failure leaves the tunnel down: the run's client is released at once, so the
  // host's settings go and the next start finds the datapath free.
  asio::post(handle->ended.get_executor(), [handle, self, session, startAnswered] {
    auto owner = self.lock();
    if (owner) owner->stopHostDNS(session);
    // Set before the cancel, since a woken waiter checks `done` and would otherwise go back to
    // sleep on a timer that never expires.
    handle->done = true;
    handle->ended.cancel();
    if (owner && startAnswered)
      asio::co_spawn(owner->parts_.strand, owner->releaseEndedRun(), asio::detached);
  });
}

// Releases the client of a run that ended without a stop. A second caller joins the release
// already underway, so one end leads to one stop. A run that is still going is left alone.
boost::asio::awaitable<void> DatapathOwner::releaseEndedRun() {
  auto self = shared_from_this();
  if (auto underway = endedRelease_) {
    auto joining = underway->wait();
    co_await std::move(joining);
    co_return;
  }
  auto handle = runTask_;
  // Tests `over`, not `done`: a caller that learnt of the failure through the start gate can get
  // here before `done` is posted. The loop below then waits for it.
  if (!handle || !handle->over.load()) co_return;
  auto release = std::make_shared<TaskHandle>(parts_.strand);
  endedRelease_ = release;
  while (!handle->done) {
    boost::system::error_code ec;
    co_await handle->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A stop, a reconnect or a retirement that owns the datapath decides its fate.
  if (runTask_ == handle && !stopping_ && !reconnecting_ && !retirement_) {
    log_->info("session run ended by itself — releasing its client");
    auto stopping = stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped) log_->error("ended session was not released: {}", description(stopped.error()));
  }
  endedRelease_.reset();
  release->finish();
}

// True only when the tunnel should be cancelled. False covers a stale session, a start that was
// just answered and a failure that is merely kept.
bool DatapathOwner::recordSessionFailure(const Error& error, const std::string& session,
                                         const std::shared_ptr<StartCompletionGate>& gate) {
  return recordFailure(error, session, gate) == FailureOutcome::cancel;
}

// Chooses the code to publish, then who has to act on it. "Session" during a pending sign-in
// becomes "NeedsLogin": it answers the gate if the start still waits, otherwise it is kept.
// "Panic" without a pending sign-in keeps its code and, once the start has been answered, gives
// cancel.
DatapathOwner::FailureOutcome DatapathOwner::recordFailure(
    const Error& error, const std::string& session,
    const std::shared_ptr<StartCompletionGate>& gate) {
  auto described = errorCodeAndMessage(error);
  const auto& code = described.code;
  const auto& message = described.message;
  std::string recorded;
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return FailureOutcome::stale;
    // These two already point at sign-in, so a bare resume alone is enough to turn them into
    // "NeedsLogin". Other codes need a sign-in the core asked for, and change only if they are
    // non-specific.
    if (code == "Authentication" || code == "SessionExpired") {
      recorded = (refs_.needsSignIn || refs_.bareResume) ? "NeedsLogin" : code;
    } else {
      recorded = (refs_.needsSignIn && nonSpecific(code)) ? "NeedsLogin" : code;
    }
    parts_.latest->update([&](LatestState& latest) {
      latest.terminalError = TerminalError{recorded, message};
    });
  }
  parts_.latest->post();
  logging::logger("Datapath")->error("session run failed code={}", recorded);
  // The start is answered once: a pending start learns the failure under the recorded code.
  if (gate && gate->complete(Error{CoreError{recorded, message}}))
    return FailureOutcome::startAnswered;
  // Tests the published code, not the original one: a failure turned into "NeedsLogin" doesn't
  // cancel the tunnel.
  return nonSpecific(recorded) ? FailureOutcome::cancel : FailureOutcome::kept;
}

// Checks everything again because it was spawned earlier: a stop, a new session or a reconnect
// since then makes the failure outdated. Only the listener is told; nothing is torn down here.
boost::asio::awaitable<void> DatapathOwner::cancelAfterSessionFailure(Error error,
                                                                      std::string session,
                                                                      std::string transition) {
  if (stopping_ || dnsSession_ != session || transition_ != transition || reconnecting_) {
    co_return;
  }
  log_->error("session run failed after start — cancelling tunnel");
  if (auto listener = parts_.listener.lock()) listener->sessionFailedAfterStart(error);
}

// The point at which a session goes stale: once refs_.dnsSession is empty, callbacks that name the
// session are refused. Given a session, it acts only if that one is current, so an old run's end
// can't stop its successor. Without one it acts unconditionally.
void DatapathOwner::stopHostDNS(const std::optional<std::string>& session) {
  if (session && dnsSession_ != session) return;
  dnsSession_.reset();
  ownerToken_.reset();
  {
    std::lock_guard guard(refsLock_);
    refs_.dnsSession.reset();
    refs_.selectionOwnerToken.reset();
    refs_.needsSignIn = false;
    refs_.bareResume = false;
    selectionGate_->revokeAdmission();
  }
  if (parts_.hostDNS) parts_.hostDNS->stop();
  if (options_->hooks.stopHostDNS) options_->hooks.stopHostDNS();
  parts_.latest->post();
}

// Shared between the retirement and its waiters. The result may be read only after the handle has
// finished, because it is written just before that.
struct DatapathOwner::RetirementTask {
  explicit RetirementTask(asio::any_io_executor strand) : handle(std::move(strand)) {}
  TaskHandle handle;
  CoreResult<void> result;
};

// retirement_ is filled before the body is spawned, so admission refuses and a second drain joins
// from this moment on. The record is returned as a copy, whose task outlives the clearing of
// retirement_.
DatapathOwner::Retirement DatapathOwner::beginRetirement() {
  Retirement record{freshIdentifier(), std::make_shared<RetirementTask>(parts_.strand)};
  retirement_ = record;
  // Runs on the strand, so its first step comes only once the caller suspends.
  auto body = [](std::shared_ptr<DatapathOwner> self, std::string id,
                 std::shared_ptr<RetirementTask> task) -> boost::asio::awaitable<void> {
    auto running = self->runRetirement(std::move(id));
    task->result = co_await std::move(running);
    task->handle.finish();
  };
  asio::co_spawn(parts_.strand, body(shared_from_this(), record.id, record.task), asio::detached);
  return record;
}

// The identifier check keeps a retirement from clearing a record that belongs to another one.
void DatapathOwner::finishRetirement(const std::string& id) {
  if (retirement_ && retirement_->id == id) retirement_.reset();
}

// The order matters: first no new callbacks, then no selection or settings work in flight, then
// the host's settings cleared, and the client last. On failure retirement_ is emptied but client_
// stays, so admission keeps refusing while a further drain can begin a new retirement.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::runRetirement(std::string id) {
  auto self = shared_from_this();
  retirementStage_ = RetirementStage::selection;
  ownerToken_.reset();
  stopHostDNS();
  {
    auto draining = selectionGate_->revokeAndDrain(std::nullopt);
    co_await std::move(draining);
  }
  retirementStage_ = RetirementStage::settings;
  {
    auto draining = options_->ledger->retireAndDrain(std::nullopt);
    co_await std::move(draining);
  }
  auto fail = [&](RetirementStage at, Error error) -> CoreResult<void> {
    log_->error("datapath retirement failed at {}: {}", to_string(at), description(error));
    retirementStage_ = RetirementStage::failed;
    finishRetirement(id);
    return tl::unexpected(std::move(error));
  };
  // Read after both drains, so a terminal stop that began while they were waiting is honoured too.
  if (terminalStopFence_ != 0) {
    log_->info("terminal stop owns teardown — skipping replacement settings clear");
  } else {
    retirementStage_ = RetirementStage::reconciliation;
    auto clearing = reconcileClearedForReplacement();
    auto cleared = co_await std::move(clearing);
    // A failed clear keeps the client and its run: nothing may replace them yet.
    if (!cleared) co_return fail(RetirementStage::reconciliation, cleared.error());
  }
  retirementStage_ = RetirementStage::release;
  auto releasing = releaseClient();
  auto released = co_await std::move(releasing);
  if (!released) co_return fail(RetirementStage::release, released.error());
  retirementStage_ = RetirementStage::finished;
  finishRetirement(id);
  co_return CoreResult<void>{};
}

// Asks the host to drop its settings and reports success only when a replacement may follow. The
// clear goes through the ledger as an admitted effect, so it is ordered with other settings work.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::reconcileClearedForReplacement() {
  using Outcome = NetworkSettingsEffectLedger::Outcome;
  auto self = shared_from_this();
  std::shared_ptr<TunnelSettingsTarget> target;
  {
    std::lock_guard refs(refsLock_);
    if (options_->hooks.tunnelTarget) target = options_->hooks.tunnelTarget();
  }
  // No provider, nothing applied by us to clear.
  if (!target) co_return CoreResult<void>{};
  auto ledger = options_->ledger;
  auto admitting = ledger->admitAsync(ledger->ticket(), true, 30.0);
  auto effect = co_await std::move(admitting);
  if (!effect) {
    log_->error("owned settings clear did not apply: {}", to_string(Outcome::blocked));
    co_return tl::unexpected(configuration("owned settings clear has not settled"));
  }
  auto log = log_;
  // The callback holds the target by value, which keeps it alive until the host has completed,
  // even if the hook would hand out another by then.
  auto joining =
      ledger->joinOwnedEffect(effect, [target, log](NetworkSettingsEffectLedger::Completion done) {
        target->setTunnelNetworkSettings(
            std::nullopt, [log, done = std::move(done)](std::optional<std::string> error) {
              if (error) log->error("replacement settings clear failed: {}", *error);
              done(std::move(error));
            });
      });
  const Outcome outcome = co_await std::move(joining);
  if (outcome == Outcome::applied) co_return CoreResult<void>{};
  // The same outcome counts differently by fence: a failed clear with the fence at 0 is an error
  // and keeps the client, while with the fence at 1 the terminal stop goes on to release it.
  // Outcomes other than applied and failed are errors in both cases.
  if (outcome == Outcome::failed && terminalStopFence_ != 0) {
    log_->error(
        "replacement settings clear completed with an OS error after terminal supersession; "
        "terminal teardown "
        "continues with the exact-client stop");
    co_return CoreResult<void>{};
  }
  log_->error("owned settings clear did not apply: {}", to_string(outcome));
  co_return tl::unexpected(configuration("owned settings clear has not settled"));
}

// A hook, if given, replaces all of this, including the admission check. Otherwise placeholders
// are placed only while no datapath is owned, so they can't overwrite the settings of a live
// tunnel.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::applyPlaceholderNetworkSettings() {
  using Outcome = NetworkSettingsEffectLedger::Outcome;
  auto self = shared_from_this();
  if (options_->hooks.applyPlaceholderNetworkSettings) {
    auto placing = options_->hooks.applyPlaceholderNetworkSettings();
    co_return co_await std::move(placing);
  }
  if (auto admitted = admission(); !admitted) co_return admitted;
  std::shared_ptr<TunnelSettingsTarget> target;
  {
    std::lock_guard refs(refsLock_);
    if (options_->hooks.tunnelTarget) target = options_->hooks.tunnelTarget();
  }
  if (!target) co_return tl::unexpected(configuration("tunnel provider is gone"));
  host::NetworkSettings settings;
  settings.tunnel_remote_address = "127.0.0.1";
  // The all-ones mask covers a single address, so the placeholder claims no wider range.
  settings.ipv4 = host::IPv4Settings{{"100.64.0.1"}, {"255.255.255.255"}, {}};
  auto ledger = options_->ledger;
  auto admitting = ledger->admitAsync(ledger->ticket(), false, 30.0);
  auto effect = co_await std::move(admitting);
  if (!effect)
    co_return tl::unexpected(configuration("placeholder settings effect did not settle"));
  auto waiting = ledger->waitForEffect(
      effect, 30.0, [target, settings](NetworkSettingsEffectLedger::Completion done) {
        target->setTunnelNetworkSettings(settings, std::move(done));
      });
  const auto outcome = co_await std::move(waiting);
  if (outcome.second == Outcome::applied) co_return CoreResult<void>{};
  // Separates a host that answered with an error from an effect that never settled within its
  // wait; the caller gets a different message for each.
  if (outcome.second == Outcome::failed) {
    co_return tl::unexpected(configuration("placeholder setTunnelNetworkSettings failed"));
  }
  co_return tl::unexpected(configuration("placeholder settings effect did not settle"));
}

// Retires the client, then waits without a bound for its run to end, and only then forgets both.
// If retire is refused, client_ and runTask_ stay, so nothing can start over them. A run without a
// client is still cancelled and awaited.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::releaseClient() {
  auto self = shared_from_this();
  auto client = client_;
  if (client) {
    if (auto retired = client->retire(); !retired) co_return retired;
  }
  // The run ends once the core's session has shut down; cancelling makes sure it does.
  if (auto handle = runTask_) {
    asio::post(handle->strand,
               [handle] { handle->signal.emit(asio::cancellation_type::terminal); });
    while (!handle->done) {
      boost::system::error_code ec;
      co_await handle->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // The wait above suspends, so the fields are cleared only if they still describe the client
  // retired here.
  if (client_ != client)
    co_return tl::unexpected(configuration("retirement no longer owns the current client"));
  client_.reset();
  runTask_.reset();
  co_return CoreResult<void>{};
}

// Returns true if the retirement ended first and false if the bound passed. False doesn't cancel
// anything: the retirement goes on and stays owned.
boost::asio::awaitable<bool> DatapathOwner::awaitRetirement(
    std::shared_ptr<RetirementTask> task, std::chrono::steady_clock::duration bound) {
  // The first of the retirement's end and the bound decides; everything here runs on the strand.
  struct WaitGate {
    explicit WaitGate(asio::any_io_executor strand) : wake(std::move(strand)) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    asio::cancellation_signal timerStop;
    std::optional<bool> finished;
    void finish(bool value) {
      // The first caller decides; a retirement that ends after the bound can't change the answer
      // already given.
      if (finished) return;
      finished = value;
      wake.cancel();
    }
  };
  // Shared because the watcher can outlive this call: when the bound wins, it still waits for the
  // retirement and touches the gate afterwards.
  auto gate = std::make_shared<WaitGate>(parts_.strand);
  auto watch = [](std::shared_ptr<RetirementTask> task,
                  std::shared_ptr<WaitGate> gate) -> boost::asio::awaitable<void> {
    auto waiting = task->handle.wait();
    co_await std::move(waiting);
    gate->finish(true);
  };
  auto time = [](std::shared_ptr<async::Clock> clock, std::chrono::steady_clock::duration bound,
                 std::shared_ptr<WaitGate> gate) -> boost::asio::awaitable<void> {
    try {
      auto sleeping = async::sleep_for(*clock, bound);
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      // The sleep was cancelled because the retirement won, so there is no timeout to report.
      co_return;
    }
    gate->finish(false);
  };
  asio::co_spawn(parts_.strand, watch(task, gate), asio::detached);
  asio::co_spawn(parts_.strand, time(options_->clock, bound, gate),
                 asio::bind_cancellation_slot(gate->timerStop.slot(), asio::detached));
  while (!gate->finished) {
    boost::system::error_code ec;
    co_await gate->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The timer has nothing left to decide; the watcher ends with the retirement.
  gate->timerStop.emit(asio::cancellation_type::terminal);
  co_return *gate->finished;
}

// Joins the retirement underway or begins one, so overlapping stops share a single teardown.
// Without a bound it waits until the end. With one, it can return an error while retirement_ stays
// set, and the next drain then joins the same task.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::drain(
    std::optional<std::chrono::steady_clock::duration> bound) {
  auto self = shared_from_this();
  auto record = retirement_ ? *retirement_ : beginRetirement();
  auto task = record.task;
  if (!bound) {
    auto waiting = task->handle.wait();
    co_await std::move(waiting);
    co_return task->result;
  }
  auto awaiting = awaitRetirement(task, *bound);
  const bool ended = co_await std::move(awaiting);
  if (ended) co_return task->result;
  log_->error("datapath retirement passed its {:f}s diagnostic bound; retirement stays owned at {}",
              std::chrono::duration<double>(*bound).count(), to_string(retirementStage_));
  co_return tl::unexpected(configuration("datapath retirement has not finished"));
}

// Takes down the datapath so that another may start. A fresh transition goes in first, which makes
// a suspended start give up. With two overlapping stops the later one's transition stands: the
// earlier reports that it was superseded and leaves reopening admission to the other.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::stop(
    std::optional<std::string> transition) {
  auto self = shared_from_this();
  transition_ = transition ? std::move(*transition) : freshIdentifier();
  const std::string mine = transition_;
  stopHostDNS();
  // Compared again after the drain. A terminal stop begun meanwhile raises it, say from 0 to 1,
  // and this stop then returns an error instead of reopening admission.
  const std::uint64_t fence = terminalStopFence_;
  auto draining = drain(options_->retirementDiagnosticBound);
  auto drained = co_await std::move(draining);
  if (!drained) co_return drained;
  if (stopping_ || terminalStopFence_ != fence || transition_ != mine || retirement_ || client_ ||
      runTask_) {
    co_return tl::unexpected(configuration("datapath retirement was superseded"));
  }
  // Admission reopens only here: after a stop, a failed or late drain or a superseded rebind no
  // new datapath may start.
  options_->ledger->reopenAdmission();
  log_->info("datapath stopped (rebind) — client + run loop released");
  {
    parts_.latest->update([](LatestState& latest) {
      latest.sessionState = api::SessionState::idle;
      latest.connectedSince.reset();
      latest.peers.clear();
    });
  }
  co_return CoreResult<void>{};
}

// Runs the step with refsLock_ held, so the session can't be ended halfway through. Keep the step
// short, and don't call methods from it that take refsLock_ themselves, such as hasSession. False
// means the step didn't run.
bool DatapathOwner::whileOwner(const std::string& session, const std::function<void()>& inside) {
  std::lock_guard refs(refsLock_);
  if (refs_.dnsSession != session) return false;
  inside();
  return true;
}

TunnelOwnership::ConfigureCall DatapathOwner::beginConfigureCall() {
  ConfigureCall call;
  std::lock_guard refs(refsLock_);
  // Signed overflow is undefined and would break the numbering, so the process ends before it can
  // happen.
  if (refs_.configureCount == std::numeric_limits<int>::max()) std::abort();
  call.number = ++refs_.configureCount;
  call.startGate = refs_.startGate;
  // A tunnel target from the host takes precedence; the apply hook is wrapped only when there is
  // none. With neither, the call is returned without a provider being set.
  if (options_->hooks.tunnelTarget) {
    call.provider = options_->hooks.tunnelTarget();
  } else if (options_->hooks.applyTunnelSettings) {
    call.provider = std::make_shared<HookTunnelTarget>(
        options_->hooks.applyTunnelSettings, options_->hooks.tunnelDescriptor, &configuring_);
  }
  return call;
}

// The lock covers only the session check. Host DNS and the listener are called after it is
// released, so they don't run under refsLock_.
void DatapathOwner::recordAppliedTunnelDNS(const std::vector<std::string>& dns,
                                           const std::string& session) {
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return;
  }
  if (parts_.hostDNS) parts_.hostDNS->didApplyTunnelSettings(dns, session);
  if (auto listener = parts_.listener.lock()) listener->tunnelDNSApplied(dns);
}

// Checks no session and takes no refsLock_; both are left to the caller.
void DatapathOwner::storeDeviceAddressLocked(const std::string& address) {
  parts_.latest->update([&](LatestState& latest) { latest.deviceAddress = address; });
}

// Seconds on the injected clock, counted from its epoch. The deadline given to start must be on
// this same scale, not wall-clock time.
double DatapathOwner::uptime() const {
  return std::chrono::duration<double>(options_->clock->now().time_since_epoch()).count();
}

// The callback gets a weak owner and the owner's strand, so updates arrive where client_ may be
// read and don't extend the owner's life.
void DatapathOwner::startHostDNS(const std::string& session) {
  if (!parts_.hostDNS) return;
  startHostDNSUpdates(*parts_.hostDNS, session, parts_.strand, weak_from_this(),
                      [](DatapathOwner& self, HostDNSController::Update update) {
                        return self.applyHostDNSUpdate(std::move(update));
                      });
}

// An update may have been queued before a stop or a new session, so it is matched against the
// current session here and dropped if it no longer fits.
asio::awaitable<void> DatapathOwner::applyHostDNSUpdate(HostDNSController::Update update) {
  if (!dnsSession_ || *dnsSession_ != update.session || !client_ || !parts_.hostDNS) co_return;
  pushHostDNS(*parts_.hostDNS, update, client_);
}

// Without a controller the servers come from the hook, or the list is empty, which is no error.
// With one, it is asked again at short intervals until it has servers, the deadline is too near,
// or the start is superseded.
asio::awaitable<CoreResult<std::vector<std::string>>> DatapathOwner::constructionDNS(
    std::optional<double> deadline, std::string transition) {
  auto self = shared_from_this();
  if (!parts_.hostDNS) {
    if (!options_->hooks.constructionDNS) co_return std::vector<std::string>{};
    auto resolving = options_->hooks.constructionDNS(deadline);
    co_return co_await std::move(resolving);
  }
  bool waited = false;
  auto servers = parts_.hostDNS->serversForConstruction();
  while (!servers) {
    auto kind = servers.error();
    // Without a deadline the first failure is final. With a deadline of 10.0 and an uptime of 9.8,
    // the next attempt would come at 10.05, so it gives up now; at 9.5 it sleeps once more.
    if (!retryable(kind) || !deadline || *deadline <= uptime() + kConstructionDNSStep) {
      co_return tl::unexpected(parts_.underlay->networkFailure(kind));
    }
    if (!waited) {
      log_->info("waiting for network DNS after underlay change reason={}", host::log_token(kind));
      waited = true;
    }
    try {
      auto sleeping = async::sleep_for(*options_->clock, std::chrono::milliseconds(250));
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      co_return tl::unexpected(Error{Cancelled{}});
    }
    // A stop may have run during the sleep, so ownership and transition are checked before the
    // controller is asked again.
    if (auto admitted = admission(); !admitted) co_return tl::unexpected(admitted.error());
    if (transition_ != transition)
      co_return tl::unexpected(configuration("datapath start was superseded"));
    servers = parts_.hostDNS->serversForConstruction();
  }
  if (waited) log_->info("network DNS available after underlay change");
  co_return std::move(*servers);
}

// Called by the core through its platform object. If the underlay owns the protectors it decides
// alone; otherwise the hook does, and no hook means refusal.
bool DatapathOwner::protectSocket(std::int32_t fd, const std::string& session) {
  if (parts_.underlay->ownsProtectors()) {
    return parts_.underlay->protectDatapath(fd, session, *this);
  }
  std::function<bool(std::int32_t)> protect;
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return false;
    // Copied so that the hook runs without refsLock_; a slow bind then doesn't hold up the other
    // callbacks.
    protect = options_->hooks.protectDatapathSocket;
  }
  if (!protect) return false;
  bool bound = protect(fd);
  // A session left while the socket was bound gets no socket, bound or not.
  std::lock_guard refs(refsLock_);
  return bound && refs_.dnsSession == session;
}

CoreResult<std::int32_t> DatapathOwner::configureTunnel(const api::TunnelConfig& config,
                                                        const std::optional<std::string>& session) {
  if (!session) return tl::unexpected(configuration("discarded settings from an unowned session"));
  // One configuration at a time: configuring_ is a single slot, and a second call would swap it
  // under a HookTunnelTarget that is still reading it.
  std::lock_guard configuring(configurationLock_);
  // Borrowed for this call only. It is set before configure, which may reach the hook target
  // through beginConfigureCall, and emptied afterwards.
  configuring_ = &config;
  auto descriptor = configurator_.configure(*this, config, *session);
  configuring_ = nullptr;
  if (!descriptor) return tl::unexpected(Error{descriptor.error()});
  return *descriptor;
}

void DatapathOwner::onPeersUpdate(std::vector<api::PeerInfo> peers,
                                  const std::optional<std::string>& session) {
  // The new list is made before the locks, so readers only ever wait for a pointer swap; the
  // replaced list (thousands of strings) is freed on the runtime, not on the core's thread.
  PeerList replaced(std::move(peers));
  {
    std::lock_guard refs(refsLock_);
    if (session && refs_.dnsSession != *session) return;
    // After the swap `replaced` holds the old list, which is what gets freed below.
    parts_.latest->update([&](LatestState& latest) { std::swap(replaced, latest.peers); });
  }
  if (!replaced.empty() && options_->pool)
    boost::asio::post(options_->pool, [old = std::move(replaced)] {});
  parts_.latest->post();
}

// Stricter than the peer update: without a session, or with no admitted token, the list is
// dropped. Observers are notified only if the gate took it.
void DatapathOwner::onNetworksUpdate(std::vector<NetworkInfo> networks,
                                     const std::optional<std::string>& session) {
  bool taken = false;
  {
    std::lock_guard refs(refsLock_);
    if (!session || refs_.dnsSession != *session || !refs_.selectionOwnerToken) return;
    taken =
        selectionGate_->applyOwnerBoundNetworks(std::move(networks), *refs_.selectionOwnerToken);
  }
  if (taken) parts_.latest->post();
}

// Terminal stop
// ------------------------------------------------------------------------------------

void DatapathOwner::beginTerminalStop() {
  stopping_ = true;
  ++terminalStopFence_;
  ownerToken_.reset();
  selectionGate_->revokeAdmission();
  stopHostDNS();
}

// Waits without a bound, joining a retirement already underway, because the terminal stop
// shouldn't go on while a client is still held.
boost::asio::awaitable<CoreResult<void>> DatapathOwner::drainForTerminalStop() {
  auto self = shared_from_this();
  auto draining = drain(std::nullopt);
  co_return co_await std::move(draining);
}

void DatapathOwner::closeAfterTerminalStop() {
  options_->ledger->close();
  dnsSession_.reset();
}

// Stricter than having nothing in hand: after a failed retirement the stage stays at failed, so
// this is false even though retirement_ is empty.
bool DatapathOwner::quiescent() const {
  return !stopping_ && !retirement_ && !client_ && !runTask_ &&
         (retirementStage_ == RetirementStage::idle ||
          retirementStage_ == RetirementStage::finished);
}

// Reads the locked copy, not dnsSession_, so it can be asked from outside the strand.
bool DatapathOwner::hasSession() const {
  std::lock_guard refs(refsLock_);
  return refs_.dnsSession.has_value();
}

// Requests
// -----------------------------------------------------------------------------------------

namespace {

// The words the core takes as a level, in any case and with blanks around them; anything else is
// refused here too, so a queued level is one a session will take.
std::optional<std::string> knownLogLevel(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string word(text.substr(first, last - first + 1));
  for (auto& c : word) {
    // Folds ASCII letters only, so the result doesn't depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : {"trace", "debug", "info", "warn", "error", "off"}) {
    if (word == known) return word;
  }
  return std::nullopt;
}

}  // namespace

CoreResult<void> DatapathOwner::setLogLevel(const std::string& level) {
  // The text comes from any user of the provider channel: a refused one is only named.
  const auto known = knownLogLevel(level);
  if (!known) {
    log_->warn("setLogLevel refused an unknown level \"{}\"", logging::outside(level, 32));
    return tl::unexpected(
        configuration("log level must be trace, debug, info, warn, error, or off"));
  }
  // Stored even when a client exists, so construct applies it to later clients as well. The text
  // is kept as given; the normalised word serves the log and logLevel.
  pendingLogLevel_ = level;
  if (!client_) {
    log_->info("setLogLevel({}) queued — no active session yet", *known);
    return {};
  }
  return client_->setLogLevel(level);
}

// Reports the level last accepted here, not one read back from the core. Nothing is returned until
// a level has been set.
std::optional<std::string> DatapathOwner::logLevel() const {
  if (!pendingLogLevel_) return std::nullopt;
  return knownLogLevel(*pendingLogLevel_);
}

// An empty result means either that there is no client or that the read failed; callers can't tell
// the two apart.
std::optional<api::Diagnostics> DatapathOwner::diagnostics() {
  if (!client_) return std::nullopt;
  auto read = client_->getDiagnostics();
  if (!read) return std::nullopt;
  return std::move(*read);
}

NetworksPublication DatapathOwner::networksOverview() {
  NetworksPublication publication;
  {
    auto lock = selectionGate_->lock();
    publication = selectionGate_->makePublicationLocked(std::nullopt, std::nullopt);
  }
  // Refreshes only if the publication carries an error and a client with its token is there to
  // ask. The gate's lock has been released by now, so it isn't held across the call that uses the
  // client.
  if (publication.refreshError && client_ && ownerToken_)
    return selectionGate_->refresh(*client_, *ownerToken_);
  return publication;
}

}  // namespace orvane::provider

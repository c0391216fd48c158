// Sign-in mode, the sign-in owner, browser sign-in attempts, tenants and the deferred tenant
// pointer commit.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "lib/async/hop.h"
#include "lib/async/time.h"
#include "lib/decimal/decimal.h"
#include "lib/log/log.h"
#include "platform/orchestrator/orchestrator_internal.h"
#include "platform/provider/core/selection_records.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// A sign-in owner's callbacks: its sockets belong to the sign-in generation it was made in, and it
// never configures the datapath.
class AuthSessionPlatform final : public CoreSessionPlatform {
 public:
  // The owner is held weakly, so a client that keeps this object does not keep the orchestrator
  // alive. The generation is fixed at construction and does not follow later replacements.
  AuthSessionPlatform(std::weak_ptr<Orchestrator> owner, std::uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}
  bool protectSocket(std::int32_t fd) override {
    // Once the orchestrator is gone the lock yields null and the answer is false, so the socket is
    // reported as unprotected.
    auto owner = owner_.lock();
    // Passes the generation stored at construction rather than the current one, which lets the
    // orchestrator tell a replaced client's socket from the live client's.
    return owner && owner->protectAuthSocket(fd, generation_);
  }
  CoreResult<std::int32_t> configureTunnel(const CoreTunnelConfig&) override {
    return tl::unexpected(configuration("auth session cannot configure datapath"));
  }
  void onStateChange(CoreSessionState) override {}
  void onPeersUpdate(std::vector<CorePeerInfo>) override {}
  void onNetworksUpdate(std::vector<NetworkInfo>) override {}

 private:
  std::weak_ptr<Orchestrator> owner_;
  std::uint64_t generation_;
};

class AuthCallbacksBridge final : public CoreAuthCallbacks {
 public:
  // Weak for the same reason as in AuthSessionPlatform: authOwner_ keeps the client, and a strong
  // pointer back from its callbacks could form an ownership cycle.
  explicit AuthCallbacksBridge(std::weak_ptr<Orchestrator> owner) : owner_(std::move(owner)) {}
  void openUrl(const std::string& url) override {
    if (auto owner = owner_.lock()) owner->openUrl(url);
  }

 private:
  std::weak_ptr<Orchestrator> owner_;
};

// Runs a body on the given strand and hands its result back to the caller. The public operations
// below use it so that their checks of authOwner_ and the generation counters do not race with
// other strand work. Exclusion holds only between suspension points, which is why those bodies
// test their conditions again after each long wait.
template <typename T>
boost::asio::awaitable<T> onStrand(asio::any_io_executor strand, boost::asio::awaitable<T> body) {
  auto hopping = async::hop(std::move(strand), std::move(body));
  co_return co_await std::move(hopping);
}

Error noSession() { return CoreAdapterError::noActiveSession(); }

// A pending reactivation counts as admitted, so tenants can still be listed and reactivated in
// that state.
bool admitted(const SsoAdmissionState& state) {
  return state.kind == SsoAdmissionState::Case::active ||
         state.kind == SsoAdmissionState::Case::reactivationPending;
}

// Lists the recovery outcomes that end tenant work at once. Any other outcome passes here, but
// callers must still check admitted() before they go on.
bool blocksTenantWork(SsoRestoreOutcomeCode code) {
  return code == SsoRestoreOutcomeCode::signedOut || code == SsoRestoreOutcomeCode::disconnectPending ||
         code == SsoRestoreOutcomeCode::fenceIndeterminate || code == SsoRestoreOutcomeCode::uninstalling;
}

// The braces fill the DTO by position, so this order has to match its field order.
contract::TenantInfoDTO dto(const CoreTenant& tenant) { return {tenant.accountId, tenant.name, tenant.enrolled}; }

bool isCode(const Error& error, std::string_view code) { return errorCodeAndMessage(error).code == code; }

}  // namespace

CoreResult<std::shared_ptr<CoreAuthClient>> Orchestrator::makeAuthClient(const std::shared_ptr<CoreProfile>& profile) {
  std::vector<std::string> servers;
  // hostDNS_ takes precedence over the hook. If it exists but returns no servers, the hook is not
  // tried and the client starts with an empty list.
  if (hostDNS_) {
    // The sign-in client starts with the servers the host has now; its own host DNS follows them.
    if (auto now = hostDNS_->serversForConstruction()) servers = std::move(*now);
  } else if (options_.hooks.serversForConstruction) {
    servers = options_.hooks.serversForConstruction();
  }
  // authModeOnStrand and ensureAuthoritativeAuthOwner both raise authOwner_.generation before they
  // call this, so the client is stamped after the reservation it is built for.
  const std::uint64_t generation = currentAuthGeneration();
  auto platform = std::make_shared<AuthSessionPlatform>(weak_from_this(), generation);
  auto callbacks = std::make_shared<AuthCallbacksBridge>(weak_from_this());
  return options_.core->authClientFromProfile(profile, servers, platform, callbacks);
}

void Orchestrator::openUrl(const std::string& url) {
  logging::logger("Datapath")->info("AuthCallbacks.openUrl — SSO authorization URL ready");
  std::lock_guard guard(ssoLock_);
  // A URL is taken only while the attempt is in PendingUrl. A second URL cannot overwrite the
  // first, and a URL that arrives after Completed or Failed does not reopen the attempt.
  if (ssoAttempt_ && std::holds_alternative<SsoAttemptState::PendingUrl>(ssoAttempt_->state.value)) {
    ssoAttempt_->state.value = SsoAttemptState::AwaitingCallback{url};
  }
}

CoreResult<void> Orchestrator::wipeLocalEnrolment(const std::filesystem::path& dir) {
  // Only these three entries are removed; everything else in the directory stays. The loop stops
  // at the first error, so a failure can leave later entries in place. A missing entry is not an
  // error for remove_all, so the wipe can be repeated after a partial failure.
  for (const char* item : {"orvane.cfg", "tenants", "session-org-policy"}) {
    std::error_code ec;
    std::filesystem::remove_all(dir / item, ec);
    if (ec) return tl::unexpected(Error{OtherError{ec.message()}});
  }
  log_->info("wiped local enrolment for account switch (server pin kept)");
  return {};
}

// Sign-in mode ----------------------------------------------------------------------------------

boost::asio::awaitable<void> Orchestrator::authModeOnStrand(std::string managementUrl, bool reset,
                                                            std::string deviceName) {
  // Keeps the orchestrator alive across the suspensions below.
  auto self = shared_from_this();
  auto gate = pendingGate("startAuthMode called before attach — no completion gate");
  if (!gate) co_return;
  if (runTask_) {
    gate->complete(
        Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "a datapath session is already running"}});
    co_return;
  }
  if (authOwner_.isStopped) {
    gate->complete(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "the provider is stopping"}});
    co_return;
  }
  // isReplacing guards the whole sequence. The awaits below let other strand work run in between,
  // so a second start has to be turned away here rather than build a competing client.
  if (authOwner_.isReplacing) {
    log_->info("auth owner replacement already in progress; rejecting reentrant start");
    co_return;
  }
  // Reserves a generation for this replacement. If it goes from 4 to 5, reserved is 5, and the
  // client is installed later only if the generation is still 5 after all the awaits.
  const std::uint64_t reserved = ++authOwner_.generation;
  authOwner_.isReplacing = true;
  // The old owner leaves the slot before the first await, so other strand work cannot pick it up
  // while it is being retired.
  auto old = std::move(authOwner_.owner);
  authOwner_.owner.reset();
  {
    // The lock covers only this assignment and is released before any await; a mutex must not be
    // held across a suspension.
    std::lock_guard guard(policyLock_);
    orgPolicy_ = SessionOrgPolicy::sso;
  }

  // Has three results: true when the new client was installed, false when the reservation was lost
  // on the way, and an error when a step failed. The lambda captures by reference, so both it and
  // the surrounding locals must outlive the await, which the named variable road ensures.
  auto road = [&]() -> boost::asio::awaitable<CoreResult<bool>> {
    auto retiring = retireAuthOwnerForReplacement(reserved, std::move(old));
    auto retired = co_await std::move(retiring);
    // Passes on both the error and the false result; nothing on disk has been touched yet.
    if (!retired || !*retired) co_return retired;
    auto dir = options_.hooks.containerDirectory();
    if (!dir) co_return tl::unexpected(dir.error());
    // The wipe must come before the existence check and openProfile. After a reset orvane.cfg is
    // gone, so hadProfile becomes false and the sso policy is adopted further down.
    if (reset) {
      if (auto wiped = wipeLocalEnrolment(*dir); !wiped) co_return tl::unexpected(wiped.error());
    }
    if (options_.hooks.hostnameSync) {
      std::optional<std::string> option;
      // An empty device name is passed on as no name at all, not as an empty string.
      if (!deviceName.empty()) option = deviceName;
      options_.hooks.hostnameSync(option);
    }
    std::error_code existsError;
    // Checked before openProfile, because afterwards a new profile could no longer be told from an
    // old one. If the check itself fails, the profile counts as existing, so an unreadable state
    // never changes its policy.
    const bool hadProfile = std::filesystem::exists(*dir / "orvane.cfg", existsError) || existsError;
    auto profile = options_.core->openProfile(*dir / "orvane.cfg");
    if (!profile) co_return tl::unexpected(profile.error());
    if (auto identity = (*profile)->ensureDeviceIdentity(); !identity) co_return tl::unexpected(identity.error());
    if (auto url = commitManagementUrl(managementUrl, **profile); !url) co_return tl::unexpected(url.error());
    // A profile this sign-in created holds the sign-in's key, which no organisation registered:
    // the device is on the sign-in road, so a later start asks for a sign-in instead of logging in
    // with it. A profile that was there before (a setup-key enrolment) keeps its policy.
    if (!hadProfile) adoptOrgPolicy(SessionOrgPolicy::sso);
    auto preparing = prepareAuthUnderlay();
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
    auto client = makeAuthClient(*profile);
    if (!client) co_return tl::unexpected(client.error());
    // Either hook is enough to run the placeholder step; with neither set it is skipped.
    if (options_.hooks.applyPlaceholderNetworkSettings || options_.hooks.tunnelTarget) {
      auto placing = applyPlaceholderNetworkSettings();
      auto placed = co_await std::move(placing);
      if (!placed) co_return tl::unexpected(placed.error());
    }
    // The awaits above may have let a stop or another change through, so the reservation is tested
    // once more before the client is published.
    bool holds = !authOwner_.isStopped && authOwner_.isReplacing && !authOwner_.owner &&
                 authOwner_.generation == reserved;
    if (!holds) {
      // This client was never published, so nobody else will end its session. A failed cleanup is
      // only logged, since the start is already being dropped.
      if (auto cleared = (*client)->clearSsoSession(); !cleared) {
        log_->error("discarded auth owner cleanup failed: {}", description(cleared.error()));
      }
      co_return false;
    }
    // There is no await from the check above to the end of this block, so other strand work sees
    // the owner, the cleared isReplacing flag and the profile change together.
    authOwner_.owner = *client;
    authOwner_.isReplacing = false;
    authUnderlayStale_ = false;
    profile_ = *profile;
    startAuthHostDNS(*client, reserved);
    {
      std::lock_guard guard(latestLock_);
      latest_.sessionState = CoreSessionState::needsLogin;
    }
    co_return true;
  };
  auto running = road();
  auto outcome = co_await std::move(running);
  if (outcome) {
    // False means the start was overtaken: the gate is left as it is and no success is logged.
    if (*outcome) {
      gate->complete(std::nullopt);
      log_->info("auth-mode start complete — awaiting sign-in");
    }
    co_return;
  }
  // Only the holder of the current reservation may drop isReplacing. Without the generation test,
  // a late failure of start 5 could unlock a replacement running as 6.
  bool current = !authOwner_.isStopped && authOwner_.isReplacing && authOwner_.generation == reserved;
  if (current) authOwner_.isReplacing = false;
  if (current && !authOwner_.owner) {
    log_->error("auth-mode start failed: {}", description(outcome.error()));
    gate->complete(outcome.error());
  } else {
    log_->info("stale auth-mode start failed after owner invalidation; discarding");
  }
}

// Takes down what hangs on the old client, from the outside in: its host DNS, the visible attempt,
// the running sign-in task and last its session. The caller must already have set isReplacing and
// emptied the owner slot, because the final test requires both.
boost::asio::awaitable<CoreResult<bool>> Orchestrator::retireAuthOwnerForReplacement(
    std::uint64_t generation, std::shared_ptr<CoreAuthClient> old) {
  auto self = shared_from_this();
  stopAuthHostDNS();
  // Raising the counter before the drain lets a cancelSso that is suspended in its own drain see
  // that it is no longer the latest and skip its cleanup.
  ++ssoGeneration_;
  clearSsoAttempt();
  auto draining = drainSsoAuthTask();
  co_await std::move(draining);
  // The session is cleared only after the drain, so no cancelled sign-in task is still using this
  // client. A null old owner is allowed and simply skips the step.
  if (old) {
    auto cleared = old->clearSsoSession();
    if (!cleared) co_return tl::unexpected(cleared.error());
  }
  // The drain suspends, so the reservation is checked again. False tells the caller to stop
  // without an error of its own.
  co_return authOwner_.isReplacing && !authOwner_.isStopped && !authOwner_.owner &&
      authOwner_.generation == generation;
}

// Makes sure a usable sign-in client exists, building one from the enrolled profile if needed. It
// follows the reservation scheme of authModeOnStrand, but reports to its caller through the result
// and completes no gate.
boost::asio::awaitable<CoreResult<void>> Orchestrator::ensureAuthoritativeAuthOwner() {
  auto self = shared_from_this();
  if (providerStopping_) co_return tl::unexpected(noSession());
  // A live owner is reused as it is unless the underlay was marked stale; then it is replaced even
  // though it still works.
  if (authOwner_.live() && !authUnderlayStale_) co_return CoreResult<void>{};
  // Does not wait for a replacement in progress; the caller gets the no-session error and may try
  // again later.
  if (authOwner_.isReplacing || authOwner_.isStopped) co_return tl::unexpected(noSession());
  const std::uint64_t reserved = ++authOwner_.generation;
  authOwner_.isReplacing = true;
  auto previous = std::move(authOwner_.owner);
  authOwner_.owner.reset();
  // Every early exit below must call this, or isReplacing would stay set and block later
  // replacements. It does nothing once the reservation has passed to someone else.
  auto release = [&] {
    if (!authOwner_.isStopped && authOwner_.isReplacing && authOwner_.generation == reserved) {
      authOwner_.isReplacing = false;
    }
  };
  // Without a previous owner the retirement is skipped altogether, including its DNS stop and its
  // drain.
  if (previous) {
    auto retiring = retireAuthOwnerForReplacement(reserved, std::move(previous));
    auto retired = co_await std::move(retiring);
    if (!retired) {
      release();
      co_return tl::unexpected(retired.error());
    }
    if (!*retired) {
      release();
      co_return tl::unexpected(noSession());
    }
  }
  auto enrolled = enrolledProfileForReconnect();
  if (!enrolled) {
    release();
    co_return tl::unexpected(enrolled.error());
  }
  // Only a profile on the sso policy gets a sign-in client. A setup-key enrolment ends here with
  // the no-session error.
  if (enrolled->second != SessionOrgPolicy::sso) {
    release();
    co_return tl::unexpected(noSession());
  }
  {
    auto preparing = prepareAuthUnderlay();
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      release();
      co_return tl::unexpected(prepared.error());
    }
  }
  auto client = makeAuthClient(enrolled->first);
  if (!client) {
    release();
    co_return tl::unexpected(client.error());
  }
  // Same test as in authModeOnStrand. If it fails, the new client's session is cleared, the client
  // is dropped and the slot is left to whoever changed it.
  if (!authOwner_.isStopped && authOwner_.isReplacing && !authOwner_.owner && authOwner_.generation == reserved) {
    authOwner_.owner = *client;
    authOwner_.isReplacing = false;
    authUnderlayStale_ = false;
    startAuthHostDNS(*client, reserved);
    co_return CoreResult<void>{};
  }
  (void)(*client)->clearSsoSession();
  co_return tl::unexpected(noSession());
}

auto Orchestrator::ssoSessionRemainingSeconds() -> Op<std::optional<std::uint64_t>> {
  // The lambda captures nothing and takes self as a parameter, so the pointer lives in the
  // coroutine frame and does not depend on the lambda object. Having no owner and getting no
  // reading both give nullopt.
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<std::optional<std::uint64_t>> {
    if (!self->authOwner_.owner) co_return std::nullopt;
    auto remaining = self->authOwner_.owner->ssoSessionRemainingSeconds();
    if (!remaining) co_return std::nullopt;
    co_return static_cast<std::uint64_t>(*remaining);
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// SSO attempts ----------------------------------------------------------------------------------

void Orchestrator::clearSsoAttempt() {
  std::lock_guard guard(ssoLock_);
  ssoAttempt_.reset();
}

// Tells whether a client remembered before a suspension is still the installed one. It compares
// both pointer and generation, and fails during a replacement even if neither has changed.
bool Orchestrator::ownerTest(std::uint64_t generation, const std::shared_ptr<CoreAuthClient>& owner) const {
  return !authOwner_.isStopped && !authOwner_.isReplacing && authOwner_.generation == generation &&
         authOwner_.owner == owner;
}

void Orchestrator::finishSso(const std::string& attemptId, std::uint64_t generation, SsoAttemptState state) {
  std::lock_guard guard(ssoLock_);
  // Results for a replaced or cancelled attempt are dropped. The id comes from the caller and may
  // repeat: if "a" is begun as generation 3 and again as 4, the late result of 3 matches the id
  // but not the generation.
  if (ssoAttempt_ && ssoAttempt_->id == attemptId && ssoAttempt_->generation == generation) {
    ssoAttempt_->state = std::move(state);
  }
}

boost::asio::awaitable<void> Orchestrator::drainSsoAuthTask() {
  auto self = shared_from_this();
  // Taking the task out of the slot first means that a second drain does not cancel it again, yet
  // still waits for it through ssoDraining_.
  if (auto task = std::move(ssoAuthTask_)) {
    ssoAuthTask_.reset();
    // Coroutines started with co_spawn react to terminal cancellation by default, so this signal
    // type reaches the sign-in at its next await.
    task->signal.emit(asio::cancellation_type::terminal);
    ssoDraining_.push_back(std::move(task));
  }
  // Drains end in the order they began: every task cancelled so far has ended before this returns.
  auto waiting = ssoDraining_;
  // Walks a copy, because another drain may add to ssoDraining_ while this one is suspended.
  for (auto& task : waiting) {
    auto ending = task->wait();
    co_await std::move(ending);
  }
  // Removes only finished tasks. Clearing the list would also lose tasks that were added during
  // the waits and may still be running.
  std::erase_if(ssoDraining_, [](const auto& task) { return task->done; });
}

auto Orchestrator::beginSsoAuth(std::string attemptId, std::string intent) -> Op<bool> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string attemptId, std::string intent) -> Op<bool> {
    auto& slot = self->authOwner_;
    // False means no sign-in was started. True means the attempt was recorded, even if it has
    // already failed; the outcome is read through getSsoStatus.
    if (slot.isReplacing || slot.isStopped || !slot.owner) co_return false;
    const std::uint64_t ownerGeneration = slot.generation;
    auto owner = slot.owner;
    // A new sign-in replaces whatever step-up was held.
    self->secondFactorStepUp_.reset();
    const std::uint64_t generation = ++self->ssoGeneration_;
    {
      std::lock_guard guard(self->ssoLock_);
      // The attempt is recorded before the drain, so a status query finds it as PendingUrl while
      // the previous task is still ending.
      self->ssoAttempt_ = SsoAttemptSlot{attemptId, generation, SsoAttemptState{SsoAttemptState::PendingUrl{}}};
    }
    auto draining = self->drainSsoAuthTask();
    co_await std::move(draining);
    {
      std::lock_guard guard(self->ssoLock_);
      // Another begin, a cancel or an owner replacement may have run during the drain. If the slot
      // no longer holds this exact attempt, nothing is started.
      if (!self->ssoAttempt_ || self->ssoAttempt_->id != attemptId || self->ssoAttempt_->generation != generation) {
        co_return false;
      }
    }
    // The attempt can still match although the client has been replaced, so the owner is tested
    // separately.
    if (!self->ownerTest(ownerGeneration, owner)) co_return false;
    // Each sign-in starts from an empty session. A failure here is stored in the attempt and
    // reported as true, because the caller can look it up by id.
    if (auto cleared = owner->clearSsoSession(); !cleared) {
      auto [code, message] = errorCodeAndMessage(cleared.error());
      self->finishSso(attemptId, generation, SsoAttemptState{SsoAttemptState::Failed{code, message}});
      self->log_->error("SSO session reset failed code={}", code);
      co_return true;
    }
    auto task = std::make_shared<TaskHandle>(self->strand_);
    // Stored before the spawn, so that a drain can find and cancel the task from the start.
    self->ssoAuthTask_ = task;
    auto run = [](std::weak_ptr<Orchestrator> weak, std::shared_ptr<CoreAuthClient> owner, std::uint64_t ownerGeneration,
                  std::string attemptId, std::uint64_t generation, std::string intent,
                  std::shared_ptr<TaskHandle> task) -> boost::asio::awaitable<void> {
      if (auto self = weak.lock()) {
        auto running = self->runSsoAuth(std::move(owner), ownerGeneration, std::move(attemptId), generation,
                                        std::move(intent));
        self.reset();
        try {
          co_await std::move(running);
        } catch (const boost::system::system_error&) {
        }
      }
      task->finish();
    };
    // The cancellation slot ties the coroutine to the signal that drainSsoAuthTask emits. The
    // spawn is detached, so beginSsoAuth returns without waiting for the user to sign in.
    asio::co_spawn(self->strand_,
                   run(self->weak_from_this(), std::move(owner), ownerGeneration, attemptId, generation,
                       std::move(intent), task),
                   asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
    co_return true;
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(attemptId), std::move(intent)));
}

boost::asio::awaitable<void> Orchestrator::runSsoAuth(std::shared_ptr<CoreAuthClient> owner,
                                                      std::uint64_t ownerGeneration, std::string attemptId,
                                                      std::uint64_t generation, std::string intent) {
  log_->info("SSO authentication starting (intent {})", intent);
  auto work = [&]() -> boost::asio::awaitable<CoreResult<std::string>> {
    auto signing = owner->authenticateSso();
    auto email = co_await std::move(signing);
    if (!email) co_return email;
    auto store = ensureTenantStore();
    if (!store) co_return tl::unexpected(store.error());
    // The listing is part of the sign-in: if it fails, the whole attempt fails. Its contents are
    // not used here; only the email goes into the result.
    auto listing = owner->listMyTenants(*store);
    auto listed = co_await std::move(listing);
    if (!listed) co_return tl::unexpected(listed.error());
    co_return email;
  };
  auto running = work();
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // A cancelled run writes no state. The functions that drain it have already removed the
    // attempt or put the next one in its place.
    if (std::holds_alternative<Cancelled>(outcome.error())) {
      log_->info("SSO authentication cancelled");
      co_return;
    }
    auto [code, message] = errorCodeAndMessage(outcome.error());
    finishSso(attemptId, generation, SsoAttemptState{SsoAttemptState::Failed{code, message}});
    log_->error("SSO authentication failed code={}", code);
    co_return;
  }
  bool current = false;
  {
    std::lock_guard guard(ssoLock_);
    current = ssoAttempt_ && ssoAttempt_->id == attemptId && ssoAttempt_->generation == generation;
  }
  // A result counts only if both the attempt and the client are still current. finishSso checks
  // the attempt again under the lock, because it was released in between.
  if (current && ownerTest(ownerGeneration, owner)) {
    finishSso(attemptId, generation, SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", *outcome}});
    log_->info("SSO authentication completed; tenant resolution required");
  } else {
    log_->info("SSO authentication resolved after owner invalidation; discarding");
  }
}

auto Orchestrator::getSsoStatus(std::string attemptId) -> Op<std::optional<SsoAttemptState>> {
  // Reads under ssoLock_ without moving to the strand, so a status query does not wait for strand
  // work. No co_await may be added while this guard is held.
  std::lock_guard guard(ssoLock_);
  // An attempt that was cancelled or replaced reads as nullopt, just like an id that never
  // existed.
  if (!ssoAttempt_ || ssoAttempt_->id != attemptId) co_return std::nullopt;
  co_return ssoAttempt_->state;
}

auto Orchestrator::cancelSso(std::string attemptId) -> Op<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string attemptId) -> Op<std::monostate> {
    {
      std::lock_guard guard(self->ssoLock_);
      // A late cancel for an attempt that was already replaced does nothing and leaves the newer
      // one running.
      if (!self->ssoAttempt_ || self->ssoAttempt_->id != attemptId) co_return std::monostate{};
      self->ssoAttempt_.reset();
    }
    const std::uint64_t generation = ++self->ssoGeneration_;
    auto draining = self->drainSsoAuthTask();
    co_await std::move(draining);
    // If this cancel made the generation 8 and a new sign-in raised it to 9 during the drain, the
    // session now belongs to that sign-in and must not be cleared.
    if (self->ssoGeneration_ == generation && self->authOwner_.owner) {
      if (auto cleared = self->authOwner_.owner->clearSsoSession(); !cleared) {
        self->log_->error("SSO cancellation cleanup failed code={}", errorCodeAndMessage(cleared.error()).code);
      }
    }
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(attemptId)));
}

// Tenants ---------------------------------------------------------------------------------------

auto Orchestrator::currentTenant() -> Fallible<std::optional<contract::TenantInfoDTO>> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<std::optional<contract::TenantInfoDTO>> {
    // Under the setup-key policy the answer is a successful "no tenant", and the tenant store is
    // not opened.
    if (self->orgPolicy() == SessionOrgPolicy::setupKey) co_return std::optional<contract::TenantInfoDTO>();
    auto store = self->ensureTenantStore();
    if (!store) co_return tl::unexpected(store.error());
    auto tenant = (*store)->currentTenant();
    if (!tenant) co_return tl::unexpected(tenant.error());
    // No current tenant is a normal result, kept apart from a store error.
    if (!*tenant) co_return std::optional<contract::TenantInfoDTO>();
    co_return std::optional<contract::TenantInfoDTO>(dto(**tenant));
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::listMyTenants() -> Fallible<TenantChoices> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<TenantChoices> {
    // Builds the list from the tenants enrolled on this device, without the sign-in client.
    auto localSet = [&]() -> CoreResult<TenantChoices> {
      auto store = self->ensureTenantStore();
      if (!store) return tl::unexpected(store.error());
      auto enrolled = (*store)->listEnrolledTenants();
      if (!enrolled) return tl::unexpected(enrolled.error());
      TenantChoices out;
      out.selectionId = freshIdentifier();
      for (const auto& tenant : *enrolled) out.tenants.push_back(dto(tenant));
      return out;
    };
    if (self->orgPolicy() == SessionOrgPolicy::setupKey) co_return TenantChoices{freshIdentifier(), {}};
    auto recovering = self->recoverOnStrand(SsoDemandCode::membershipList);
    auto recovered = co_await std::move(recovering);
    // Two separate gates: the recovery outcome may forbid the work, and the admission state must
    // allow it as well.
    if (blocksTenantWork(recovered)) co_return tl::unexpected(noSession());
    if (!admitted(self->currentAdmissionState())) co_return tl::unexpected(noSession());
    // The local copy keeps the client alive during the listing even if the slot is emptied
    // meanwhile.
    if (auto owner = self->authOwner_.owner) {
      auto listed = [&]() -> boost::asio::awaitable<CoreResult<TenantChoices>> {
        auto store = self->ensureTenantStore();
        if (!store) co_return tl::unexpected(store.error());
        auto listing = owner->listMyTenants(*store);
        auto choices = co_await std::move(listing);
        if (!choices) co_return tl::unexpected(choices.error());
        // A sign-out or replacement may have happened during the call, so a list fetched before it
        // is not handed out.
        if (!admitted(self->currentAdmissionState()) || !self->authOwner_.live()) {
          co_return tl::unexpected(noSession());
        }
        TenantChoices out;
        // The numeric id travels as decimal text, and selectOrReactivate parses it back into the
        // same number.
        out.selectionId = std::to_string(choices->selectionId);
        for (const auto& tenant : choices->tenants) out.tenants.push_back(dto(tenant));
        co_return out;
      };
      auto running = listed();
      auto outcome = co_await std::move(running);
      // Only an expired session falls through to the local set. Any other error is returned, so a
      // real failure is not hidden behind older data.
      if (outcome || !isCode(outcome.error(), "SessionExpired")) co_return outcome;
      self->log_->info("listMyTenants: no live SSO session — serving enrolled local set");
    }
    co_return localSet();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Stops the running datapath before starting on the new profile. If the stop fails, no new session
// is started.
boost::asio::awaitable<CoreResult<void>> Orchestrator::tenantTransition(std::shared_ptr<CoreProfile> profile,
                                                                        std::string) {
  auto stopping = stopDatapathOnly();
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  auto starting = startSession(std::move(profile), false, std::nullopt);
  co_return co_await std::move(starting);
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::selectOrReactivate(std::string selectionId,
                                                                          std::string accountId, bool reactivate) {
  auto self = shared_from_this();
  auto recovering = recoverOnStrand(reactivate ? SsoDemandCode::reactivateTenant : SsoDemandCode::selectTenant);
  auto recovered = co_await std::move(recovering);
  if (blocksTenantWork(recovered)) co_return tl::unexpected(noSession());
  // Unlike listMyTenants there is no local fallback, so a live sign-in client is required here.
  if (!admitted(currentAdmissionState()) || !authOwner_.live()) co_return tl::unexpected(noSession());
  auto owner = authOwner_.owner;
  auto parsed = decimal::parse_u64(selectionId);
  if (!parsed) co_return tl::unexpected(configuration("invalid selectionId"));
  auto store = ensureTenantStore();
  if (!store) co_return tl::unexpected(store.error());
  // Taken before the call, so the refusal handling below works with the lease from the time of the
  // request.
  auto lease = leaseIfLive();
  auto calling = reactivate ? owner->reactivateTenant(*store, *parsed, accountId)
                            : owner->selectTenant(*store, *parsed, accountId);
  auto profile = co_await std::move(calling);
  if (!profile) {
    // A refusal leaves the running datapath alone; it may hold the sign-in for a second factor.
    std::optional<std::string> running;
    // The stored tenant is reported as running only while client_ is set, because the store keeps
    // its pointer when nothing runs.
    if (client_) {
      if (auto current = (*store)->currentTenant(); current && *current) running = (*current)->accountId;
    }
    offerSecondFactorStepUp(profile.error(), lease, accountId, running);
    auto retiring = retireResumeCredentialOnTenantMfaRefusal(profile.error(), lease);
    co_await std::move(retiring);
    co_return tl::unexpected(profile.error());
  }
  secondFactorStepUp_.reset();
  // The call above may have taken long, so admission and owner are checked again before the
  // running datapath is touched.
  if (!admitted(currentAdmissionState()) || !authOwner_.live()) co_return tl::unexpected(noSession());
  if (!reactivate) adoptOrgPolicy(SessionOrgPolicy::sso);
  // Makes earlier waiting commits stale. If choosing A gave 5 and choosing B gives 6, A's commit
  // still carries 5 and is skipped, even if the datapath connects because of B.
  const std::uint64_t generation = ++tenantCommitGeneration_;
  auto stopping = stopDatapathOnly();
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  // For a reactivation the policy changes only after the stop has succeeded, so a failed stop
  // leaves it as it was. A plain selection has already adopted it above.
  if (reactivate) adoptOrgPolicy(SessionOrgPolicy::sso);
  auto starting = startSession(*profile, false, std::nullopt);
  auto started = co_await std::move(starting);
  if (!started) co_return started;
  // Readiness: connected within 30 s, polled every 150 ms; a terminal error gives up at once. The
  // wait holds the orchestrator weakly: a provider that goes away meanwhile commits nothing.
  auto commit = [](std::weak_ptr<Orchestrator> weak, const async::Clock* clock, std::string reason,
                   std::string accountId, std::shared_ptr<CoreTenantStore> store,
                   std::uint64_t generation) -> boost::asio::awaitable<void> {
    const auto start = clock->now();
    bool ready = false;
    for (;;) {
      // The loop ends once 30 s have passed, since exactly 30 s is one nanosecond over the limit.
      // With sleeps of exactly 150 ms, the state is read at 0 up to 29.85 s, 200 times in all.
      if (clock->now() - start > std::chrono::nanoseconds(29'999'999'999)) break;
      {
        // The strong pointer lives only in this block, so it is released before the sleep and does
        // not keep the orchestrator alive between polls.
        auto self = weak.lock();
        if (!self) co_return;
        auto copy = self->latest();
        // Tested before the connected state, so a terminal error wins if both are set.
        if (copy.terminalError) break;
        if (copy.sessionState == CoreSessionState::connected) {
          ready = true;
          break;
        }
      }
      try {
        auto sleeping = async::sleep_for(*clock, std::chrono::milliseconds(150));
        co_await std::move(sleeping);
      } catch (const boost::system::system_error&) {
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (!ready) {
      // The session is not stopped here; only the stored tenant pointer stays where it was.
      self->log_->error("{}: datapath not ready — tenant pointer left uncommitted", reason);
      co_return;
    }
    auto committing = self->commitTenantPointerWhenReady(std::move(reason), std::move(accountId), std::move(store),
                                                         generation);
    co_await std::move(committing);
  };
  // Started without waiting, so the caller gets success as soon as the session start succeeds,
  // possibly long before the pointer is committed.
  asio::co_spawn(strand_, commit(weak_from_this(), options_.clock.get(), reactivate ? "reactivate" : "selectTenant",
                                 accountId, *store, generation),
                 asio::detached);
  co_return CoreResult<void>{};
}

auto Orchestrator::selectTenant(std::string selectionId, std::string accountId) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string selectionId,
                 std::string accountId) -> Fallible<std::monostate> {
    // Marks a transition for as long as the select runs. The count is lowered before the outcome
    // is examined, so a refusal releases it too. The detached readiness wait is not covered.
    ++self->tenantTransitionsInFlight_;
    auto running = self->selectOrReactivate(std::move(selectionId), std::move(accountId), false);
    auto outcome = co_await std::move(running);
    --self->tenantTransitionsInFlight_;
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(selectionId), std::move(accountId)));
}

auto Orchestrator::reactivateTenant(std::string selectionId, std::string accountId) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string selectionId,
                 std::string accountId) -> Fallible<std::monostate> {
    ++self->tenantTransitionsInFlight_;
    auto running = self->selectOrReactivate(std::move(selectionId), std::move(accountId), true);
    auto outcome = co_await std::move(running);
    --self->tenantTransitionsInFlight_;
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(selectionId), std::move(accountId)));
}

auto Orchestrator::switchTenant(std::string accountId) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string accountId) -> Fallible<std::monostate> {
    ++self->tenantTransitionsInFlight_;
    auto road = [&]() -> boost::asio::awaitable<CoreResult<void>> {
      auto store = self->ensureTenantStore();
      if (!store) co_return tl::unexpected(store.error());
      // The store switches at once here, before the datapath moves, whereas selectOrReactivate
      // commits its pointer only after the connection is up.
      auto profile = (*store)->switchTenant(accountId);
      if (!profile) co_return tl::unexpected(profile.error());
      // Adopted only after the store has accepted the switch, so an unknown or refused account
      // leaves the policy unchanged.
      self->adoptOrgPolicy(SessionOrgPolicy::sso);
      auto moving = self->tenantTransition(*profile, accountId);
      co_return co_await std::move(moving);
    };
    auto running = road();
    auto outcome = co_await std::move(running);
    --self->tenantTransitionsInFlight_;
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(accountId)));
}

boost::asio::awaitable<void> Orchestrator::commitTenantPointerWhenReady(std::string reason, std::string accountId,
                                                                        std::shared_ptr<CoreTenantStore> store,
                                                                        std::uint64_t generation) {
  auto self = shared_from_this();
  // Compared right before the switch with no await in between, so no newer selection can slip in
  // on the strand.
  if (generation != tenantCommitGeneration_) {
    log_->info("{}: stale tenant pointer commit skipped", reason);
    co_return;
  }
  auto switched = store->switchTenant(accountId);
  if (!switched) {
    log_->error("{}: pointer commit failed: {}", reason, description(switched.error()));
    co_return;
  }
  log_->info("{}: tenant pointer committed after readiness", reason);
  // Reached only when the pointer has moved; a stale or failed commit stores no resume credential.
  persistResumeCredentialAfterCommit(reason);
}

}  // namespace orvane::provider

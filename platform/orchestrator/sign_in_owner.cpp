/*
 * Holds one sign-in client in a slot and runs the SSO attempts, the second-factor step-up and the
 * host DNS session that go with it. Replacing the client, beginning an attempt and holding a
 * step-up each take a new number, and work that resumes after a wait compares its number before it
 * changes shared state. Timers and sign-in coroutines are spawned on parts_.strand, and the slot
 * and the step-up record are used without a lock; lock_ covers the attempt, the tunnel DNS list
 * and the DNS session name. A stop is beginStop, then finishStop.
 */
#include "platform/orchestrator/sign_in_owner.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "lib/async/on_behalf.h"
#include "lib/async/time.h"
#include "lib/log/log.h"
#include "platform/orchestrator/host_dns_updates.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// A sign-in owner's callbacks: its sockets belong to the sign-in generation it was made in, and it
// never configures the datapath.
class AuthSessionPlatform final : public CoreSessionPlatform {
 public:
  AuthSessionPlatform(std::weak_ptr<SignInOwner> owner, std::uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}
  // The weak pointer keeps these callbacks from holding the owner alive; once the owner is gone
  // the answer is false.
  bool protectSocket(std::int32_t fd) override {
    auto owner = owner_.lock();
    return owner && owner->protectSocket(fd, generation_);
  }
  CoreResult<std::int32_t> configureTunnel(const api::TunnelConfig&) override {
    return tl::unexpected(configuration("auth session cannot configure datapath"));
  }
  void onStateChange(api::SessionState) override {}
  void onPeersUpdate(std::vector<api::PeerInfo>) override {}
  void onNetworksUpdate(std::vector<NetworkInfo>) override {}

 private:
  std::weak_ptr<SignInOwner> owner_;
  std::uint64_t generation_;
};

// Relays the authorization URL to the owner through a weak pointer; a URL that arrives after the
// owner is gone is dropped.
class AuthCallbacksBridge final : public CoreAuthCallbacks {
 public:
  explicit AuthCallbacksBridge(std::weak_ptr<SignInOwner> owner) : owner_(std::move(owner)) {}
  void openUrl(const std::string& url) override {
    if (auto owner = owner_.lock()) owner->openUrl(url);
  }

 private:
  std::weak_ptr<SignInOwner> owner_;
};

Error noSignInSession() {
  return CoreAdapterError::noActiveSession();
}

bool isSignInCode(const Error& error, std::string_view code) {
  return errorCodeAndMessage(error).code == code;
}

// Compares decimal text, so record 7 is named by "7" but not by "07", and malformed input simply
// fails to match.
bool namesRecord(const std::string& stepUpId, std::uint64_t id) {
  return stepUpId == std::to_string(id);
}

// Awaits one owner call and converts the core's answer.
template <typename Calling>
asio::awaitable<CoreResult<SecondFactorAttemptOutcome>> converted(Calling calling) {
  auto answer = co_await std::move(calling);
  if (!answer) co_return tl::unexpected(answer.error());
  co_return attemptOutcome(*answer);
}

// The owner call that carries out each kind of attempt. Codes and credentials stay in wiping
// storage until the core takes them.
}  // namespace

// Turns a request into a deferred call: nothing reaches the client until startStepUpAttempt runs
// the body with the client that holds the sign-in. Captured values live in the body, which that
// coroutine keeps in its frame while the call runs.
SecondFactorBody secondFactorBody(SecondFactorWork work) {
  using W = SecondFactorWork;
  return std::visit(
      [](auto&& w) -> SecondFactorBody {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, W::Prove>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->proveSecondFactor(w.method, w.code));
          };
        } else if constexpr (std::is_same_v<T, W::SendCode>) {
          return [](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->sendSecondFactorCode());
          };
        } else if constexpr (std::is_same_v<T, W::List>) {
          return [](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->listSecondFactors());
          };
        } else if constexpr (std::is_same_v<T, W::StartEnrolment>) {
          return [method = w.method](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->startSecondFactorEnrolment(method));
          };
        } else if constexpr (std::is_same_v<T, W::ConfirmTotp>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(
                owner->confirmSecondFactorEnrolment({CoreSecondFactorConfirmation::Totp{w.code}}));
          };
        } else if constexpr (std::is_same_v<T, W::ConfirmSecurityKey>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(
                owner->confirmSecondFactorEnrolment({CoreSecondFactorConfirmation::SecurityKey{
                    w.registrationId, w.credential, w.name, w.transports}}));
          };
        } else if constexpr (std::is_same_v<T, W::SendVerificationEmail>) {
          return [](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->sendVerificationEmail());
          };
        } else {
          // Every alternative not named above lands here, so a new kind of work needs its own
          // branch ahead of this one.
          return [](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->challengeSecurityKey());
          };
        }
      },
      std::move(work.value));
}

SignInOwner::SignInOwner(Parts parts)
    : parts_(std::move(parts)), log_(logging::logger("CoreAdapter")) {}

// Replacement
// --------------------------------------------------------------------------------------

SignInOwner::Reservation SignInOwner::reserve() {
  // The number moves on before the old client is handed out, so leases and step-ups of the old
  // generation stop matching at once. With generation 4 in place the caller gets 5 and the old
  // client, and holds(5) is true until an install, a newer reservation, a release or a stop.
  Reservation reserved{++slot_.generation, std::move(slot_.owner)};
  slot_.isReplacing = true;
  slot_.owner.reset();
  return reserved;
}

bool SignInOwner::holds(std::uint64_t generation) const {
  return !slot_.isStopped && slot_.isReplacing && !slot_.owner && slot_.generation == generation;
}

// The caller must have checked holds(generation) with no suspension since, because the slot is
// overwritten here without a test. The slot is filled before host DNS starts, since
// applyHostDNSUpdate drops updates while a replacement is under way or the owner differs.
void SignInOwner::install(std::uint64_t generation, std::shared_ptr<CoreAuthClient> client) {
  slot_.owner = client;
  slot_.isReplacing = false;
  underlayStale_ = false;
  startHostDNS(std::move(client), generation);
}

// Gives up a reservation after a failed replacement. A stale generation leaves the flag alone,
// because it then belongs to a newer replacement; true tells the caller that its reservation was
// current and the slot is still empty.
bool SignInOwner::releaseAfterFailure(std::uint64_t generation) {
  const bool current = !slot_.isStopped && slot_.isReplacing && slot_.generation == generation;
  if (current) slot_.isReplacing = false;
  return current && !slot_.owner;
}

boost::asio::awaitable<void> SignInOwner::underlayInvalidated() {
  auto self = shared_from_this();
  // Set before the live test, because ensureAuthoritative returns early for a live client unless
  // this flag is up. With an empty slot nothing is rebuilt now, and the flag stays up until a new
  // client is put in.
  underlayStale_ = true;
  log_->error("auth underlay invalidated — borrowed sockets fail closed");
  if (!slot_.live()) co_return;
  auto ensuring = ensureAuthoritative();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) log_->error("live auth underlay recovery failed: {}", description(ensured.error()));
}

// Stop
// ---------------------------------------------------------------------------------------------

void SignInOwner::beginStop() {
  underlayStale_ = true;
  // Runs once: a second call must not overwrite stoppedOwner_ with the now empty slot before
  // finishStop has cleaned that client up.
  if (!slot_.isStopped) {
    ++slot_.generation;
    slot_.isReplacing = false;
    slot_.isStopped = true;
    stoppedOwner_ = std::move(slot_.owner);
    slot_.owner.reset();
  }
  // Moved on even with no attempt running, so that a run still unwinding finds itself out of date
  // in failIfCurrent.
  ++attemptGeneration_;
  clearAttempt();
  disarm(holdLapse_);
  if (stepUp_) endStepUp(SignInEnd::superseded);
}

// Completes beginStop. The cancelled sign-in is waited for first, so the session is cleared after
// its work has ended; taking stoppedOwner_ out of the member means a repeated call finds nothing
// to clear.
boost::asio::awaitable<void> SignInOwner::finishStop() {
  auto self = shared_from_this();
  auto draining = drainTask();
  co_await std::move(draining);
  if (auto owner = std::move(stoppedOwner_)) {
    stoppedOwner_.reset();
    if (auto cleared = owner->clearSsoSession(); !cleared) {
      log_->error("auth owner stop cleanup failed: {}", description(cleared.error()));
    }
  }
}

// Host DNS and sockets
// -----------------------------------------------------------------------------

void SignInOwner::tunnelDNSApplied(const std::vector<std::string>& dns) {
  // The list is kept even with no DNS session, for startHostDNS to hand on later. The session name
  // is copied out so that the controller is called without lock_ held.
  std::optional<std::string> session;
  {
    std::lock_guard guard(lock_);
    tunnelDNS_ = dns;
    session = dnsSession_;
  }
  if (session && parts_.authHostDNS) parts_.authHostDNS->didApplyTunnelSettings(dns, *session);
}

// The generation is the underlay's own, read in makeClient when the client was built, and not the
// slot's.
bool SignInOwner::protectSocket(std::int32_t fd, std::uint64_t generation) {
  return parts_.underlay->protectAuth(fd, generation);
}

// The slot, attempts and step-up
// -------------------------------------------------------------------

CoreResult<std::shared_ptr<CoreAuthClient>> SignInOwner::makeClient(
    const std::shared_ptr<CoreProfile>& profile) {
  // Stays empty when the host DNS source has no list to give; the plain callback is asked only if
  // there is no such source at all.
  std::vector<std::string> servers;
  if (parts_.hostDNS) {
    // The sign-in client starts with the servers the host has now; its own host DNS follows them.
    if (auto now = parts_.hostDNS->serversForConstruction()) servers = std::move(*now);
  } else if (parts_.serversForConstruction) {
    servers = parts_.serversForConstruction();
  }
  // Fixed for the life of this client: its sockets go on presenting this number even after the
  // underlay has moved to another one.
  const std::uint64_t generation = parts_.underlay->authGeneration();
  auto platform = std::make_shared<AuthSessionPlatform>(weak_from_this(), generation);
  auto callbacks = std::make_shared<AuthCallbacksBridge>(weak_from_this());
  return parts_.core->authClientFromProfile(profile, servers, platform, callbacks);
}

// Moves an attempt from PendingUrl to AwaitingCallback. In any other state the URL is ignored, so
// a late one cannot reopen an attempt that has completed or failed, and a second one does not
// replace the first.
void SignInOwner::openUrl(const std::string& url) {
  logging::logger("Datapath")->info("AuthCallbacks.openUrl — SSO authorization URL ready");
  std::lock_guard guard(lock_);
  if (attempt_ && std::holds_alternative<SsoAttemptState::PendingUrl>(attempt_->state.value)) {
    attempt_->state.value = SsoAttemptState::AwaitingCallback{url};
  }
}

// Winds down a client that has been taken out of the slot: DNS, attempt, running task, then its
// session. True means the reservation still stands after the wait, false that something overtook
// it, and an error that the session could not be cleared.
boost::asio::awaitable<CoreResult<bool>> SignInOwner::retire(std::uint64_t generation,
                                                             std::shared_ptr<CoreAuthClient> old) {
  auto self = shared_from_this();
  stopHostDNS();
  ++attemptGeneration_;
  clearAttempt();
  auto draining = drainTask();
  co_await std::move(draining);
  if (old) {
    auto cleared = old->clearSsoSession();
    if (!cleared) co_return tl::unexpected(cleared.error());
  }
  co_return slot_.isReplacing && !slot_.isStopped && !slot_.owner && slot_.generation == generation;
}

// Makes sure that the slot holds a client built on a usable underlay, replacing the present one if
// it is stale. Failure leaves the slot empty but no longer reserved, so a later call can try
// again. The old client is retired before the enrolment is read, so it is gone even if a later
// step fails.
boost::asio::awaitable<CoreResult<void>> SignInOwner::ensureAuthoritative() {
  auto self = shared_from_this();
  // A provider that stops has stopped the slot too.
  if (slot_.live() && !underlayStale_) co_return CoreResult<void>{};
  if (slot_.isReplacing || slot_.isStopped) co_return tl::unexpected(noSignInSession());
  // Claims the slot before the first wait. At generation 7 this call takes 8, and anything that
  // moves the number to 9 meanwhile makes the test before the new client is stored fail.
  const std::uint64_t reserved = ++slot_.generation;
  slot_.isReplacing = true;
  auto previous = std::move(slot_.owner);
  slot_.owner.reset();
  // Tests the reservation first, because a failure may come back after a stop or a newer
  // replacement has taken over the flag.
  auto release = [&] {
    if (!slot_.isStopped && slot_.isReplacing && slot_.generation == reserved) {
      slot_.isReplacing = false;
    }
  };
  if (previous) {
    auto retiring = retire(reserved, std::move(previous));
    auto retired = co_await std::move(retiring);
    if (!retired) {
      release();
      co_return tl::unexpected(retired.error());
    }
    if (!*retired) {
      release();
      co_return tl::unexpected(noSignInSession());
    }
  }
  auto enrolled = parts_.enrolment->enrolledForReconnect();
  if (!enrolled) {
    release();
    co_return tl::unexpected(enrolled.error());
  }
  // Only an enrolment with the sso policy gets a sign-in client; for any other the caller sees the
  // same error as for an empty slot.
  if (enrolled->second != SessionOrgPolicy::sso) {
    release();
    co_return tl::unexpected(noSignInSession());
  }
  {
    // Must come before makeClient, which reads the auth generation that the client's sockets will
    // carry.
    auto preparing = parts_.underlay->prepareAuth();
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      release();
      co_return tl::unexpected(prepared.error());
    }
  }
  auto client = makeClient(enrolled->first);
  if (!client) {
    release();
    co_return tl::unexpected(client.error());
  }
  // Checked again because retiring and preparing both suspend, and a stop or another replacement
  // may have run in between. A client that comes too late is not stored; its session is cleared
  // instead.
  if (!slot_.isStopped && slot_.isReplacing && !slot_.owner && slot_.generation == reserved) {
    slot_.owner = *client;
    slot_.isReplacing = false;
    underlayStale_ = false;
    startHostDNS(*client, reserved);
    co_return CoreResult<void>{};
  }
  (void)(*client)->clearSsoSession();
  co_return tl::unexpected(noSignInSession());
}

// Copies the id under the lock and reports after letting go, so that code reached by the report
// can take lock_ again, as attemptStatus does.
void SignInOwner::clearAttempt() {
  std::optional<std::string> cleared;
  {
    std::lock_guard guard(lock_);
    if (attempt_) cleared = attempt_->id;
    attempt_.reset();
  }
  disarm(attemptLapse_);
  if (cleared) reportEnd(cleared, SignInEnd::superseded);
}

void SignInOwner::onReport(std::function<void(const SignInReport&)> listener) {
  std::lock_guard guard(reportLock_);
  reporter_ = std::move(listener);
}

// Calls a copy outside reportLock_, so a listener may itself call onReport. A listener replaced at
// that moment can still receive this one report.
void SignInOwner::report(const SignInReport& report) {
  std::function<void(const SignInReport&)> listener;
  {
    std::lock_guard guard(reportLock_);
    listener = reporter_;
  }
  if (listener) listener(report);
}

// Marks the completed attempt as used, which keeps attemptLapsed from failing it later. The
// attempt stays in place and its id is returned; without a completed one nothing changes.
std::optional<std::string> SignInOwner::putToUse() {
  std::lock_guard guard(lock_);
  if (!attempt_ || !std::holds_alternative<SsoAttemptState::Completed>(attempt_->state.value)) {
    return std::nullopt;
  }
  attempt_->used = true;
  return attempt_->id;
}

// Starts a one-shot timer in the given slot, cancelling the one already there. The timer holds the
// owner weakly, so a long wait does not prolong its life. An elapsed timer may already be out of
// date when it runs, which is why the functions passed as fire test ids themselves.
void SignInOwner::arm(std::shared_ptr<TaskHandle>& slot, std::chrono::steady_clock::duration after,
                      std::function<void(SignInOwner&)> fire) {
  disarm(slot);
  auto task = std::make_shared<TaskHandle>(parts_.strand);
  slot = task;
  // Captures nothing and takes everything as parameters: those are copied into the coroutine's
  // frame, while captures would die with this lambda when arm returns.
  auto wait = [](std::weak_ptr<SignInOwner> weak, std::shared_ptr<async::Clock> clock,
                 std::chrono::steady_clock::duration after, std::function<void(SignInOwner&)> fire,
                 std::shared_ptr<TaskHandle> task) -> asio::awaitable<void> {
    bool elapsed = true;
    try {
      auto sleeping = async::sleep_for(*clock, after);
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      elapsed = false;
    }
    // Marked before fire runs, because holdLapsed may arm the same slot again from inside it and
    // so replace this handle.
    task->finish();
    if (auto self = weak.lock(); self && elapsed) fire(*self);
  };
  // The signal is reached through slot and not through task, since task is moved into the
  // coroutine within the same call.
  asio::co_spawn(parts_.strand,
                 wait(weak_from_this(), parts_.clock, after, std::move(fire), std::move(task)),
                 asio::bind_cancellation_slot(slot->signal.slot(), asio::detached));
}

// Empties the slot before signalling, so whatever the signal sets off finds no timer there. An
// empty slot is fine.
void SignInOwner::disarm(std::shared_ptr<TaskHandle>& task) {
  if (auto armed = std::move(task)) {
    task.reset();
    armed->signal.emit(asio::cancellation_type::terminal);
  }
}

// A completed sign-in not put to use within its wait (or its session's life, if shorter) ends:
// nobody is left waiting on an attempt that can no longer be used. One held for its second
// factor lives as long as its hold.
void SignInOwner::attemptLapsed(const std::string& attemptId, std::uint64_t generation) {
  // Returns without a new timer: from here on the end of the step-up, through endStepUp or a
  // release, decides the fate of this sign-in.
  if (stepUp_ && !stepUp_->ended && stepUp_->signIn == attemptId) return;
  {
    std::lock_guard guard(lock_);
    // Both id and generation must match, because the same id can be begun again and a timer of the
    // earlier run would otherwise end the later one.
    if (!attempt_ || attempt_->id != attemptId || attempt_->generation != generation ||
        attempt_->used ||
        !std::holds_alternative<SsoAttemptState::Completed>(attempt_->state.value)) {
      return;
    }
    // The attempt is kept as Failed and not removed, so that attemptStatus can still tell the
    // application why it ended.
    attempt_->state = SsoAttemptState{SsoAttemptState::Failed{
        "SessionExpired",
        "the sign-in was not used in time to choose an organization; sign in again"}};
  }
  log_->info("SSO sign-in lapsed before an organization was chosen");
  reportEnd(attemptId, SignInEnd::expired);
}

// The timer is only a prompt; the core's own hold decides. If the core still reports time left,
// the timer is set again for the rest.
void SignInOwner::holdLapsed(std::uint64_t recordId) {
  auto& record = stepUp_;
  if (!record || record->id != recordId || record->ended) return;
  if (stepUpCurrent(*record)) {
    if (auto hold = record->owner->pendingSecondFactor()) {
      // At least one second, so a hold that reports 0 seconds left is asked again after a pause
      // and not in a tight loop.
      arm(holdLapse_, std::chrono::seconds(std::max<std::uint32_t>(hold->remainingSeconds, 1)),
          [recordId](SignInOwner& self) { self.holdLapsed(recordId); });
      return;
    }
  }
  log_->info("second-factor hold lapsed");
  endStepUp(SignInEnd::expired);
  // A record with an attempt stays, because stepUpStatus still has to report how that attempt
  // went.
  if (!record->attempt) record.reset();
}

// Ends the record at most once, with one report, and leaves it in place for the caller to keep or
// reset. Code that sets ended directly does so to skip the report here.
void SignInOwner::endStepUp(SignInEnd why) {
  if (!stepUp_ || stepUp_->ended) return;
  stepUp_->ended = true;
  disarm(holdLapse_);
  reportEnd(stepUp_->signIn, why);
}

// Tells whether a client taken before a wait is still the one in the slot. Generation and pointer
// are both compared, and a replacement under way counts as no.
bool SignInOwner::ownerTest(std::uint64_t generation,
                            const std::shared_ptr<CoreAuthClient>& owner) const {
  return !slot_.isStopped && !slot_.isReplacing && slot_.generation == generation &&
         slot_.owner == owner;
}

// Writes a state only while this run is the current one. Callers report an end only on true, so a
// run that was cancelled or replaced, whose end has been reported already, is not reported again.
bool SignInOwner::finishAttempt(const std::string& attemptId, std::uint64_t generation,
                                SsoAttemptState state) {
  std::lock_guard guard(lock_);
  if (attempt_ && attempt_->id == attemptId && attempt_->generation == generation) {
    attempt_->state = std::move(state);
    return true;
  }
  return false;
}

// Ends the attempt as Failed only if it is current and still open; one that already completed or
// failed keeps its state and gives false.
bool SignInOwner::failIfCurrent(const std::string& attemptId, std::uint64_t generation) {
  if (generation != attemptGeneration_) return false;
  {
    // The scope closes before finishAttempt, which takes lock_ itself.
    std::lock_guard guard(lock_);
    if (!attempt_ || std::holds_alternative<SsoAttemptState::Completed>(attempt_->state.value) ||
        std::holds_alternative<SsoAttemptState::Failed>(attempt_->state.value)) {
      return false;
    }
  }
  if (!finishAttempt(attemptId, generation,
                     SsoAttemptState{SsoAttemptState::Failed{
                         "Engine", "the sign-in stopped on a system error; sign in again"}})) {
    return false;
  }
  disarm(attemptLapse_);
  reportEnd(attemptId, SignInEnd::failed);
  return true;
}

// Cancels the running task and waits until it has really ended. Callers move attemptGeneration_ on
// beforehand, so whatever the task still produces while it unwinds is discarded.
boost::asio::awaitable<void> SignInOwner::drainTask() {
  auto self = shared_from_this();
  if (auto task = std::move(task_)) {
    task_.reset();
    // Remembers the client whose work was cut short, so that authenticate can tell a Busy caused
    // by that work from any other. Nothing is noted for a task that was already done.
    if (!task->done) unwinding_ = std::move(taskOwner_);
    taskOwner_.reset();
    task->signal.emit(asio::cancellation_type::terminal);
    draining_.push_back(std::move(task));
  }
  // Drains end in the order they began: every task cancelled so far has ended before this returns.
  auto waiting = draining_;
  // Walks a copy, because another drain may add to or erase from draining_ while this one is
  // suspended.
  for (auto& task : waiting) {
    auto ending = task->wait();
    co_await std::move(ending);
  }
  // Erases by done and not by what was waited for, so tasks that a concurrent drain has added
  // meanwhile stay listed.
  std::erase_if(draining_, [](const auto& task) { return task->done; });
}

// Starts a sign-in on the client in the slot. False means that there was no usable client, the
// claim was refused, or something overtook this call while it waited. True means that the attempt
// was taken on, and its state tells the rest.
boost::asio::awaitable<bool> SignInOwner::beginAttempt(std::string attemptId, std::string intent,
                                                       std::function<bool()> claim) {
  auto self = shared_from_this();
  auto& slot = slot_;
  if (slot.isReplacing || slot.isStopped || !slot.owner) co_return false;
  // No suspension from here to the attempt's replacement: the claim holds for it.
  if (claim && !claim()) co_return false;
  // Client and generation are both noted before the wait below, for ownerTest to compare
  // afterwards.
  const std::uint64_t ownerGeneration = slot.generation;
  auto owner = slot.owner;
  // A new sign-in replaces whatever step-up was held, and the attempt before it; one begun again
  // under the same id is the same attempt to its user, and its claim stays.
  if (stepUp_ && stepUp_->signIn == attemptId) stepUp_->ended = true;
  // Does nothing if the line above has set ended, so beginning again under the same id brings no
  // superseded report.
  endStepUp(SignInEnd::superseded);
  stepUp_.reset();
  disarm(holdLapse_);
  const std::uint64_t generation = ++attemptGeneration_;
  std::optional<std::string> replaced;
  {
    std::lock_guard guard(lock_);
    if (attempt_ && attempt_->id != attemptId) replaced = attempt_->id;
    // In place before the drain: the status reads PendingUrl while the old task unwinds, and that
    // task, carrying an older generation, can no longer write its result.
    attempt_ = Attempt{attemptId, generation, SsoAttemptState{SsoAttemptState::PendingUrl{}}};
  }
  disarm(attemptLapse_);
  if (replaced) reportEnd(replaced, SignInEnd::superseded);
  auto draining = drainTask();
  co_await std::move(draining);
  {
    // A cancel or another begin may have run during the drain. If the same id was begun twice, as
    // generations 4 and 5, the run with 4 stops here.
    std::lock_guard guard(lock_);
    if (!attempt_ || attempt_->id != attemptId || attempt_->generation != generation) {
      co_return false;
    }
  }
  if (!ownerTest(ownerGeneration, owner)) co_return false;
  // The client may still hold the session of an earlier sign-in, so it is cleared before the new
  // one starts.
  if (auto cleared = owner->clearSsoSession(); !cleared) {
    auto [code, message] = errorCodeAndMessage(cleared.error());
    if (finishAttempt(attemptId, generation,
                      SsoAttemptState{SsoAttemptState::Failed{code, message}})) {
      reportEnd(attemptId, SignInEnd::failed);
    }
    log_->error("SSO session reset failed code={}", code);
    // Still true: the attempt exists and its Failed state carries the error for attemptStatus.
    co_return true;
  }
  auto task = std::make_shared<TaskHandle>(parts_.strand);
  task_ = task;
  taskOwner_ = owner;
  // Takes its state as parameters, as the timer in arm does, because this lambda object is gone
  // before the coroutine ends.
  auto run = [](std::weak_ptr<SignInOwner> weak, std::shared_ptr<CoreAuthClient> owner,
                std::uint64_t ownerGeneration, std::string attemptId, std::uint64_t generation,
                std::string intent,
                std::shared_ptr<TaskHandle> task) -> boost::asio::awaitable<void> {
    if (auto self = weak.lock()) {
      auto running =
          self->runAttempt(std::move(owner), ownerGeneration, attemptId, generation, std::move(intent));
      self.reset();
      try {
        co_await std::move(running);
      } catch (const boost::system::system_error&) {
        // Thrown out of a wait a cancel or a newer begin cut short, or out of the core itself:
        // only the latter leaves the attempt current, and it ends here.
        if (auto owner = weak.lock()) owner->failIfCurrent(attemptId, generation);
      }
    }
    // Placed after the catch so that a cancelled run gets here too; drainTask waits for this mark.
    task->finish();
  };
  // The attempt is done for whoever began it: its lines are that user's.
  asio::co_spawn(async::on_behalf_executor(parts_.strand),
                 run(weak_from_this(), std::move(owner), ownerGeneration, attemptId, generation,
                     std::move(intent), task),
                 asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
  co_return true;
}

// Signs in, then lists the tenants, and marks the attempt Completed with the email if it is still
// current. An attempt that completes gets a timer, so it does not stay usable without limit.
boost::asio::awaitable<void> SignInOwner::runAttempt(std::shared_ptr<CoreAuthClient> owner,
                                                     std::uint64_t ownerGeneration,
                                                     std::string attemptId,
                                                     std::uint64_t generation, std::string intent) {
  log_->info("SSO authentication starting (intent {})", logging::outside(intent));
  // Captures by reference, which holds because the lambda and its awaitable both live in this
  // coroutine's frame until the await is over.
  auto work = [&]() -> boost::asio::awaitable<CoreResult<std::string>> {
    auto signing = authenticate(owner);
    auto email = co_await std::move(signing);
    if (!email) co_return email;
    auto store = parts_.enrolment->tenantStore();
    if (!store) co_return tl::unexpected(store.error());
    auto listing = owner->listMyTenants(*store);
    auto listed = co_await std::move(listing);
    // The list itself is not used here, but a failed listing fails the whole attempt, since
    // choosing a tenant comes next.
    if (!listed) co_return tl::unexpected(listed.error());
    co_return email;
  };
  auto running = work();
  auto outcome = co_await std::move(running);
  if (!outcome) {
    if (std::holds_alternative<Cancelled>(outcome.error())) {
      // Cancelled by a cancel or a newer begin, the attempt is no longer current and its end was
      // reported there; while current, it was the core's own failure and ends here.
      if (failIfCurrent(attemptId, generation)) {
        log_->error("SSO authentication ended by a system error in the core");
      } else {
        log_->info("SSO authentication cancelled");
      }
      co_return;
    }
    auto [code, message] = errorCodeAndMessage(outcome.error());
    // For an attempt already replaced or cancelled this is false: the failure is logged but
    // neither stored nor reported.
    if (finishAttempt(attemptId, generation,
                      SsoAttemptState{SsoAttemptState::Failed{code, message}})) {
      reportEnd(attemptId, SignInEnd::failed);
    }
    log_->error("SSO authentication failed code={}", code);
    co_return;
  }
  bool current = false;
  {
    std::lock_guard guard(lock_);
    current = attempt_ && attempt_->id == attemptId && attempt_->generation == generation;
  }
  // The client must still hold the slot as well: a completed sign-in on a retired client could not
  // be carried further. No suspension lies between this test and the write.
  if (current && ownerTest(ownerGeneration, owner)) {
    finishAttempt(attemptId, generation,
                  SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", *outcome}});
    log_->info("SSO authentication completed; tenant resolution required");
    // Reported after the state is written, so a listener that asks for the status at once already
    // sees Completed.
    report({SignInReport::Kind::completed, attemptId});
    auto wait = parts_.completedWait;
    if (auto remaining = owner->ssoSessionRemainingSeconds()) {
      // The shorter of the two counts: with a wait of 300 seconds and a session that has 120 left,
      // the attempt lapses after 120.
      wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::seconds(*remaining));
    }
    arm(attemptLapse_, wait,
        [attemptId, generation](SignInOwner& self) { self.attemptLapsed(attemptId, generation); });
  } else {
    log_->info("SSO authentication resolved after owner invalidation; discarding");
  }
}

// An attempt begun right after another was cancelled or replaced waits for that one's work to end
// in the core rather than fail Busy (its user was told the earlier one had ended), within a
// bound: work that outlives it is reported as the core reports it.
boost::asio::awaitable<CoreResult<std::string>> SignInOwner::authenticate(
    const std::shared_ptr<CoreAuthClient>& owner) {
  constexpr auto kUnwindBound = std::chrono::seconds(10);
  // Fixed once for the whole loop, so the bound covers the calls as well as the pauses between
  // them.
  const auto deadline = parts_.clock->now() + kUnwindBound;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto signing = owner->authenticateSso();
    auto email = co_await std::move(signing);
    const bool busy = !email && isSignInCode(email.error(), "Busy");
    // False if no work was cut short or if it ran on another client; a Busy then goes straight
    // back to the caller.
    const bool waited = unwinding_.lock() == owner;
    // The dropped call's own end says nothing of its work; a call the core took says it is over.
    const bool dropped = !email && std::holds_alternative<Cancelled>(email.error());
    if (!busy && !dropped && waited) unwinding_.reset();
    // The deadline is tested before the pause, so one last call may start shortly after it: tested
    // at 9.9 seconds with a pause of 200 ms, the call comes at 10.1.
    if (!busy || !waited || parts_.clock->now() >= deadline) co_return email;
    auto sleeping = async::sleep_for(*parts_.clock, pause);
    co_await std::move(sleeping);
    // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms: short for work that ends quickly,
    // capped so that a long wait is still noticed soon.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
  }
}

// A snapshot for callers that go on to wait; leaseCurrent or offerStepUp later compares it with
// the slot.
std::optional<SignInOwner::Lease> SignInOwner::lease() const {
  if (!slot_.live()) return std::nullopt;
  return Lease{slot_.owner, slot_.generation};
}

bool SignInOwner::leaseCurrent(const std::optional<Lease>& lease) const {
  return lease && slot_.live() && slot_.owner == lease->owner &&
         slot_.generation == lease->generation;
}

// Asks only whether the client that holds the sign-in is still in the slot. It says nothing about
// ended: an ended record can still be current.
bool SignInOwner::stepUpCurrent(const StepUp& record) const {
  return slot_.live() && slot_.generation == record.ownerGeneration && slot_.owner == record.owner;
}

// Turns a refusal into a held step-up, if the leased client is still in place and the core really
// holds a sign-in for this account. Any record held before is dropped first, whatever the outcome.
void SignInOwner::offerStepUp(const Error& error, const std::optional<Lease>& lease,
                              const std::string& accountId,
                              const std::optional<std::string>& runningAccountId) {
  // Only a set-up refusal is held; a plain second-factor refusal sends the user to sign in again.
  if (!isSignInCode(error, "TenantMfaSetupRequired")) return;
  // A hold this refusal does not renew for the same sign-in has ended with it.
  struct Replaced {
    // Its destructor covers every return below: the earlier step-up is reported as failed unless a
    // new record for the same sign-in has taken its place by then.
    SignInOwner& self;
    std::optional<StepUp> previous;
    ~Replaced() {
      if (!previous || previous->ended) return;
      if (self.stepUp_ && self.stepUp_->signIn == previous->signIn) return;
      self.reportEnd(previous->signIn, SignInEnd::failed);
    }
  } replaced{*this, std::move(stepUp_)};
  // A moved-from optional still counts as holding a value, so without this reset the destructor
  // above would compare against the emptied record.
  stepUp_.reset();
  disarm(holdLapse_);
  if (!lease || slot_.isStopped || slot_.isReplacing || slot_.generation != lease->generation ||
      !slot_.owner || slot_.owner != lease->owner) {
    return;
  }
  auto hold = lease->owner->pendingSecondFactor();
  if (!hold) return;
  // The hold must come from a tenant transition and, if it names an account, from this one. A hold
  // that names none is accepted.
  if (hold->origin != api::SecondFactorOrigin::tenantTransition ||
      (hold->accountId && *hold->accountId != accountId)) {
    lease->owner->cancelSecondFactor();
    log_->info(
        "tenant second-factor refusal: held sign-in does not match the refused enrolment; dropped");
    return;
  }
  ++stepUpSeq_;
  std::optional<std::string> previous;
  // Set only for a real change: running A and refused on B keeps A, while running B and refused on
  // B keeps nothing. releaseStepUp hands it back.
  if (runningAccountId && *runningAccountId != accountId) previous = runningAccountId;
  // The new number makes timers and attempts of an earlier record miss this one. The last field
  // ties the hold to the completed sign-in, if there is one.
  stepUp_ = StepUp{stepUpSeq_,          lease->owner, lease->generation, accountId,
                   std::move(previous), std::nullopt, completedAttempt()};
  log_->info("tenant second-factor refusal: sign-in held for a step-up");
  report({SignInReport::Kind::held, stepUp_->signIn});
  const auto recordId = stepUp_->id;
  arm(holdLapse_, std::chrono::seconds(std::max<std::uint32_t>(hold->remainingSeconds, 1)),
      [recordId](SignInOwner& self) { self.holdLapsed(recordId); });
}

// Reads and tidies in one: a record whose client has been replaced, or whose hold the core has
// dropped, is ended and reported here without waiting for the timer. Pending and the seconds left
// come from the core on each call.
SecondFactorStepUpStatus SignInOwner::stepUpStatus() {
  auto& record = stepUp_;
  if (!record) return SecondFactorStepUpStatus{};
  if (!stepUpCurrent(*record)) {
    endStepUp(SignInEnd::superseded);
    record.reset();
    return SecondFactorStepUpStatus{};
  }
  SecondFactorStepUpStatus status;
  status.stepUpId = std::to_string(record->id);
  status.accountId = record->accountId;
  status.attempt = record->attempt;
  if (auto hold = record->owner->pendingSecondFactor()) {
    status.pending = true;
    status.expiresInSeconds = hold->remainingSeconds;
    return status;
  }
  endStepUp(SignInEnd::expired);
  if (!record->attempt) {
    record.reset();
    return SecondFactorStepUpStatus{};
  }
  // The hold lapsed after an attempt: the application still reads how that attempt ended.
  return status;
}

// Runs one second-factor call against the held sign-in. The tests go from the record to its
// client, the id, a running attempt and the core's hold; the body is run only when started is
// returned.
SecondFactorStart SignInOwner::startStepUpAttempt(const std::string& stepUpId,
                                                  const std::string& attemptId,
                                                  SecondFactorBody body) {
  auto& record = stepUp_;
  if (!record) return SecondFactorStart::notPending;
  if (!stepUpCurrent(*record)) {
    endStepUp(SignInEnd::superseded);
    record.reset();
    return SecondFactorStart::notPending;
  }
  if (!namesRecord(stepUpId, record->id)) return SecondFactorStart::notPending;
  // An attempt without an outcome is still running; one with an outcome may be followed by
  // another.
  if (record->attempt && !record->attempt->outcome) return SecondFactorStart::busy;
  if (!record->owner->pendingSecondFactor()) {
    endStepUp(SignInEnd::expired);
    return SecondFactorStart::notPending;
  }
  // Written before the work is spawned, so a second start finds it and gets busy. It also replaces
  // the outcome of the attempt before.
  record->attempt = SecondFactorAttempt{attemptId, std::nullopt};

  // The attempt runs on the pool, off the orchestrator's executor, and reports back to it.
  auto task = [](std::weak_ptr<SignInOwner> weak, asio::any_io_executor strand,
                 std::shared_ptr<CoreAuthClient> owner, std::uint64_t recordId,
                 std::string attemptId, SecondFactorBody body) -> asio::awaitable<void> {
    // The default for every error except Busy and for a thrown one. Its reason "failed" is what
    // finishStepUpAttempt looks for to drop the hold, whereas busy leaves the hold open for
    // another try.
    SecondFactorAttemptOutcome outcome{outcome::SignInAgain{"failed"}};
    try {
      auto running = body(owner);
      auto answer = co_await std::move(running);
      if (answer) {
        outcome = std::move(*answer);
      } else if (isSignInCode(answer.error(), "Busy")) {
        outcome = {outcome::Plain::busy};
      }
    } catch (const boost::system::system_error&) {
      // A cancelled attempt ends like any other failure.
    }
    // Goes back to the strand because the record is touched there. The client is kept alive by its
    // own pointer during the call, and the owner is looked up only now.
    auto finish = [](std::weak_ptr<SignInOwner> weak, std::uint64_t recordId, std::string attemptId,
                     SecondFactorAttemptOutcome outcome) -> asio::awaitable<void> {
      if (auto self = weak.lock())
        self->finishStepUpAttempt(recordId, attemptId, std::move(outcome));
      co_return;
    };
    asio::co_spawn(strand,
                   finish(std::move(weak), recordId, std::move(attemptId), std::move(outcome)),
                   asio::detached);
  };
  asio::co_spawn(
      asio::make_strand(parts_.pool),
      task(weak_from_this(), parts_.strand, record->owner, record->id, attemptId, std::move(body)),
      asio::detached);
  return SecondFactorStart::started;
}

void SignInOwner::finishStepUpAttempt(std::uint64_t recordId, const std::string& attemptId,
                                      SecondFactorAttemptOutcome outcome) {
  log_->info("second-factor attempt finished outcome={}", outcome.wireName());
  auto& record = stepUp_;
  // Both the record and the attempt must match, so a late result cannot land in a step-up that was
  // replaced or cancelled meanwhile.
  if (!record || record->id != recordId || !record->attempt || record->attempt->id != attemptId)
    return;
  const auto* again = std::get_if<outcome::SignInAgain>(&outcome.value);
  // Worked out before the move below, because again points into outcome.
  const bool failed = again && again->reason == "failed";
  record->attempt->outcome = std::move(outcome);
  // A failed attempt leaves nothing to prove against: drop the hold, keep the record so the
  // status still reports the failure.
  if (failed) {
    record->owner->cancelSecondFactor();
    endStepUp(SignInEnd::failed);
  }
}

void SignInOwner::cancelStepUp(const std::string& stepUpId) {
  auto& record = stepUp_;
  if (!record || !namesRecord(stepUpId, record->id)) return;
  endStepUp(SignInEnd::cancelled);
  // The client is taken out first, since the reset destroys the record that refers to it. The
  // record is gone before the core is called.
  auto owner = std::move(record->owner);
  record.reset();
  owner->cancelSecondFactor();
}

// Asks the core to let the held sign-in go on. Once the core has been asked the record is dropped
// whatever it answers, so a second call with the same id gets notPending.
SecondFactorRelease SignInOwner::releaseStepUp(const std::string& stepUpId) {
  using O = SecondFactorRelease::Outcome;
  auto& record = stepUp_;
  if (!record) return SecondFactorRelease{O::notPending, std::nullopt};
  if (!stepUpCurrent(*record)) {
    endStepUp(SignInEnd::superseded);
    record.reset();
    return SecondFactorRelease{O::notPending, std::nullopt};
  }
  if (!namesRecord(stepUpId, record->id)) return SecondFactorRelease{O::notPending, std::nullopt};
  if (record->attempt && !record->attempt->outcome)
    return SecondFactorRelease{O::busy, std::nullopt};
  auto released = record->owner->releaseSecondFactor();
  auto previous = record->previousAccountId;
  // Released, the sign-in is put to use and the commit that follows reports its end.
  if (released == api::SecondFactorReleaseOutcome::released) {
    // Set directly so that no end is reported for the hold. putToUse then keeps the attempt's own
    // timer from expiring a sign-in that is now being used.
    record->ended = true;
    disarm(holdLapse_);
    if (record->signIn) putToUse();
  } else {
    endStepUp(released == api::SecondFactorReleaseOutcome::notReleasable ? SignInEnd::failed
                                                                         : SignInEnd::expired);
  }
  record.reset();
  switch (released) {
    case api::SecondFactorReleaseOutcome::released:
      return SecondFactorRelease{O::released, std::move(previous)};
    case api::SecondFactorReleaseOutcome::notReleasable:
      return SecondFactorRelease{O::notReleasable, std::nullopt};
    case api::SecondFactorReleaseOutcome::notPending:
      break;
  }
  return SecondFactorRelease{O::notPending, std::nullopt};
}

// Opens a DNS session under a fresh name and ties it to a client. With a generation, updates apply
// only while that client holds the slot; without one, only the session name is checked.
std::string SignInOwner::startHostDNS(std::shared_ptr<CoreAuthClient> owner,
                                      std::optional<std::uint64_t> generation) {
  const std::string session = freshIdentifier();
  dnsBinding_ = DNSBinding{std::move(owner), generation, session};
  std::vector<std::string> tunnelDNS;
  {
    // Naming the session and reading the list under one lock closes a gap: a list applied at the
    // same moment is either read here or sees the new session and is passed on by
    // tunnelDNSApplied.
    std::lock_guard guard(lock_);
    dnsSession_ = session;
    tunnelDNS = tunnelDNS_;
  }
  if (!parts_.authHostDNS) return session;
  startHostDNSUpdates(*parts_.authHostDNS, session, parts_.strand, weak_from_this(),
                      [](SignInOwner& self, HostDNSController::Update update) {
                        return self.applyHostDNSUpdate(std::move(update));
                      });
  parts_.authHostDNS->didApplyTunnelSettings(std::move(tunnelDNS), session);
  return session;
}

void SignInOwner::stopHostDNS(const std::optional<std::string>& session) {
  // A caller that names a session stops only that one, so a late stop cannot end its successor.
  // Without a name whatever runs is stopped.
  if (session && (!dnsBinding_ || dnsBinding_->session != *session)) return;
  dnsBinding_.reset();
  {
    std::lock_guard guard(lock_);
    dnsSession_.reset();
  }
  if (parts_.authHostDNS) parts_.authHostDNS->stop();
}

asio::awaitable<void> SignInOwner::applyHostDNSUpdate(HostDNSController::Update update) {
  // An update queued before a stop or a restart still carries the old session name and is dropped
  // here.
  if (!dnsBinding_ || dnsBinding_->session != update.session || !parts_.authHostDNS) co_return;
  const auto& binding = *dnsBinding_;
  if (binding.generation &&
      (slot_.isStopped || slot_.isReplacing || slot_.generation != *binding.generation ||
       slot_.owner != binding.owner)) {
    co_return;
  }
  pushHostDNS(*parts_.authHostDNS, update, binding.owner);
}

std::optional<std::uint64_t> SignInOwner::sessionRemainingSeconds() {
  if (!slot_.owner) return std::nullopt;
  auto remaining = slot_.owner->ssoSessionRemainingSeconds();
  if (!remaining) return std::nullopt;
  return static_cast<std::uint64_t>(*remaining);
}

// Only the latest attempt is kept, so an id that was replaced or cancelled reads the same as one
// never begun.
std::optional<SsoAttemptState> SignInOwner::attemptStatus(const std::string& attemptId) const {
  std::lock_guard guard(lock_);
  if (!attempt_ || attempt_->id != attemptId) return std::nullopt;
  return attempt_->state;
}

// The same test as putToUse, but without marking the attempt as used.
std::optional<std::string> SignInOwner::completedAttempt() const {
  std::lock_guard guard(lock_);
  if (!attempt_ || !std::holds_alternative<SsoAttemptState::Completed>(attempt_->state.value)) {
    return std::nullopt;
  }
  return attempt_->id;
}

// Removes the attempt and reports its end before waiting, so the user hears of it at once and the
// unwinding task finds nothing to write to. An unknown id is ignored.
boost::asio::awaitable<void> SignInOwner::cancelAttempt(std::string attemptId) {
  auto self = shared_from_this();
  {
    std::lock_guard guard(lock_);
    if (!attempt_ || attempt_->id != attemptId) co_return;
    attempt_.reset();
  }
  disarm(attemptLapse_);
  reportEnd(attemptId, SignInEnd::cancelled);
  const std::uint64_t generation = ++attemptGeneration_;
  auto draining = drainTask();
  co_await std::move(draining);
  // If a begin during the drain has moved the generation on, say from 6 to 7, the session now
  // belongs to the newer attempt and must not be cleared here.
  if (attemptGeneration_ == generation && slot_.owner) {
    if (auto cleared = slot_.owner->clearSsoSession(); !cleared) {
      log_->error("SSO cancellation cleanup failed code={}",
                  errorCodeAndMessage(cleared.error()).code);
    }
  }
}

}  // namespace orvane::provider

// Second-factor step-up: one record ties the sign-in the owner holds for a second factor to that
// owner, and the application's attempts run against it one at a time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>

#include "lib/async/hop.h"
#include "platform/orchestrator/orchestrator_internal.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// Hops onto the strand, runs the body there and gives its result back to the caller. The status,
// begin, cancel and release operations all go through it, so their access to secondFactorStepUp_
// is serialized on strand_.
template <typename T>
asio::awaitable<T> onStrand(asio::any_io_executor strand, asio::awaitable<T> body) {
  auto hopping = async::hop(std::move(strand), std::move(body));
  co_return co_await std::move(hopping);
}

bool isCode(const Error& error, std::string_view code) { return errorCodeAndMessage(error).code == code; }

// The id is compared as decimal text and never parsed: for record 7 only "7" matches, while "07"
// or an empty text simply fails to match.
bool namesRecord(const std::string& stepUpId, std::uint64_t id) { return stepUpId == std::to_string(id); }

// Awaits one owner call and converts the core's answer.
template <typename Calling>
asio::awaitable<CoreResult<SecondFactorAttemptOutcome>> converted(Calling calling) {
  auto answer = co_await std::move(calling);
  // The core's error passes through unchanged, because the attempt task later looks at its code to
  // tell Busy from a failure.
  if (!answer) co_return tl::unexpected(answer.error());
  co_return attemptOutcome(*answer);
}

// The owner call that carries out each kind of attempt. Codes and credentials stay in wiping
// storage until the core takes them.
SecondFactorBody bodyFor(SecondFactorWork work) {
  using W = SecondFactorWork;
  // Nothing is sent to the core here. Each branch returns a callable that starts the call once it
  // is given an owner, and it copies what it needs from the work because the visited variant is
  // gone by then.
  return std::visit(
      [](auto&& w) -> SecondFactorBody {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, W::Prove>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->proveSecondFactor(w.method, w.code));
          };
        } else if constexpr (std::is_same_v<T, W::SendCode>) {
          return [](std::shared_ptr<CoreAuthClient> owner) { return converted(owner->sendSecondFactorCode()); };
        } else if constexpr (std::is_same_v<T, W::List>) {
          return [](std::shared_ptr<CoreAuthClient> owner) { return converted(owner->listSecondFactors()); };
        } else if constexpr (std::is_same_v<T, W::StartEnrolment>) {
          return [method = w.method](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->startSecondFactorEnrolment(method));
          };
        } else if constexpr (std::is_same_v<T, W::ConfirmTotp>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->confirmSecondFactorEnrolment({CoreSecondFactorConfirmation::Totp{w.code}}));
          };
        } else if constexpr (std::is_same_v<T, W::ConfirmSecurityKey>) {
          return [w](std::shared_ptr<CoreAuthClient> owner) {
            return converted(owner->confirmSecondFactorEnrolment(
                {CoreSecondFactorConfirmation::SecurityKey{w.registrationId, w.credential, w.name, w.transports}}));
          };
        } else if constexpr (std::is_same_v<T, W::SendVerificationEmail>) {
          return [](std::shared_ptr<CoreAuthClient> owner) { return converted(owner->sendVerificationEmail()); };
        } else {
          // This branch takes whatever alternative is left, so a new kind of work needs its own
          // branch above it or it would run a security-key challenge.
          return [](std::shared_ptr<CoreAuthClient> owner) { return converted(owner->challengeSecurityKey()); };
        }
      },
      std::move(work.value));
}

}  // namespace

// Takes a snapshot of the owner and its generation before a piece of work, so that the result can
// later be checked against the owner then in place.
std::optional<Orchestrator::AuthLease> Orchestrator::leaseIfLive() const {
  if (!authOwner_.live()) return std::nullopt;
  return AuthLease{authOwner_.owner, authOwner_.generation};
}

// Pointer and generation must both match: a lease taken at generation 4 is stale once the
// generation is 5, even if the owner pointer is the same. An absent lease is never current.
bool Orchestrator::leaseCurrent(const std::optional<AuthLease>& lease) const {
  return lease && authOwner_.live() && authOwner_.owner == lease->owner && authOwner_.generation == lease->generation;
}

// The same test as for a lease, made against the owner stored in the record. Status, start and
// release drop a record that fails it.
bool Orchestrator::stepUpCurrent(const SecondFactorStepUp& record) const {
  return authOwner_.live() && authOwner_.generation == record.ownerGeneration && authOwner_.owner == record.owner;
}

void Orchestrator::offerSecondFactorStepUp(const Error& error, const std::optional<AuthLease>& lease,
                                           const std::string& accountId,
                                           const std::optional<std::string>& runningAccountId) {
  // Only a set-up refusal is held; a plain second-factor refusal sends the user to sign in again.
  if (!isCode(error, "TenantMfaSetupRequired")) return;
  // From here on the older record is gone, so each early return below leaves no step-up at all.
  // Errors with another code return before this and leave an existing record alone.
  secondFactorStepUp_.reset();
  // The refusal counts only if the owner that produced it is still the one in place.
  if (!lease || authOwner_.isStopped || authOwner_.isReplacing || authOwner_.generation != lease->generation ||
      !authOwner_.owner || authOwner_.owner != lease->owner) {
    return;
  }
  auto hold = lease->owner->pendingSecondFactor();
  if (!hold) return;
  // A hold that names no account is accepted. One that names account "a" when "b" was refused is
  // cancelled, so that a second factor is not proved for the wrong enrolment.
  if (hold->origin != CoreSecondFactorOrigin::tenantTransition || (hold->accountId && *hold->accountId != accountId)) {
    lease->owner->cancelSecondFactor();
    log_->info("tenant second-factor refusal: held sign-in does not match the refused enrolment; dropped");
    return;
  }
  // A new number for each record keeps an old stepUpId, or an attempt that finishes late, from
  // matching a newer record.
  ++secondFactorStepUpSeq_;
  std::optional<std::string> previous;
  // The running account is remembered only if it differs from the refused one; otherwise a later
  // release reports no previous account.
  if (runningAccountId && *runningAccountId != accountId) previous = runningAccountId;
  secondFactorStepUp_ = SecondFactorStepUp{secondFactorStepUpSeq_, lease->owner, lease->generation, accountId,
                                           std::move(previous), std::nullopt};
  log_->info("tenant second-factor refusal: sign-in held for a step-up");
}

// Reading the status also tidies up: a record whose owner has changed, or whose hold lapsed before
// any attempt, is removed and an empty status is returned.
auto Orchestrator::secondFactorStepUpStatus() -> Op<SecondFactorStepUpStatus> {
  // The orchestrator is passed as a parameter and not captured: parameters are kept in the
  // coroutine frame, while captures would die with the lambda object.
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<SecondFactorStepUpStatus> {
    auto& record = self->secondFactorStepUp_;
    if (!record) co_return SecondFactorStepUpStatus{};
    if (!self->stepUpCurrent(*record)) {
      record.reset();
      co_return SecondFactorStepUpStatus{};
    }
    SecondFactorStepUpStatus status;
    status.stepUpId = std::to_string(record->id);
    status.accountId = record->accountId;
    status.attempt = record->attempt;
    // The owner is asked on each read, so the pending flag and remaining seconds follow the hold
    // itself and not a copy in the record.
    if (auto hold = record->owner->pendingSecondFactor()) {
      status.pending = true;
      status.expiresInSeconds = hold->remainingSeconds;
      co_return status;
    }
    if (!record->attempt) {
      record.reset();
      co_return SecondFactorStepUpStatus{};
    }
    // The hold lapsed after an attempt: the application still reads how that attempt ended.
    co_return status;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::beginSecondFactorAttempt(std::string stepUpId, std::string attemptId, SecondFactorWork work)
    -> Op<SecondFactorStart> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string stepUpId, std::string attemptId,
                 SecondFactorBody work) -> Op<SecondFactorStart> {
    co_return self->startSecondFactorAttempt(stepUpId, attemptId, std::move(work));
  };
  // The work becomes a callable before the hop; the core call itself starts only after the checks
  // on the strand have passed.
  auto attempt = bodyFor(std::move(work));
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId), std::move(attemptId),
                                            std::move(attempt)));
}

// Must run on strand_, since it checks and then changes the record without a lock. A missing,
// stale, differently numbered or lapsed step-up gives notPending; an unfinished attempt gives
// busy.
SecondFactorStart Orchestrator::startSecondFactorAttempt(const std::string& stepUpId, const std::string& attemptId,
                                                         SecondFactorBody body) {
  auto& record = secondFactorStepUp_;
  if (!record) return SecondFactorStart::notPending;
  if (!stepUpCurrent(*record)) {
    record.reset();
    return SecondFactorStart::notPending;
  }
  if (!namesRecord(stepUpId, record->id)) return SecondFactorStart::notPending;
  // An attempt without an outcome is still running. A finished one does not block and is replaced
  // below.
  if (record->attempt && !record->attempt->outcome) return SecondFactorStart::busy;
  if (!record->owner->pendingSecondFactor()) return SecondFactorStart::notPending;
  // Stored before the task is spawned, so that a second begin sees busy and the finishing step
  // finds the attempt it belongs to.
  record->attempt = SecondFactorAttempt{attemptId, std::nullopt};

  // The attempt runs on the pool, off the orchestrator's executor, and reports back to it.
  auto task = [](std::weak_ptr<Orchestrator> weak, asio::any_io_executor strand, std::shared_ptr<CoreAuthClient> owner,
                 std::uint64_t recordId, std::string attemptId, SecondFactorBody body) -> asio::awaitable<void> {
    // Failure is the preset outcome: only an answer or a Busy error replaces it, so other errors
    // and a caught exception are reported as "failed".
    SecondFactorAttemptOutcome outcome{outcome::SignInAgain{"failed"}};
    try {
      auto running = body(owner);
      auto answer = co_await std::move(running);
      if (answer) {
        outcome = std::move(*answer);
      } else if (isCode(answer.error(), "Busy")) {
        // Busy is kept apart from failure because a failed outcome cancels the hold, while after
        // this one the application can try again.
        outcome = {outcome::Plain::busy};
      }
    } catch (const boost::system::system_error&) {
      // A cancelled attempt ends like any other failure.
    }
    auto finish = [](std::weak_ptr<Orchestrator> weak, std::uint64_t recordId, std::string attemptId,
                     SecondFactorAttemptOutcome outcome) -> asio::awaitable<void> {
      // The result is dropped if the orchestrator is already gone.
      if (auto self = weak.lock()) self->finishSecondFactorAttempt(recordId, attemptId, std::move(outcome));
      co_return;
    };
    // The task runs on a strand of its own, so the step that touches the record has to be spawned
    // back onto the orchestrator's strand.
    asio::co_spawn(strand, finish(std::move(weak), recordId, std::move(attemptId), std::move(outcome)), asio::detached);
  };
  // The task shares ownership of the auth client for the length of the call, but holds the
  // orchestrator only weakly so that a slow attempt does not keep it alive.
  asio::co_spawn(asio::make_strand(options_.pool), task(weak_from_this(), strand_, record->owner, record->id, attemptId, std::move(body)),
                 asio::detached);
  return SecondFactorStart::started;
}

void Orchestrator::finishSecondFactorAttempt(std::uint64_t recordId, const std::string& attemptId,
                                             SecondFactorAttemptOutcome outcome) {
  log_->info("second-factor attempt finished outcome={}", outcome.wireName());
  auto& record = secondFactorStepUp_;
  // The record may have been cancelled or replaced meanwhile: if attempt "x" of record 3 ends when
  // record 4 is in place, its outcome is discarded.
  if (!record || record->id != recordId || !record->attempt || record->attempt->id != attemptId) return;
  const auto* again = std::get_if<outcome::SignInAgain>(&outcome.value);
  // Worked out before the outcome is moved on the next line, because the pointer refers into that
  // outcome.
  const bool failed = again && again->reason == "failed";
  record->attempt->outcome = std::move(outcome);
  // A failed attempt leaves nothing to prove against: drop the hold, keep the record so the
  // status still reports the failure.
  if (failed) record->owner->cancelSecondFactor();
}

// An unknown or outdated id is a successful no-op. Cancelling is allowed while an attempt runs;
// its finishing step then finds no record and changes nothing.
auto Orchestrator::cancelSecondFactor(std::string stepUpId) -> Op<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string stepUpId) -> Op<std::monostate> {
    auto& record = self->secondFactorStepUp_;
    if (!record || !namesRecord(stepUpId, record->id)) co_return std::monostate{};
    // The owner is taken out first because the reset destroys the record's reference to it, and
    // the hold is cancelled after that.
    auto owner = std::move(record->owner);
    record.reset();
    owner->cancelSecondFactor();
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId)));
}

auto Orchestrator::releaseSecondFactor(std::string stepUpId) -> Op<SecondFactorRelease> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string stepUpId) -> Op<SecondFactorRelease> {
    using O = SecondFactorRelease::Outcome;
    auto& record = self->secondFactorStepUp_;
    if (!record) co_return SecondFactorRelease{O::notPending, std::nullopt};
    if (!self->stepUpCurrent(*record)) {
      record.reset();
      co_return SecondFactorRelease{O::notPending, std::nullopt};
    }
    if (!namesRecord(stepUpId, record->id)) co_return SecondFactorRelease{O::notPending, std::nullopt};
    if (record->attempt && !record->attempt->outcome) co_return SecondFactorRelease{O::busy, std::nullopt};
    auto released = record->owner->releaseSecondFactor();
    auto previous = record->previousAccountId;
    // The step-up ends here whatever the core answered, so after notReleasable a further call with
    // the same id gives notPending. The previous account had to be copied before this.
    record.reset();
    switch (released) {
      case CoreSecondFactorReleaseOutcome::released:
        // The resume credential is persisted only on this path, once the core has released the
        // sign-in.
        self->persistResumeCredentialAfterCommit("second-factor release");
        self->log_->info("second-factor release: sign-in live again");
        co_return SecondFactorRelease{O::released, std::move(previous)};
      case CoreSecondFactorReleaseOutcome::notReleasable:
        co_return SecondFactorRelease{O::notReleasable, std::nullopt};
      case CoreSecondFactorReleaseOutcome::notPending:
        break;
    }
    co_return SecondFactorRelease{O::notPending, std::nullopt};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId)));
}

}  // namespace orvane::provider

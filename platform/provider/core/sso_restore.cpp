/*
 * Restores a signed-in session from a stored credential, running one shared attempt for callers
 * with the same key. ensure answers from the remembered epoch, joins a running attempt or starts a
 * new one; runAttempt then claims the credential, prepares the session, stores the replacement
 * credential and commits after checking admission and owner again. invalidate stops a running
 * attempt and forgets the epoch, and retireAfterTenantMfaRefusal builds on it to take the
 * credential out of use. The mutex lock_ guards the attempt, the epoch, the block flag and the
 * attempt counter, and is released before anything is awaited.
 */
#include "platform/provider/core/sso_restore.h"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace orvane::provider {

namespace asio = boost::asio;
using Outcome = SsoRestoreOutcomeCode;

namespace {

// Indexed by the enumerator's numeric value in both directions, so the order must follow
// SsoRestoreOutcomeCode. Inserting a name in the middle without the same change in the enum shifts
// all later names.
constexpr std::array<std::string_view, 16> kOutcomeNames{
    "restored",           "ownerReady",        "interactiveRequired",
    "interactiveRequiredDegraded", "interactiveRequiredInvalid",
    "interactiveRequiredBindingMismatch", "signedOut", "disconnectPending",
    "fenceIndeterminate", "uninstalling",      "reactivationPending",
    "retryablePreSubmit", "storageFailure",    "superseded",
    "degraded",           "configurationFailure"};
// Tied to the order of SsoDemandCode in the same way.
constexpr std::array<std::string_view, 4> kDemandNames{"foregroundSessionRecovery", "membershipList",
                                                       "selectTenant", "reactivateTenant"};

bool isAbort(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// A substring test, so a longer case name that contains the needle matches too. An error without a
// case name never matches.
bool caseNameContains(const Error& error, std::string_view needle) {
  auto name = coreCaseName(error);
  return name && name->find(needle) != std::string::npos;
}

// Reads the cancellation state explicitly. Awaiting this coroutine can itself throw
// operation_aborted when the caller is cancelled, which is why runAttempt calls it inside a try
// block.
asio::awaitable<bool> taskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Indexes without a bounds check, so the code must be a real enumerator.
std::string_view wireName(SsoRestoreOutcomeCode code) {
  return kOutcomeNames[static_cast<std::size_t>(code)];
}

std::optional<SsoRestoreOutcomeCode> parseSsoRestoreOutcomeCode(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    if (kOutcomeNames[i] == text) return static_cast<SsoRestoreOutcomeCode>(i);
  }
  return std::nullopt;
}

std::string_view wireName(SsoDemandCode code) { return kDemandNames[static_cast<std::size_t>(code)]; }

std::optional<SsoDemandCode> parseSsoDemandCode(std::string_view text) {
  for (std::size_t i = 0; i < kDemandNames.size(); ++i) {
    if (kDemandNames[i] == text) return static_cast<SsoDemandCode>(i);
  }
  return std::nullopt;
}

// Leaves out the credential generation on purpose of the comparison in ensure: a successful
// restore moves the credential from, say, 7 to 8, and the epoch must still count as restored.
auto SsoRestoreCoordinator::EpochKey::from(const SsoAdmissionState::Active& a) -> EpochKey {
  return {a.generations.installationDigest, a.fence.installationRevision,
          a.generations.authLogoutGeneration, a.generations.activeAuthEpoch};
}

// Adds the credential generation to the epoch's fields, so callers holding different generations
// do not share one attempt.
auto SsoRestoreCoordinator::RestoreKey::from(const SsoAdmissionState::Active& a) -> RestoreKey {
  return {a.generations.installationDigest, a.fence.installationRevision,
          a.generations.authLogoutGeneration, a.generations.activeAuthEpoch,
          a.generations.credentialGeneration};
}

// An empty result means the admission is active and work may go on; the other states give the
// outcome to report.
std::optional<Outcome> SsoRestoreCoordinator::blocked(const SsoAdmissionState& admission) {
  using C = SsoAdmissionState::Case;
  switch (admission.kind) {
    case C::active:
      return std::nullopt;
    case C::signedOut:
      return Outcome::signedOut;
    case C::disconnectPending:
      return Outcome::disconnectPending;
    case C::fenceIndeterminate:
      return Outcome::fenceIndeterminate;
    case C::uninstalling:
      return Outcome::uninstalling;
    case C::reactivationPending:
      return Outcome::reactivationPending;
    case C::configurationFailure:
      return Outcome::configurationFailure;
  }
  // Reached only by a value outside the listed enumerators. It refuses, so an unknown state never
  // counts as active.
  return Outcome::configurationFailure;
}

// Store errors are sorted by kind, other errors by the name of their core case. The first matching
// name wins, and an error that matches none becomes degraded.
Outcome SsoRestoreCoordinator::ssoRestoreOutcome(const Error& error) {
  if (const auto* store = std::get_if<SsoStoreError>(&error)) {
    using K = SsoStoreError::Kind;
    switch (store->kind) {
      case K::absent:
        return Outcome::interactiveRequired;
      case K::lifecycleMismatch:
        return Outcome::interactiveRequiredDegraded;
      case K::generationMismatch:
      case K::fenceStale:
        return Outcome::interactiveRequiredBindingMismatch;
      case K::highWaterRollback:
        return Outcome::superseded;
      case K::corruptRecord:
      case K::oversize:
        return Outcome::configurationFailure;
      case K::ioFailure:
      case K::lockUnavailable:
        return Outcome::storageFailure;
    }
  }
  if (caseNameContains(error, "SsoResumeNotSubmitted")) return Outcome::retryablePreSubmit;
  if (caseNameContains(error, "SsoResumeInvalidGrant")) return Outcome::interactiveRequiredInvalid;
  if (caseNameContains(error, "SsoResumeBindingMismatch")) {
    return Outcome::interactiveRequiredBindingMismatch;
  }
  if (caseNameContains(error, "SsoResumePossiblySubmitted")) {
    return Outcome::interactiveRequiredDegraded;
  }
  return Outcome::degraded;
}

// Expects a generation that has already been claimed. The result of the transition is dropped, so
// the outcome returned describes the prepare failure even if the store refuses the move.
Outcome SsoRestoreCoordinator::applyPrepareFailure(const Error& error, std::uint64_t generation,
                                                   SsoRestoreStoring& store) {
  // Only a core that proved no refresh was submitted may hand the same generation out again;
  // a rotating credential generation is never replayed.
  auto target = caseNameContains(error, "SsoResumeNotSubmitted") ? SsoLifecycle::available
                                                                 : SsoLifecycle::quarantined;
  (void)store.transitionInFlight(generation, target);
  return ssoRestoreOutcome(error);
}

// The demand code has no influence on the result. The admission, store and hooks are taken by
// value so that they outlive the suspensions below.
asio::awaitable<Outcome> SsoRestoreCoordinator::ensure(SsoDemandCode, SsoAdmissionState admission,
                                                      std::shared_ptr<SsoRestoreStoring> store,
                                                      SsoRestoreHooks hooks) {
  // Also protects the dereferences below: an admission of the active kind must have its active
  // part set.
  if (auto code = blocked(admission)) co_return *code;
  std::shared_ptr<AttemptTask> task;
  std::shared_ptr<AttemptTask> old;
  std::uint64_t id = 0;
  const auto epoch = EpochKey::from(*admission.active);
  const auto key = RestoreKey::from(*admission.active);
  bool alreadyRestored = false;
  // Fetched before the lock is taken, because the block below must not suspend while holding a
  // mutex.
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard guard(lock_);
    // Comes before the epoch test, so a block set after a refusal wins even over an epoch already
    // restored. markRestoredEpoch lifts it.
    if (restoreBlockedUntilInteractive_) co_return Outcome::interactiveRequired;
    if (restoredEpoch_ == epoch) {
      alreadyRestored = true;
    } else if (inFlight_ && inFlight_->key == key) {
      // A joiner takes over the id as well, so whichever caller resumes first can clear the
      // finished attempt.
      id = inFlight_->id;
      task = inFlight_->task;
    } else {
      if (inFlight_) old = inFlight_->task;
      id = ++nextAttempt_;
      auto body = attemptBody(weak_from_this(), admission, store, hooks);
      // Spawned and recorded under the same lock, so a second caller with this key finds the
      // attempt and does not start another.
      task = std::make_shared<AttemptTask>(async::spawn(executor, std::move(body)));
      inFlight_ = InFlight{id, key, task};
    }
  }
  if (alreadyRestored) {
    // A remembered restore is not enough by itself: the owner may have changed since, and then the
    // answer is superseded.
    auto current = hooks.ownerStillCurrent();
    bool owner = co_await std::move(current);
    co_return owner ? Outcome::restored : Outcome::superseded;
  }
  // The replaced attempt is told to stop but not awaited here; callers waiting on it learn its
  // result through their own join.
  if (old) old->abort();
  auto joining = task->join();
  auto joined = co_await std::move(joining);
  // Stays in place when the join fails for a reason other than an abort.
  Outcome result = Outcome::degraded;
  if (joined) {
    result = *joined;
  } else if (joined.error().kind == async::JoinError::Kind::Aborted) {
    result = Outcome::superseded;
  }
  {
    std::lock_guard guard(lock_);
    // While this caller waited, a newer attempt may have taken the slot. If attempt 3 ends after
    // attempt 4 was recorded, the ids differ and attempt 4 stays.
    if (inFlight_ && inFlight_->id == id) inFlight_.reset();
    // Several joiners may write this, but with the same value, since a shared key includes all the
    // epoch's fields.
    if (result == Outcome::restored) restoredEpoch_ = epoch;
  }
  co_return result;
}

// Holds the coordinator weakly and drops the temporary reference at once, so a running attempt
// does not keep it alive. If it is gone before the start, the store is not touched.
asio::awaitable<Outcome> SsoRestoreCoordinator::attemptBody(std::weak_ptr<SsoRestoreCoordinator> weak,
                                                           SsoAdmissionState admission,
                                                           std::shared_ptr<SsoRestoreStoring> store,
                                                           SsoRestoreHooks hooks) {
  if (!weak.lock()) co_return Outcome::configurationFailure;
  auto run = runAttempt(std::move(admission), std::move(store), std::move(hooks));
  co_return co_await std::move(run);
}

// Carries one credential through claim, prepare, replace and commit. Until the replacement is
// stored, a failure reported by a hook must move the claimed generation out of the in-flight
// state; after that, failures abort only the prepared session.
asio::awaitable<Outcome> SsoRestoreCoordinator::runAttempt(SsoAdmissionState admission,
                                                          std::shared_ptr<SsoRestoreStoring> store,
                                                          SsoRestoreHooks hooks) {
  if (admission.kind != SsoAdmissionState::Case::active) co_return Outcome::configurationFailure;
  const auto active = *admission.active;
  const auto key = RestoreKey::from(active);
  {
    // Asked before the store is read, so an outdated caller claims nothing.
    auto current = hooks.ownerStillCurrent();
    bool owner = co_await std::move(current);
    if (!owner) co_return Outcome::superseded;
  }
  auto snapshot = store->snapshot();
  if (!snapshot) co_return ssoRestoreOutcome(snapshot.error());
  // Two layers: the outer one is a read failure, handled above, and the inner one means that no
  // credential is stored.
  if (!*snapshot) co_return Outcome::interactiveRequired;
  if ((*snapshot)->lifecycle != SsoLifecycle::available) co_return Outcome::interactiveRequiredDegraded;
  const std::uint64_t n = (*snapshot)->credentialGeneration;

  SsoGenerations expected = active.generations;
  // Claims the generation just read from the store, which may differ from the one in the
  // admission; the other generations stay as admitted.
  expected.credentialGeneration = n;
  auto claimed = store->claimAvailable(expected, active.fence);
  if (!claimed) co_return ssoRestoreOutcome(claimed.error());

  auto onHookFailure = [&](const Error& error) {
    // A cancellation does not prove that nothing was submitted, so the generation is quarantined
    // instead of being made available again.
    if (std::holds_alternative<Cancelled>(error)) {
      (void)store->transitionInFlight(n, SsoLifecycle::quarantined);
      return Outcome::interactiveRequiredDegraded;
    }
    return applyPrepareFailure(error, n, *store);
  };

  // The wrap hook is optional and has to run before prepare, which takes the claimed bytes by
  // move.
  if (hooks.wrap) {
    if (auto wrapped = hooks.wrap(*claimed); !wrapped) co_return onHookFailure(wrapped.error());
  }

  // Starts out as Cancelled so that an abort thrown by the await below, which skips the
  // assignment, still reaches onHookFailure and quarantines the claim.
  tl::expected<std::shared_ptr<SsoPreparedRestore>, Error> prepared = tl::unexpected(Error{Cancelled{}});
  try {
    auto preparing = hooks.prepare(std::move(*claimed));
    prepared = co_await std::move(preparing);
  } catch (const boost::system::system_error& e) {
    // Swallows only an abort; other system errors leave the coroutine.
    if (!isAbort(e)) throw;
  }
  if (!prepared) co_return onHookFailure(prepared.error());
  auto restore = *prepared;

  auto replacement = restore->replacementCredentialBytes();
  SsoGenerations next = active.generations;
  next.credentialGeneration = n + 1;
  // Normally generation 7 is replaced by 8. At the maximum, n + 1 has wrapped to 0, so the store
  // call is skipped and a mismatch put in its place, which ends below as storageFailure.
  auto replaced = n == UINT64_MAX
                      ? tl::expected<void, SsoStoreError>(tl::unexpected(
                            SsoStoreError{SsoStoreError::Kind::generationMismatch}))
                      : store->replaceAfterPrepare(replacement, next);
  // Overwrites the local copy before the result is examined, so the success and failure paths both
  // pass through it.
  std::fill(replacement.begin(), replacement.end(), 0);
  if (!replaced) {
    // The prepared session cannot be kept without its stored replacement, so it is dropped and the
    // old generation quarantined.
    restore->abort();
    (void)store->transitionInFlight(n, SsoLifecycle::quarantined);
    co_return Outcome::storageFailure;
  }

  // The replacement is stored by now. The exits from here on leave the store alone, and an abort
  // thrown by any await ends in the same abort and superseded result as a failed check.
  try {
    auto checking = taskCancelled();
    if (co_await std::move(checking)) {
      restore->abort();
      co_return Outcome::superseded;
    }
    // Asked again because the world may have moved on while prepare was suspended; the admission
    // passed in is only a picture from the start.
    auto admissionNow = hooks.admissionStillCurrent();
    auto now = co_await std::move(admissionNow);
    auto ownerNow = hooks.ownerStillCurrent();
    bool owner = co_await std::move(ownerNow);
    // The credential generation is left out of the comparison because this attempt has just
    // advanced it itself. The test of now.active has to precede the dereferences.
    if (owner && !blocked(now) && now.active && now.active->fence.installationRevision == key.installationRevision &&
        now.active->generations.installationDigest == key.installationDigest &&
        now.active->generations.authLogoutGeneration == key.authLogoutGeneration &&
        now.active->generations.activeAuthEpoch == key.activeAuthEpoch) {
      // The last step that can fail. The prepared session is aborted and the outcome is degraded,
      // not superseded, since admission and owner did match.
      if (auto committed = restore->commit(); !committed) {
        restore->abort();
        co_return Outcome::degraded;
      }
      co_return Outcome::restored;
    }
  } catch (const boost::system::system_error& e) {
    if (!isAbort(e)) throw;
  }
  // Reached when admission or owner no longer match, or after a swallowed abort.
  restore->abort();
  co_return Outcome::superseded;
}

// Returns after the running attempt has ended, so a caller may then work on the store without that
// attempt interfering.
asio::awaitable<void> SsoRestoreCoordinator::invalidate() {
  std::optional<InFlight> taken;
  {
    std::lock_guard guard(lock_);
    // Takes the attempt out under the lock and awaits it outside. The callers of ensure need the
    // same lock after their join and then find no entry with their id to clear.
    taken.swap(inFlight_);
    // Lets the next ensure run a full restore even within the same epoch.
    restoredEpoch_.reset();
  }
  if (!taken) co_return;
  taken->task->abort();
  auto joining = taken->task->join();
  (void)co_await std::move(joining);
}

// Takes the stored credential out of use after a refusal. Where that cannot be done in the store,
// the in-process flag makes later calls of ensure ask for an interactive sign-in instead.
asio::awaitable<SsoRestoreCoordinator::TenantMfaRetirement> SsoRestoreCoordinator::retireAfterTenantMfaRefusal(
    SsoAdmissionState admission, std::shared_ptr<SsoRestoreStoring> store,
    std::function<asio::awaitable<bool>()> ownerStillCurrent) {
  {
    // Must come first: a running attempt could otherwise hold the claim or store a new generation
    // during the steps below.
    auto invalidating = invalidate();
    co_await std::move(invalidating);
  }
  auto current = ownerStillCurrent();
  bool owner = co_await std::move(current);
  if (!owner) {
    // With another owner in place the store is left untouched, and only this process is blocked.
    setRestoreBlockedUntilInteractive();
    co_return TenantMfaRetirement::ownerReplaced;
  }
  if (admission.kind != SsoAdmissionState::Case::active) {
    setRestoreBlockedUntilInteractive();
    co_return TenantMfaRetirement::blockedInProcess;
  }
  // A lifecycle or generation mismatch means the credential seen in the snapshot has since
  // changed, so no block is set. Other store errors leave it possibly usable, hence the block.
  auto onFailure = [&](const SsoStoreError& error) {
    if (error.kind == SsoStoreError::Kind::lifecycleMismatch ||
        error.kind == SsoStoreError::Kind::generationMismatch) {
      return TenantMfaRetirement::credentialReplaced;
    }
    setRestoreBlockedUntilInteractive();
    return TenantMfaRetirement::blockedInProcess;
  };
  auto snapshot = store->snapshot();
  if (!snapshot) co_return onFailure(snapshot.error());
  // Nothing stored, or a credential already claimed or quarantined, offers nothing for a restore
  // to use, so no block is needed.
  if (!*snapshot || (*snapshot)->lifecycle != SsoLifecycle::available) {
    co_return TenantMfaRetirement::nothingRestorable;
  }
  auto expected = admission.active->generations;
  expected.credentialGeneration = (*snapshot)->credentialGeneration;
  // The claim is made for the state change and not for the bytes, which are overwritten at once;
  // it puts the generation in flight so that it can be quarantined next.
  auto claimed = store->claimAvailable(expected, admission.active->fence);
  if (!claimed) co_return onFailure(claimed.error());
  std::fill(claimed->begin(), claimed->end(), 0);
  auto moved = store->transitionInFlight(expected.credentialGeneration, SsoLifecycle::quarantined);
  if (!moved) co_return onFailure(moved.error());
  // From here runAttempt finds a lifecycle other than available and answers
  // interactiveRequiredDegraded.
  co_return TenantMfaRetirement::quarantined;
}

// Changes both values under one lock, so ensure cannot see the new epoch while the old block still
// applies.
void SsoRestoreCoordinator::markRestoredEpoch(EpochKey epoch) {
  std::lock_guard guard(lock_);
  restoredEpoch_ = std::move(epoch);
  restoreBlockedUntilInteractive_ = false;
}

// Affects later calls of ensure; an attempt already running is not stopped by it.
void SsoRestoreCoordinator::setRestoreBlockedUntilInteractive() {
  std::lock_guard guard(lock_);
  restoreBlockedUntilInteractive_ = true;
}

bool SsoRestoreCoordinator::restoreBlockedUntilInteractive() const {
  std::lock_guard guard(lock_);
  return restoreBlockedUntilInteractive_;
}

// 0 means that no attempt has been started. Joining a running attempt does not advance the number.
std::uint64_t SsoRestoreCoordinator::lastAttemptId() const {
  std::lock_guard guard(lock_);
  return nextAttempt_;
}

}  // namespace orvane::provider

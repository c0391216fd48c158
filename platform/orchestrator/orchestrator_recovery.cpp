// The sign-in session's recovery from the stored resume credential, the credential's retirement
// after a tenant's second-factor refusal, and its persistence once a session is live again.
#include "contract/fence_record.h"
#include "lib/async/hop.h"
#include "platform/orchestrator/orchestrator.h"
#include "platform/provider/core/fence_consumer.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// Recovers a sign-in from the resume credential kept in the container directory, and writes that
// credential back once a session is in use. Recovery checks the admission state, makes sure there
// is a sign-in owner, takes a lease on it, and hands the restore coordinator hooks that prepare
// the restore and test that owner and admission still hold. Persistence runs after a tenant commit
// or a second-factor release, binds the exported credential to the installation and its epoch, and
// reports the sign-in once. Each use opens its own store object, so what these paths share lies in
// the directory and in the coordinator.
std::shared_ptr<SsoResumeCredentialStore> openStore(const std::filesystem::path& dir) {
  return std::make_shared<SsoResumeCredentialStore>(dir, std::make_shared<RealSsoStoreIO>());
}

// What a stored credential is bound to.
struct Binding {
  // For an active fence this comes from the admission's generations; for a pending one it is the
  // SHA-256 of the record's installationId.
  std::vector<std::uint8_t> installationDigest;
  std::uint64_t installationRevision = 0;
  std::uint64_t authLogoutGeneration = 0;
  std::uint64_t activeAuthEpoch = 0;
};

// A prepared restore whose commit puts the stored credential's sign-in in the owner's place: no
// browser attempt's sign-in is left there after it.
class RestoreOverAttempt final : public SsoPreparedRestore {
 public:
  // The owner is held weakly, so a prepared restore that is kept for a while does not keep a
  // discarded sign-in owner alive.
  RestoreOverAttempt(std::shared_ptr<SsoPreparedRestore> inner, std::weak_ptr<SignInOwner> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}
  std::vector<std::uint8_t> replacementCredentialBytes() override {
    return inner_->replacementCredentialBytes();
  }
  // The owner is told only after the inner commit succeeded. A failed commit leaves the browser
  // attempt's sign-in where it was, and an owner that is already gone does not change the result.
  tl::expected<void, Error> commit() override {
    auto committed = inner_->commit();
    if (committed) {
      if (auto owner = owner_.lock()) owner->restoredOver();
    }
    return committed;
  }
  void abort() override { inner_->abort(); }

 private:
  std::shared_ptr<SsoPreparedRestore> inner_;
  std::weak_ptr<SignInOwner> owner_;
};

}  // namespace

// Takes the host's reading of the fence and overlays what this process knows: the owner's
// generation and the stored credential's. Callers take it anew after a wait, since both can move
// meanwhile.
SsoAdmissionState Orchestrator::currentAdmissionState() const {
  if (!options_->hooks.admissionState)
    return SsoAdmissionState::of(SsoAdmissionState::Case::configurationFailure);
  auto state = options_->hooks.admissionState();
  // Only an active state has a record to fill in; the other kinds go back just as the host
  // reported them.
  if (state.kind != SsoAdmissionState::Case::active || !state.active) return state;
  state.active->ownerGeneration = signIn_->generation();
  // The stored credential's generation; an unreadable or absent store counts as none.
  state.active->generations.credentialGeneration = 0;
  if (!options_->hooks.containerDirectory) return state;
  if (auto dir = options_->hooks.containerDirectory()) {
    // Two tests: the read must succeed, and it must have found a credential. Failing either leaves
    // the generation at 0.
    if (auto snapshot = openStore(*dir)->snapshot(); snapshot && *snapshot) {
      state.active->generations.credentialGeneration = (*snapshot)->credentialGeneration;
    }
  }
  return state;
}

// Entry point for callers outside the strand. The work sits in recoverOnStrand so that requests
// already running on the strand can await it directly.
auto Orchestrator::recoverSsoSession(SsoDemandCode demand) -> Op<SsoRestoreOutcomeCode> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 SsoDemandCode demand) -> Op<SsoRestoreOutcomeCode> {
    auto recovering = self->recoverOnStrand(demand);
    co_return co_await std::move(recovering);
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), demand));
}

// Ensures an owner without trying the stored credential. A failure here means the user must sign
// in, whereas recoverOnStrand reports the same failure as a configuration failure.
auto Orchestrator::ensureInteractiveOwner() -> Op<SsoRestoreOutcomeCode> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<SsoRestoreOutcomeCode> {
    if (auto code = SsoRestoreCoordinator::blocked(self->currentAdmissionState())) co_return *code;
    auto ensuring = self->signIn_->ensureAuthoritative();
    auto ensured = co_await std::move(ensuring);
    co_return ensured ? SsoRestoreOutcomeCode::ownerReady
                      : SsoRestoreOutcomeCode::interactiveRequired;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Must run on the strand. The order matters: a blocked admission ends it before an owner is made,
// and the owner must exist before it can be leased.
boost::asio::awaitable<SsoRestoreOutcomeCode> Orchestrator::recoverOnStrand(SsoDemandCode demand) {
  auto self = shared_from_this();
  if (auto code = SsoRestoreCoordinator::blocked(currentAdmissionState())) co_return *code;
  auto ensuring = signIn_->ensureAuthoritative();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return SsoRestoreOutcomeCode::configurationFailure;
  // No restore runs while the owner holds a sign-in for a second factor.
  if (signIn_->live() && signIn_->owner()->pendingSecondFactor())
    co_return SsoRestoreOutcomeCode::interactiveRequired;
  // Read again because ensuring the owner may have suspended and changed the owner's generation;
  // the coordinator gets the later reading.
  auto admission = currentAdmissionState();
  auto dir = options_->hooks.containerDirectory();
  if (!dir) co_return SsoRestoreOutcomeCode::configurationFailure;
  auto store = openStore(*dir);
  // The lease names one owner and its generation. The hooks below compare against it, so a restore
  // begun for this owner is not applied to a successor.
  auto lease = signIn_->lease();
  // The hooks hold the orchestrator weakly. Once it is gone, prepare fails with no active session,
  // the owner counts as replaced, and admission reads as a configuration failure.
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  SsoRestoreHooks hooks;
  hooks.prepare = [weak, lease](std::vector<std::uint8_t> bytes)
      -> asio::awaitable<tl::expected<std::shared_ptr<SsoPreparedRestore>, Error>> {
    auto self = weak.lock();
    if (!self || !lease) co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
    auto preparing =
        self->prepareRestoreOnLeasedOwner(std::move(bytes), lease->owner, lease->generation);
    co_return co_await std::move(preparing);
  };
  hooks.ownerStillCurrent = [weak, lease]() -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    // The pointer and the lease are parameters, not captures: the lambda object dies at the end of
    // this statement, while parameters are copied into the coroutine's frame.
    auto checking = onStrand(self->strand_,
                             [](std::shared_ptr<Orchestrator> self,
                                std::optional<SignInOwner::Lease> lease) -> asio::awaitable<bool> {
                               co_return self->signIn_->leaseCurrent(lease);
                             }(self, lease));
    co_return co_await std::move(checking);
  };
  hooks.admissionStillCurrent = [weak]() -> asio::awaitable<SsoAdmissionState> {
    auto self = weak.lock();
    if (!self) co_return SsoAdmissionState::of(SsoAdmissionState::Case::configurationFailure);
    auto reading =
        onStrand(self->strand_,
                 [](std::shared_ptr<Orchestrator> self) -> asio::awaitable<SsoAdmissionState> {
                   co_return self->currentAdmissionState();
                 }(self));
    co_return co_await std::move(reading);
  };
  auto ensuringRestore =
      restoreCoordinator_->ensure(demand, std::move(admission), store, std::move(hooks));
  co_return co_await std::move(ensuringRestore);
}

boost::asio::awaitable<CoreResult<std::shared_ptr<SsoPreparedRestore>>>
Orchestrator::prepareRestoreOnLeasedOwner(std::vector<std::uint8_t> bytes,
                                          std::shared_ptr<CoreAuthClient> owner,
                                          std::uint64_t generation) {
  auto self = shared_from_this();
  secret::Bytes credential(bytes);
  // The credential now lives in the secret buffer, so the plain copy is overwritten before
  // anything can suspend or return.
  secret::wipe(bytes.data(), bytes.size());
  // Checked before the credential reaches the core, so an owner replaced since the lease was taken
  // never receives it.
  if (!signIn_->leaseCurrent(SignInOwner::Lease{owner, generation}))
    co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
  auto preparing = owner->prepareSsoRestore(std::move(credential));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared;
  co_return std::make_shared<RestoreOverAttempt>(std::move(*prepared), signIn_);
}

// Acts on two refusal codes and ignores every other error, so callers can pass it any failure of a
// tenant call.
boost::asio::awaitable<void> Orchestrator::retireResumeCredentialOnTenantMfaRefusal(
    Error error, std::optional<SignInOwner::Lease> lease) {
  auto self = shared_from_this();
  auto code = errorCodeAndMessage(error).code;
  if (code != "TenantMfaRequired" && code != "TenantMfaSetupRequired") co_return;
  auto dir = options_->hooks.containerDirectory();
  // Without the directory the credential cannot be retired on disk, so restores are blocked in
  // this process until an interactive sign-in.
  if (!dir) {
    restoreCoordinator_->setRestoreBlockedUntilInteractive();
    log_->error(
        "tenant second-factor refusal: resume store unavailable; restore blocked in process");
    co_return;
  }
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  auto stillCurrent = [weak, lease]() -> asio::awaitable<bool> {
    auto self = weak.lock();
    co_return self && self->signIn_->leaseCurrent(lease);
  };
  auto retiring = restoreCoordinator_->retireAfterTenantMfaRefusal(
      currentAdmissionState(), openStore(*dir), std::move(stillCurrent));
  auto retired = co_await std::move(retiring);
  // Indexed by the result's numeric value, so the order must match the enum: value 2 logs
  // ownerReplaced, and a value of 5 or more would make at() throw.
  static constexpr std::array<std::string_view, 5> names{"quarantined", "nothingRestorable",
                                                         "ownerReplaced", "credentialReplaced",
                                                         "blockedInProcess"};
  log_->info("tenant second-factor refusal: resume credential {}",
             names.at(static_cast<std::size_t>(retired)));
}

void Orchestrator::persistResumeCredentialAfterCommit(const std::string& reason) {
  // Whatever becomes of it, the sign-in put to use is reported once, as stored or not.
  SignInCommit commit{false, signIn_->completedAttempt()};
  // The destructor sends the report, which covers every early return below. It refers to commit
  // rather than copying it, so a later change to stored is seen.
  struct Report {
    Orchestrator& self;
    SignInCommit& commit;
    ~Report() { self.reportSignInCommit(commit); }
  } report{*this, commit};
  using C = SsoAdmissionState::Case;
  auto admission = currentAdmissionState();
  Binding binding;
  if (admission.kind == C::active && admission.active) {
    const auto& a = *admission.active;
    binding = {a.generations.installationDigest, a.fence.installationRevision,
               a.generations.authLogoutGeneration, a.generations.activeAuthEpoch};
  } else if (admission.kind == C::reactivationPending) {
    auto raw = options_->hooks.fenceRecordRaw ? options_->hooks.fenceRecordRaw() : std::nullopt;
    std::optional<contract::FenceRecord> record;
    if (raw) {
      if (auto decoded = contract::FenceRecord::decode(*raw)) record = *decoded;
    }
    if (!record) {
      log_->info("{}: unreadable pending fence — credential export skipped", reason);
      return;
    }
    // An epoch of 6 in the pending record gives a binding of 7, so the credential matches the
    // fence as it will stand after acceptance.
    auto digest = sha256(record->installationId);
    // The reactivation about to be accepted moves the epoch on by one.
    binding = {std::vector<std::uint8_t>(digest.begin(), digest.end()),
               record->installationRevision, record->authLogoutGeneration,
               record->activeAuthEpoch + 1};
  } else {
    log_->info("{}: no active fence — credential export skipped", reason);
    return;
  }
  if (!signIn_->live() || !enrolment_->current()) {
    log_->info("{}: no live owner/profile — credential export skipped", reason);
    return;
  }
  // Marked before the export, so the coordinator knows this epoch even when the export or the save
  // below fails.
  restoreCoordinator_->markRestoredEpoch({binding.installationDigest, binding.installationRevision,
                                          binding.authLogoutGeneration, binding.activeAuthEpoch});
  auto failed = [&](const Error& error) {
    log_->error("{}: credential export failed: {}", reason, description(error));
  };
  auto dir = options_->hooks.containerDirectory();
  if (!dir) return failed(dir.error());
  auto store = openStore(*dir);
  auto exported = signIn_->owner()->exportSsoResumeCredential(enrolment_->current());
  if (!exported) return failed(exported.error());
  // A successful export may still hold no credential; that is logged as information, not as an
  // error, and the commit is reported as not stored.
  if (!*exported) {
    log_->info("{}: core exported no resume credential", reason);
    return;
  }
  auto snapshot = store->snapshot();
  if (!snapshot) return failed(Error{snapshot.error()});
  // The first credential gets generation 1; one stored as generation 4 is followed by 5.
  const std::uint64_t generation = *snapshot ? (*snapshot)->credentialGeneration + 1 : 1;
  SsoGenerations generations{binding.installationDigest, generation, binding.authLogoutGeneration,
                             binding.activeAuthEpoch};
  if (auto saved = store->saveOwnerBound((**exported).span(), generations, std::nullopt, true);
      !saved) {
    return failed(Error{saved.error()});
  }
  log_->info("{}: resume credential persisted gen={}", reason, generation);
  // Set last, so any failure above is reported as not stored.
  commit.stored = true;
}

// The listener is copied under the lock and called after it is released, so it may take its time
// or register another listener without blocking on this lock.
void Orchestrator::reportSignInCommit(const SignInCommit& commit) {
  std::function<void(const SignInCommit&)> listener;
  {
    std::lock_guard guard(credentialListenerLock_);
    listener = signInCommitted_;
  }
  if (listener) listener(commit);
}

// There is one slot: a new listener replaces the earlier one, and an empty function ends the
// reports. A report already under way may still reach the earlier listener.
void Orchestrator::onSignInCommitted(std::function<void(const SignInCommit&)> listener) {
  std::lock_guard guard(credentialListenerLock_);
  signInCommitted_ = std::move(listener);
}

void Orchestrator::onSignInReported(std::function<void(const SignInReport&)> listener) {
  signIn_->onReport(std::move(listener));
}

}  // namespace orvane::provider

// The provider's requests: status reads, preferences, diagnostics, selection, browser sign-in
// and second-factor requests (handed to the sign-in owner), and the tenant transitions, which
// move the datapath from one tenant's profile to another's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "lib/async/hop.h"
#include "lib/async/time.h"
#include "lib/decimal/decimal.h"
#include "lib/log/log.h"
#include "platform/orchestrator/network/error_mapping.h"
#include "platform/orchestrator/orchestrator.h"
#include "platform/provider/core/selection_records.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

// Moves requests onto the orchestrator's strand before they touch the profile, the sign-in owner
// or the datapath, while a few state reads answer without the hop. Selecting a tenant takes the
// longest path: recover the sign-in, obtain the tenant's profile, stop the datapath, start it on
// that profile, and commit the tenant pointer later, once connected. Other work can run on the
// strand during each wait, so admission and sign-in are checked again afterwards. Two counters
// guard this: one keeps selection migration out while a transition runs, the other makes an older
// pending pointer commit stale.
Error noSession() {
  return CoreAdapterError::noActiveSession();
}

// A pending reactivation counts as admitted, so tenants can be listed, selected or reactivated
// before the fence is active again.
bool admitted(const SsoAdmissionState& state) {
  return state.kind == SsoAdmissionState::Case::active ||
         state.kind == SsoAdmissionState::Case::reactivationPending;
}

// Only these outcomes end tenant work at once. Others, such as interactiveRequired, pass: a
// listing can still serve the local set, and a selection goes on to test for a live sign-in
// itself.
bool blocksTenantWork(SsoRestoreOutcomeCode code) {
  return code == SsoRestoreOutcomeCode::signedOut ||
         code == SsoRestoreOutcomeCode::disconnectPending ||
         code == SsoRestoreOutcomeCode::fenceIndeterminate ||
         code == SsoRestoreOutcomeCode::uninstalling;
}

contract::TenantInfoDTO dto(const api::TenantInfo& tenant) {
  return {tenant.accountId, tenant.name, tenant.enrolled};
}

// Compares the mapped code, the same text the provider reports, so callers need not know which
// error type carries it.
bool isCode(const Error& error, std::string_view code) {
  return errorCodeAndMessage(error).code == code;
}

// Reads every value from the core and stops at the first failure, so a caller gets a complete
// snapshot or an error, never a partly filled one.
CoreResult<contract::PreferencesSnapshotDTO> snapshot(CorePreferences& prefs) {
  contract::PreferencesSnapshotDTO out;
  // Pairs a core preference with the member that receives it. A new preference needs a row here
  // and one in commitPreferences, or it would be written without being read back, or the reverse.
  struct Field {
    CorePreference which;
    bool contract::AdvancedPrefsDTO::*member;
  };
  static constexpr Field fields[] = {
      {CorePreference::blockInbound, &contract::AdvancedPrefsDTO::blockInbound},
      {CorePreference::disableDns, &contract::AdvancedPrefsDTO::disableDns},
      {CorePreference::disableClientRoutes, &contract::AdvancedPrefsDTO::disableClientRoutes},
      {CorePreference::disableServerRoutes, &contract::AdvancedPrefsDTO::disableServerRoutes},
      {CorePreference::disableFirewall, &contract::AdvancedPrefsDTO::disableFirewall},
      {CorePreference::serverSshAllowed, &contract::AdvancedPrefsDTO::serverSshAllowed},
      {CorePreference::rosenpassEnabled, &contract::AdvancedPrefsDTO::rosenpassEnabled},
      {CorePreference::rosenpassPermissive, &contract::AdvancedPrefsDTO::rosenpassPermissive},
      {CorePreference::lazyConnectionEnabled, &contract::AdvancedPrefsDTO::lazyConnectionEnabled},
  };
  for (const auto& field : fields) {
    auto value = prefs.get(field.which);
    if (!value) return tl::unexpected(value.error());
    out.committed.*field.member = *value;
  }
  // Only whether a key is set leaves the core here, not the key itself.
  auto psk = prefs.hasPreSharedKey();
  if (!psk) return tl::unexpected(psk.error());
  out.preSharedKeySet = *psk;
  auto url = prefs.getManagementUrl();
  if (!url) return tl::unexpected(url.error());
  out.managementUrl = *url;
  auto admin = prefs.getAdminUrl();
  if (!admin) return tl::unexpected(admin.error());
  out.adminUrl = *admin;
  return out;
}
// Gives a plain function the shape of an awaitable. The function is taken by value, so the
// coroutine's frame owns it however late it is started.
boost::asio::awaitable<tl::expected<void, Error>> inlineWork(
    std::function<tl::expected<void, Error>()> work) {
  co_return work();
}

// Runs blocking work on the pool. Each call makes its own strand, so one slow call holds up
// neither the orchestrator's strand nor another offloaded call.
boost::asio::awaitable<tl::expected<void, Error>> offloadWork(
    asio::any_io_executor pool, std::function<tl::expected<void, Error>()> work) {
  auto hopping = async::hop(asio::make_strand(pool), inlineWork(std::move(work)));
  co_return co_await std::move(hopping);
}
}  // namespace

// Reads -----------------------------------------------------------------------------------------

auto Orchestrator::status() -> Op<contract::TunnelState> {
  // Answered without hopping to the strand, so a status read does not queue behind work running
  // there.
  co_return tunnelState();
}

auto Orchestrator::peerSnapshot() -> Op<contract::PeerSnapshot> {
  co_return provider::peerSnapshot(latest());
}

// Takes one copy and derives all three parts from it, so the tunnel state, the peers and the
// session epoch describe the same moment. Separate reads could straddle a change.
auto Orchestrator::peerSessionSnapshot() -> Op<contract::PeerSessionSnapshot> {
  auto copy = latest();
  contract::PeerSessionSnapshot out;
  out.tunnelState = effectiveTunnelState(copy);
  out.peerSnapshot = provider::peerSnapshot(copy);
  out.sessionEpoch = copy.sessionEpoch;
  co_return out;
}

auto Orchestrator::getPreferences() -> Fallible<contract::PreferencesSnapshotDTO> {
  // The body takes the orchestrator as a parameter, which puts a strong reference into the
  // coroutine's frame: the object outlives the request even if its other holders let go. The other
  // requests here follow the same pattern.
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<contract::PreferencesSnapshotDTO> {
    auto profile = self->enrolment_->profile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto prefs = (*profile)->preferences();
    if (!prefs) co_return tl::unexpected(prefs.error());
    co_return snapshot(**prefs);
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Sets all the values, commits once, then reads the result back.
auto Orchestrator::commitPreferences(contract::AdvancedPrefsDTO wanted)
    -> Fallible<contract::PreferencesSnapshotDTO> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 contract::AdvancedPrefsDTO wanted) -> Fallible<contract::PreferencesSnapshotDTO> {
    auto profile = self->enrolment_->profile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto prefs = (*profile)->preferences();
    if (!prefs) co_return tl::unexpected(prefs.error());
    const std::pair<CorePreference, bool> order[] = {
        {CorePreference::blockInbound, wanted.blockInbound},
        {CorePreference::disableDns, wanted.disableDns},
        {CorePreference::disableClientRoutes, wanted.disableClientRoutes},
        {CorePreference::disableServerRoutes, wanted.disableServerRoutes},
        {CorePreference::disableFirewall, wanted.disableFirewall},
        {CorePreference::serverSshAllowed, wanted.serverSshAllowed},
        {CorePreference::rosenpassEnabled, wanted.rosenpassEnabled},
        {CorePreference::rosenpassPermissive, wanted.rosenpassPermissive},
        {CorePreference::lazyConnectionEnabled, wanted.lazyConnectionEnabled},
    };
    for (const auto& [which, value] : order) {
      // The first refused value ends the request before commit() is called, so the values set
      // ahead of it are not committed by this request.
      if (auto set = (*prefs)->set(which, value); !set) co_return tl::unexpected(set.error());
    }
    if (auto committed = (*prefs)->commit(); !committed)
      co_return tl::unexpected(committed.error());
    // The answer is read from the core's preferences after the commit and is not an echo of what
    // was asked for, so the caller sees what the core now holds.
    co_return snapshot(**prefs);
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(wanted)));
}

// Hands the profile the path from stateBase, the same one resolveSelectionMigration uses, so both
// requests look at the same state.
auto Orchestrator::inspectSelectionMigration()
    -> Fallible<contract::SelectionMigrationInspectionDTO> {
  auto body = [](std::shared_ptr<Orchestrator> self)
      -> Fallible<contract::SelectionMigrationInspectionDTO> {
    auto profile = self->enrolment_->profile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto base = self->stateBase();
    if (!base) co_return tl::unexpected(base.error());
    auto inspection = (*profile)->inspectSelectionMigration(*base);
    if (!inspection) co_return tl::unexpected(inspection.error());
    self->log_->info("selection migration inspected status={}",
                     contract::rawValue(inspection->status));
    co_return std::move(*inspection);
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::resolveSelectionMigration(std::string inspectionId,
                                             contract::SelectionMigrationChoiceDTO choice)
    -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string id,
                 contract::SelectionMigrationChoiceDTO choice) -> Fallible<std::monostate> {
    // Being on the strand is not enough to exclude a transition, because one suspends while the
    // datapath stops or starts. The counter covers those gaps: a switch awaiting its stop has it
    // at 1, and this request answers busy.
    if (!self->datapath_->quiescent() || self->tenantTransitionsInFlight_ != 0) {
      co_return tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::busy, {}}});
    }
    auto profile = self->enrolment_->profile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto base = self->stateBase();
    if (!base) co_return tl::unexpected(base.error());
    auto resolved = (*profile)->resolveSelectionMigration(*base, id, choice);
    if (!resolved) co_return tl::unexpected(resolved.error());
    // The candidate's identifier stays out of the log.
    self->log_->info("selection migration resolved choice={}", contract::rawValue(choice.kind()));
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_,
                              body(shared_from_this(), std::move(inspectionId), std::move(choice)));
}

// Hands out the selection gate, the current client if there is one, and a runner suited to that
// client, all read in one step on the strand so that they belong together.
auto Orchestrator::selectionAccess() -> Op<SelectionAccess> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<SelectionAccess> {
    SelectionAccess access;
    access.gate = self->datapath_->selectionGate();
    if (auto client = self->datapath_->client()) {
      access.client = std::move(client);
      // The core's selection calls block: they run on a pool thread, away from the strand.
      access.runner = [pool =
                           self->options_->pool](std::function<tl::expected<void, Error>()> work) {
        return offloadWork(pool, std::move(work));
      };
    } else {
      // With no client there is no blocking core call to move away, so the work runs where it is
      // awaited.
      access.runner = [](std::function<tl::expected<void, Error>()> work) {
        return inlineWork(std::move(work));
      };
    }
    co_return access;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::releaseSelectionClient(std::shared_ptr<ProviderSelectionClient> client)
    -> Op<std::monostate> {
  // The last reference may be the core client's: drop it on the strand, after the session moved on.
  auto body = [](std::shared_ptr<ProviderSelectionClient> client) -> Op<std::monostate> {
    client.reset();
    co_return std::monostate{};
  };
  // Moving the pointer leaves this frame without a reference, so the reset in the body drops the
  // last one this request holds, and does so on the strand.
  co_return co_await onStrand(strand_, body(std::move(client)));
}

auto Orchestrator::networksOverview() -> Op<NetworksPublication> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<NetworksPublication> {
    co_return self->datapath_->networksOverview();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::setLogLevel(std::string level) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 std::string level) -> Fallible<std::monostate> {
    if (auto set = self->datapath_->setLogLevel(level); !set) co_return tl::unexpected(set.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(level)));
}

auto Orchestrator::logLevel() -> Op<std::optional<std::string>> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<std::optional<std::string>> {
    co_return self->datapath_->logLevel();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Answers with or without a running core. Without one, the daemon version falls back to the app
// version, the daemon counts as not running, and the core's own fields stay unset.
auto Orchestrator::diagnostics() -> Op<DesktopDiagnostics> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<DesktopDiagnostics> {
    std::optional<api::Diagnostics> core = self->datapath_->diagnostics();
    DesktopDiagnostics d;
    d.appVersion = self->options_->appVersion;
    d.daemonVersion = core ? core->build.coreVersion : d.appVersion;
    auto elapsed = std::chrono::steady_clock::now() - self->processStart_;
    // Whole seconds, rounded down: 90.9 s is reported as 90. The steady clock keeps the figure
    // right when the wall clock is changed.
    d.uptimeSecs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    d.socketAddress = self->options_->socketAddress;
    // A core that exists but is still connecting is reported as not running; only a connected
    // session counts.
    d.daemonRunning = core && core->connection.state == api::SessionState::connected;
    if (core) {
      d.lazyConnectionEnabled = core->lazyConnectionEnabled;
      // An empty control-plane record is left out, so a reader can tell no information from
      // information with blank fields.
      if (auto plane = coreDiagnostics(*core).controlPlane; !plane.isEmpty()) d.controlPlane = plane;
      if (const auto& block = core->tenantBlock) {
        d.tenantBlock = DesktopTenantBlock{
            block->reason == api::TenantBlockReason::suspended ? "suspended" : "noActivePlan",
            block->nextAttemptEpochMs};
      }
    }
    d.providerBuild = self->options_->providerBuild;
    d.ipcContractVersion = 1;
    co_return d;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Browser sign-in and second factor, handed to the sign-in owner --------------------------------

auto Orchestrator::beginSsoAuth(std::string attemptId, std::string intent) -> Op<bool> {
  // Keeps the orchestrator alive while the sign-in owner's coroutine runs, since that coroutine is
  // not handed a reference to it here.
  auto self = shared_from_this();
  co_return co_await onStrand(strand_,
                              signIn_->beginAttempt(std::move(attemptId), std::move(intent)));
}

// The same path as beginSsoAuth, with the caller's claim callback passed on to the owner.
auto Orchestrator::beginClaimedSsoAuth(std::string attemptId, std::string intent,
                                       std::function<bool()> claim) -> Op<bool> {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, signIn_->beginAttempt(std::move(attemptId),
                                                             std::move(intent), std::move(claim)));
}

auto Orchestrator::getSsoStatus(std::string attemptId) -> Op<std::optional<SsoAttemptState>> {
  // Asked directly of the owner without a hop, so polling an attempt does not wait for the strand.
  co_return signIn_->attemptStatus(attemptId);
}

auto Orchestrator::cancelSso(std::string attemptId) -> Op<std::monostate> {
  auto self = shared_from_this();
  co_await onStrand(strand_, signIn_->cancelAttempt(std::move(attemptId)));
  co_return std::monostate{};
}

auto Orchestrator::ssoSessionRemainingSeconds() -> Op<std::optional<std::uint64_t>> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<std::optional<std::uint64_t>> {
    co_return self->signIn_->sessionRemainingSeconds();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::secondFactorStepUpStatus() -> Op<SecondFactorStepUpStatus> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<SecondFactorStepUpStatus> {
    co_return self->signIn_->stepUpStatus();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// The caller's work is turned into the owner's form before the hop, and the attempt itself is
// started on the strand, where the owner's other step-up calls run.
auto Orchestrator::beginSecondFactorAttempt(std::string stepUpId, std::string attemptId,
                                            SecondFactorWork work) -> Op<SecondFactorStart> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string stepUpId, std::string attemptId,
                 SecondFactorBody work) -> Op<SecondFactorStart> {
    co_return self->signIn_->startStepUpAttempt(stepUpId, attemptId, std::move(work));
  };
  auto attempt = secondFactorBody(std::move(work));
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId),
                                            std::move(attemptId), std::move(attempt)));
}

auto Orchestrator::cancelSecondFactor(std::string stepUpId) -> Op<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string stepUpId) -> Op<std::monostate> {
    self->signIn_->cancelStepUp(stepUpId);
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId)));
}

auto Orchestrator::releaseSecondFactor(std::string stepUpId) -> Op<SecondFactorRelease> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 std::string stepUpId) -> Op<SecondFactorRelease> {
    auto released = self->signIn_->releaseStepUp(stepUpId);
    // Only an actual release makes the sign-in live again and worth storing. Any other outcome
    // goes back to the caller with nothing persisted and no commit reported.
    if (released.outcome == SecondFactorRelease::Outcome::released) {
      self->persistResumeCredentialAfterCommit("second-factor release");
      self->log_->info("second-factor release: sign-in live again");
    }
    co_return released;
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(stepUpId)));
}

// Tenants ---------------------------------------------------------------------------------------

auto Orchestrator::currentTenant() -> Fallible<std::optional<contract::TenantInfoDTO>> {
  auto body =
      [](std::shared_ptr<Orchestrator> self) -> Fallible<std::optional<contract::TenantInfoDTO>> {
    // A setup-key installation has no tenant to report, so the answer is empty without opening the
    // tenant store.
    if (self->enrolment_->policy() == SessionOrgPolicy::setupKey)
      co_return std::optional<contract::TenantInfoDTO>();
    auto store = self->enrolment_->existingTenantStore();
    if (!store) co_return tl::unexpected(store.error());
    // A missing store is not an error: the request succeeds with no tenant, just as it does for a
    // store that has no current tenant.
    if (!*store) co_return std::optional<contract::TenantInfoDTO>();
    auto tenant = (*store)->currentTenant();
    if (!tenant) co_return tl::unexpected(tenant.error());
    if (!*tenant) co_return std::optional<contract::TenantInfoDTO>();
    co_return std::optional<contract::TenantInfoDTO>(dto(**tenant));
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::listMyTenants() -> Fallible<TenantChoices> {
  // Prefers the signed-in user's memberships from the core and falls back to the tenants enrolled
  // on this device when there is no owner or its session has expired.
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<TenantChoices> {
    // Reads the tenants enrolled on this device, which needs no sign-in. Without a store the list
    // is empty but still carries a fresh identifier.
    auto localSet = [&]() -> CoreResult<TenantChoices> {
      auto store = self->enrolment_->existingTenantStore();
      if (!store) return tl::unexpected(store.error());
      TenantChoices out;
      out.selectionId = freshIdentifier();
      if (!*store) return out;
      auto enrolled = (*store)->listEnrolledTenants();
      if (!enrolled) return tl::unexpected(enrolled.error());
      for (const auto& tenant : *enrolled) out.tenants.push_back(dto(tenant));
      return out;
    };
    if (self->enrolment_->policy() == SessionOrgPolicy::setupKey)
      co_return TenantChoices{freshIdentifier(), {}};
    auto recovering = self->recoverOnStrand(SsoDemandCode::membershipList);
    auto recovered = co_await std::move(recovering);
    if (blocksTenantWork(recovered)) co_return tl::unexpected(noSession());
    // Recovery may have suspended for long, and the fence may have changed since; the outcome it
    // returned does not replace a fresh look.
    if (!admitted(self->currentAdmissionState())) co_return tl::unexpected(noSession());
    if (auto owner = self->signIn_->owner()) {
      // Captures by reference, which holds only because it is awaited here, while the enclosing
      // coroutine's frame still exists.
      auto listed = [&]() -> boost::asio::awaitable<CoreResult<TenantChoices>> {
        auto store = self->enrolment_->tenantStore();
        if (!store) co_return tl::unexpected(store.error());
        auto listing = owner->listMyTenants(*store);
        auto choices = co_await std::move(listing);
        if (!choices) co_return tl::unexpected(choices.error());
        // The sign-in may have ended while the core was asking. The answer is then dropped, so
        // memberships of a user who has signed out are not shown.
        if (!admitted(self->currentAdmissionState()) || !self->signIn_->live()) {
          co_return tl::unexpected(noSession());
        }
        TenantChoices out;
        // The core's numeric identifier travels as decimal text and is parsed back by
        // selectOrReactivate: 42 goes out as "42" and returns as 42.
        out.selectionId = std::to_string(choices->selectionId);
        for (const auto& tenant : choices->tenants) out.tenants.push_back(dto(tenant));
        co_return out;
      };
      auto running = listed();
      auto outcome = co_await std::move(running);
      // Only an expired session leads to the local set. Any other error reaches the caller, so a
      // network failure is not mistaken for a short list of tenants.
      if (outcome || !isCode(outcome.error(), "SessionExpired")) co_return outcome;
      self->log_->info("listMyTenants: no live SSO session — serving enrolled local set");
    }
    co_return localSet();
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

// Must run on the strand. It returns once the session on the new profile has started; the wait for
// a connection and the pointer commit go on in the background.
boost::asio::awaitable<CoreResult<void>> Orchestrator::selectOrReactivate(std::string selectionId,
                                                                          std::string accountId,
                                                                          bool reactivate) {
  auto self = shared_from_this();
  auto recovering =
      recoverOnStrand(reactivate ? SsoDemandCode::reactivateTenant : SsoDemandCode::selectTenant);
  auto recovered = co_await std::move(recovering);
  if (blocksTenantWork(recovered)) co_return tl::unexpected(noSession());
  // Stricter than the listing: the core call needs the user's sign-in, so being admitted without a
  // live owner is not enough.
  if (!admitted(currentAdmissionState()) || !signIn_->live()) co_return tl::unexpected(noSession());
  auto owner = signIn_->owner();
  // Text that is not an unsigned 64-bit decimal number is refused before the tenant store is
  // opened or the core called.
  auto parsed = decimal::parse_u64(selectionId);
  if (!parsed) co_return tl::unexpected(configuration("invalid selectionId"));
  auto store = enrolment_->tenantStore();
  if (!store) co_return tl::unexpected(store.error());
  // Taken before the call suspends, so a refusal is tied to the sign-in that was asked and not to
  // one that replaced it during the wait.
  auto lease = signIn_->lease();
  auto calling = reactivate ? owner->reactivateTenant(*store, *parsed, accountId)
                            : owner->selectTenant(*store, *parsed, accountId);
  auto profile = co_await std::move(calling);
  if (!profile) {
    // A refusal leaves the running datapath alone; it may hold the sign-in for a second factor.
    std::optional<std::string> running;
    // The running tenant is named only when the datapath has a client. If the store cannot tell,
    // it stays empty and the step-up is offered without it.
    if (datapath_->hasClient()) {
      if (auto current = (*store)->currentTenant(); current && *current)
        running = (*current)->accountId;
    }
    signIn_->offerStepUp(profile.error(), lease, accountId, running);
    auto retiring = retireResumeCredentialOnTenantMfaRefusal(profile.error(), lease);
    co_await std::move(retiring);
    co_return tl::unexpected(profile.error());
  }
  // The core accepted the tenant, so a second factor held from an earlier refusal is no longer
  // needed.
  signIn_->dropStepUp();
  // From here the sign-in is put to use: it ends with the commit, or with the move's failure.
  const auto attempt = signIn_->putToUse();
  auto failed = [&](CoreResult<void> failure) {
    signIn_->reportEnd(attempt, SignInEnd::failed);
    return failure;
  };
  // Checked again after the core call's wait. The sign-in already counts as in use, so this exit
  // reports its end through failed, as the later ones do.
  if (!admitted(currentAdmissionState()) || !signIn_->live())
    co_return failed(tl::unexpected(noSession()));
  // A selection adopts the policy before the stop, so it stays adopted even if the stop fails. A
  // reactivation adopts it only after a successful stop.
  if (!reactivate) enrolment_->adoptPolicy(SessionOrgPolicy::sso);
  // Makes waits started earlier stale. If one selection takes 1 and another then takes 2, the
  // first finds 2 when it becomes ready and leaves the pointer alone.
  const std::uint64_t generation = ++tenantCommitGeneration_;
  auto stopping = datapath_->stop();
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return failed(std::move(stopped));
  if (reactivate) enrolment_->adoptPolicy(SessionOrgPolicy::sso);
  auto starting = startSession(*profile, false, std::nullopt);
  auto started = co_await std::move(starting);
  if (!started) co_return failed(std::move(started));
  // Readiness: connected within 30 s, polled every 150 ms; a terminal error gives up at once. The
  // wait holds the orchestrator weakly: a provider that goes away meanwhile commits nothing.
  auto commit = [](std::weak_ptr<Orchestrator> weak, const async::Clock* clock, std::string reason,
                   std::string accountId, std::shared_ptr<CoreTenantStore> store,
                   std::uint64_t generation) -> boost::asio::awaitable<void> {
    const auto start = clock->now();
    bool ready = false;
    for (;;) {
      // The comparison is strict, so at nanosecond precision the wait ends at exactly
      // 30,000,000,000 ns: 29,999,999,999 ns still passes and one more does not.
      if (clock->now() - start > std::chrono::nanoseconds(29'999'999'999)) break;
      {
        // The strong reference lasts only for this block and is dropped before the sleep, so the
        // wait does not keep a closing provider alive.
        auto self = weak.lock();
        if (!self) co_return;
        auto copy = self->latest();
        if (copy.terminalError) break;
        if (copy.sessionState == api::SessionState::connected) {
          ready = true;
          break;
        }
      }
      // A sleep that ends with an error is not treated as a failure; the loop goes round and lets
      // the deadline and the session state decide.
      try {
        auto sleeping = async::sleep_for(*clock, std::chrono::milliseconds(150));
        co_await std::move(sleeping);
      } catch (const boost::system::system_error&) {
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    // The stored pointer keeps its earlier tenant. The session is not stopped here, and the
    // sign-in is reported as put to use but not stored.
    if (!ready) {
      self->log_->error("{}: datapath not ready — tenant pointer left uncommitted", reason);
      self->reportSignInCommit({false, self->signIn_->completedAttempt()});
      co_return;
    }
    auto committing = self->commitTenantPointerWhenReady(std::move(reason), std::move(accountId),
                                                         std::move(store), generation);
    co_await std::move(committing);
  };
  // Detached, so the request can answer now. Success therefore means that the session started, not
  // that it connected or that the pointer was committed.
  asio::co_spawn(strand_,
                 commit(weak_from_this(), options_->clock.get(),
                        reactivate ? "reactivate" : "selectTenant", accountId, *store, generation),
                 asio::detached);
  co_return CoreResult<void>{};
}

// Selecting a tenant from a listing and reactivating one differ only in when the SSO policy is
// adopted; both count as a tenant transition while they run.
auto Orchestrator::transitionTenant(std::string selectionId, std::string accountId, bool reactivate)
    -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string selectionId, std::string accountId,
                 bool reactivate) -> Fallible<std::monostate> {
    // Raised and lowered on the strand around the whole transition. It is lowered before the
    // outcome is examined, so a failure does not leave migration answering busy.
    ++self->tenantTransitionsInFlight_;
    auto running =
        self->selectOrReactivate(std::move(selectionId), std::move(accountId), reactivate);
    auto outcome = co_await std::move(running);
    --self->tenantTransitionsInFlight_;
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(
      strand_, body(shared_from_this(), std::move(selectionId), std::move(accountId), reactivate));
}

auto Orchestrator::selectTenant(std::string selectionId, std::string accountId)
    -> Fallible<std::monostate> {
  return transitionTenant(std::move(selectionId), std::move(accountId), false);
}

auto Orchestrator::reactivateTenant(std::string selectionId, std::string accountId)
    -> Fallible<std::monostate> {
  return transitionTenant(std::move(selectionId), std::move(accountId), true);
}

// Moves to a tenant known to the local store, with no recovery, no listing and no wait for a
// connection. The store's switch comes first and supplies the profile, so here the pointer moves
// before the datapath does.
auto Orchestrator::switchTenant(std::string accountId) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 std::string accountId) -> Fallible<std::monostate> {
    ++self->tenantTransitionsInFlight_;
    // The early returns stay inside this inner coroutine, so the counter is lowered at a single
    // place after it, whichever way it ends.
    auto road = [&]() -> boost::asio::awaitable<CoreResult<void>> {
      auto store = self->enrolment_->tenantStore();
      if (!store) co_return tl::unexpected(store.error());
      auto profile = (*store)->switchTenant(accountId);
      if (!profile) co_return tl::unexpected(profile.error());
      // A completed sign-in waiting for its organisation is put to use by the switch, which
      // stores nothing of it: it ends with the switch, started or not.
      const auto attempt = self->signIn_->putToUse();
      // Adopted only once the store has supplied a profile; a refused switch leaves the policy and
      // the running datapath as they were.
      self->enrolment_->adoptPolicy(SessionOrgPolicy::sso);
      auto stopping = self->datapath_->stop();
      auto stopped = co_await std::move(stopping);
      if (!stopped) {
        self->signIn_->reportEnd(attempt, SignInEnd::failed);
        co_return stopped;
      }
      auto starting = self->startSession(*profile, false, std::nullopt);
      auto started = co_await std::move(starting);
      if (!started) {
        self->signIn_->reportEnd(attempt, SignInEnd::failed);
      } else if (attempt) {
        self->reportSignInCommit({false, attempt});
      }
      co_return started;
    };
    auto running = road();
    auto outcome = co_await std::move(running);
    --self->tenantTransitionsInFlight_;
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(accountId)));
}

// Runs on the strand after the readiness wait and makes the selected tenant the store's current
// one. Until then the store still names the earlier tenant, so a profile that never connects does
// not become the stored choice.
boost::asio::awaitable<void> Orchestrator::commitTenantPointerWhenReady(
    std::string reason, std::string accountId, std::shared_ptr<CoreTenantStore> store,
    std::uint64_t generation) {
  auto self = shared_from_this();
  // A later selection or reactivation has taken a newer number, and committing now would point the
  // store at a tenant the datapath has already left.
  if (generation != tenantCommitGeneration_) {
    log_->info("{}: stale tenant pointer commit skipped", reason);
    co_return;
  }
  // The call also returns a profile, which is not needed here because the session already runs on
  // it; only success or failure matters.
  auto switched = store->switchTenant(accountId);
  if (!switched) {
    log_->error("{}: pointer commit failed: {}", reason, description(switched.error()));
    // The success path reports through persistResumeCredentialAfterCommit, so this exit has to
    // report for itself.
    reportSignInCommit({false, signIn_->completedAttempt()});
    co_return;
  }
  log_->info("{}: tenant pointer committed after readiness", reason);
  // Called only after the pointer is committed, so a tenant that never became ready does not
  // replace the stored resume credential.
  persistResumeCredentialAfterCommit(reason);
}

// Only joins the path and does not look for the file: a container at /data gives
// /data/server-key.pin. Failure to obtain the directory is passed on unchanged.
CoreResult<std::filesystem::path> Orchestrator::stateBase() const {
  auto dir = options_->hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / "server-key.pin";
}

}  // namespace orvane::provider

/*
 * Answers the provider's requests without a core session: tenant and session operations give fixed
 * refusals or empty values, while status, diagnostics and sign-in admission come from local state
 * and the fence. A mutex guards the sign-in flag and the start gate. beginStart has to store that
 * gate before a start runs, or the start has nothing to complete. start completes it with an error
 * and startAuthMode without one; stopSession clears flag and gate and then revokes admission on
 * the selection gate.
 */
#include "platform/provider/idle_core_adapter.h"

#include "lib/log/log.h"
#include "platform/provider/core/fence_consumer.h"

namespace orvane::provider {

namespace {
Error noSession() { return CoreAdapterError::noActiveSession(); }
Error noTenant() { return CoreAdapterError{CoreAdapterError::Kind::noActiveTenant, {}}; }
}  // namespace

IdleCoreAdapter::IdleCoreAdapter(Options options)
    : options_(std::move(options)), gate_(ProviderSelectionGate::make(options_.qualification)) {}

auto IdleCoreAdapter::status() -> Op<contract::TunnelState> {
  // The body has no co_await, so the mutex is not held across a suspension.
  std::lock_guard guard(lock_);
  co_return signInMode_ ? contract::TunnelState::signInRequired() : contract::TunnelState::disconnected();
}

auto IdleCoreAdapter::peerSnapshot() -> Op<contract::PeerSnapshot> { co_return contract::PeerSnapshot{}; }

auto IdleCoreAdapter::peerSessionSnapshot() -> Op<contract::PeerSessionSnapshot> {
  // status takes the mutex itself, and std::mutex is not recursive, so it must not be held here.
  auto state = status();
  contract::PeerSessionSnapshot snapshot;
  snapshot.tunnelState = co_await std::move(state);
  co_return snapshot;
}

auto IdleCoreAdapter::networksOverview() -> Op<NetworksPublication> {
  // The lock has to live until the publication is built, which the next call expects.
  auto lock = gate_->lock();
  co_return gate_->makePublicationLocked(std::nullopt, std::nullopt);
}

auto IdleCoreAdapter::getPreferences() -> Fallible<contract::PreferencesSnapshotDTO> {
  co_return tl::unexpected(noTenant());
}

auto IdleCoreAdapter::commitPreferences(contract::AdvancedPrefsDTO) -> Fallible<contract::PreferencesSnapshotDTO> {
  co_return tl::unexpected(noTenant());
}

auto IdleCoreAdapter::setLogLevel(std::string level) -> Fallible<std::monostate> {
  // Applied to this process's filter when it names a level; the core's own directives wait for
  // the next session either way.
  if (auto parsed = logging::parse_level(level)) logging::set_level(*parsed);
  co_return std::monostate{};
}

auto IdleCoreAdapter::logLevel() -> Op<std::optional<std::string>> {
  co_return std::string(logging::to_string(logging::level()));
}

auto IdleCoreAdapter::diagnostics() -> Op<DesktopDiagnostics> {
  DesktopDiagnostics d;
  d.appVersion = options_.appVersion;
  d.daemonVersion = "";
  // Counted from this adapter's construction on the steady clock, so changes to the wall clock do
  // not move it. Part seconds are cut: 59.9 seconds gives 59.
  d.uptimeSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  d.socketAddress = options_.socketAddress;
  d.daemonRunning = false;
  d.providerBuild = options_.providerBuild;
  d.ipcContractVersion = 1;
  co_return d;
}

auto IdleCoreAdapter::listMyTenants() -> Fallible<TenantChoices> {
  co_return tl::unexpected(Error{CoreError{"SessionExpired", "no signed-in session"}});
}

auto IdleCoreAdapter::currentTenant() -> Fallible<std::optional<contract::TenantInfoDTO>> {
  // This is a success that holds an empty optional, so the caller sees "no tenant" as an answer,
  // where getPreferences gives an error.
  co_return std::optional<contract::TenantInfoDTO>();
}

auto IdleCoreAdapter::inspectSelectionMigration() -> Fallible<contract::SelectionMigrationInspectionDTO> {
  co_return tl::unexpected(noTenant());
}

auto IdleCoreAdapter::resolveSelectionMigration(std::string, contract::SelectionMigrationChoiceDTO)
    -> Fallible<std::monostate> {
  co_return tl::unexpected(noTenant());
}

auto IdleCoreAdapter::beginSsoAuth(std::string, std::string) -> Op<bool> { co_return false; }
auto IdleCoreAdapter::getSsoStatus(std::string) -> Op<std::optional<SsoAttemptState>> { co_return std::nullopt; }
auto IdleCoreAdapter::cancelSso(std::string) -> Op<std::monostate> { co_return std::monostate{}; }
auto IdleCoreAdapter::ssoSessionRemainingSeconds() -> Op<std::optional<std::uint64_t>> { co_return std::nullopt; }
auto IdleCoreAdapter::selectTenant(std::string, std::string) -> Fallible<std::monostate> {
  co_return tl::unexpected(noSession());
}
auto IdleCoreAdapter::reactivateTenant(std::string, std::string) -> Fallible<std::monostate> {
  co_return tl::unexpected(noSession());
}
auto IdleCoreAdapter::switchTenant(std::string) -> Fallible<std::monostate> { co_return tl::unexpected(noSession()); }

SsoAdmissionState IdleCoreAdapter::currentAdmissionState() const {
  return admissionStateFromFence(options_.fenceBytes ? options_.fenceBytes() : std::nullopt, 0);
}

// Turns the gate's decision into an admission state. A refusal, a consumed sign-out and an
// auth-only decision each return early; what remains needs a decodable record to become active,
// and otherwise gives configurationFailure.
SsoAdmissionState admissionStateFromFence(const std::optional<std::string>& bytes, std::uint64_t ownerGeneration) {
  using C = SsoAdmissionState::Case;
  std::optional<std::span<const std::uint8_t>> fence;
  // The span points into the string without copying, so the bytes must outlive its use. An empty
  // string still makes a present fence of length 0, which differs from no fence.
  if (bytes) fence = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto decision = FenceGate::decide(fence);
  if (auto* r = std::get_if<FenceGate::Refuse>(&decision)) {
    // The two kinds of refusal are told apart by the reason's text: one containing "uninstall"
    // gives uninstalling, any other fenceIndeterminate. Rewording that reason in the gate would
    // change the state reported here.
    return SsoAdmissionState::of(r->reason.find("uninstall") != std::string::npos ? C::uninstalling
                                                                                  : C::fenceIndeterminate);
  }
  if (auto* s = std::get_if<FenceGate::ConsumeSignedOut>(&decision)) {
    // A signed-out record gives signedOut only when it has no pending bits left.
    return SsoAdmissionState::of(s->record.pendingBits.empty() ? C::signedOut : C::disconnectPending);
  }
  if (std::holds_alternative<FenceGate::ProceedAuthOnly>(decision)) return SsoAdmissionState::of(C::reactivationPending);
  // Has to come before the decode, which dereferences the fence; without bytes that optional is
  // empty.
  if (!bytes) return SsoAdmissionState::of(C::configurationFailure);
  auto record = contract::FenceRecord::decode(*fence);
  if (!record) return SsoAdmissionState::of(C::configurationFailure);
  // The installation id goes into the second group of values as its SHA-256 digest, beside the
  // record's logout generation and auth epoch.
  auto digest = sha256(record->installationId);
  return SsoAdmissionState::makeActive({AcceptedFenceHighWater::from(*record),
                                        {std::vector<std::uint8_t>(digest.begin(), digest.end()), 0,
                                         record->authLogoutGeneration, record->activeAuthEpoch},
                                        ownerGeneration});
}

auto IdleCoreAdapter::recoverSsoSession(SsoDemandCode) -> Op<SsoRestoreOutcomeCode> {
  // A blocking admission state takes precedence over the general answer. The state is worked out
  // anew on each call, so a changed fence counts from the next request on.
  if (auto code = SsoRestoreCoordinator::blocked(currentAdmissionState())) co_return *code;
  // No sign-in owner can be built here.
  co_return SsoRestoreOutcomeCode::configurationFailure;
}

auto IdleCoreAdapter::ensureInteractiveOwner() -> Op<SsoRestoreOutcomeCode> {
  if (auto code = SsoRestoreCoordinator::blocked(currentAdmissionState())) co_return *code;
  co_return SsoRestoreOutcomeCode::interactiveRequired;
}

auto IdleCoreAdapter::secondFactorStepUpStatus() -> Op<SecondFactorStepUpStatus> {
  co_return SecondFactorStepUpStatus{};
}
auto IdleCoreAdapter::beginSecondFactorAttempt(std::string, std::string, SecondFactorWork) -> Op<SecondFactorStart> {
  co_return SecondFactorStart::notPending;
}
auto IdleCoreAdapter::cancelSecondFactor(std::string) -> Op<std::monostate> { co_return std::monostate{}; }
auto IdleCoreAdapter::releaseSecondFactor(std::string) -> Op<SecondFactorRelease> {
  co_return SecondFactorRelease{SecondFactorRelease::Outcome::notPending, std::nullopt};
}

// The gate is the one networksOverview publishes from, but client and runner are null, so a caller
// has to check them before use.
auto IdleCoreAdapter::selectionAccess() -> Op<SelectionAccess> { co_return SelectionAccess{nullptr, gate_, nullptr}; }
auto IdleCoreAdapter::releaseSelectionClient(std::shared_ptr<ProviderSelectionClient>) -> Op<std::monostate> {
  co_return std::monostate{};
}

void IdleCoreAdapter::beginStart(std::shared_ptr<StartCompletionGate> gate) {
  std::lock_guard guard(lock_);
  // Replaces the gate of an earlier start. It stays stored after a start completes it, until
  // stopSession or the next beginStart.
  startGate_ = std::move(gate);
}

std::optional<std::string> IdleCoreAdapter::setPersistentHostname(const std::string&) { return std::nullopt; }

boost::asio::awaitable<void> IdleCoreAdapter::start(std::string, std::string, std::string) {
  std::shared_ptr<StartCompletionGate> gate;
  {
    // The pointer is copied under the mutex and completed after the mutex is released, so code run
    // by the completion can call back into this adapter without a deadlock.
    std::lock_guard guard(lock_);
    gate = startGate_;
  }
  if (gate) gate->complete(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "no core session can start in this build"}});
  co_return;
}

boost::asio::awaitable<void> IdleCoreAdapter::reconnect(std::string deviceName) {
  // Goes through start, so a reconnect also completes the stored gate with notImplemented.
  auto starting = start("", "", std::move(deviceName));
  co_await std::move(starting);
}

boost::asio::awaitable<void> IdleCoreAdapter::startAuthMode(std::string, bool, std::string) {
  std::shared_ptr<StartCompletionGate> gate;
  {
    std::lock_guard guard(lock_);
    // Set before the gate completes, so a status request prompted by the completion already reads
    // signInRequired.
    signInMode_ = true;
    gate = startGate_;
  }
  // nullopt stands for no error: entering sign-in mode counts as a successful start.
  if (gate) gate->complete(std::nullopt);
  co_return;
}

boost::asio::awaitable<bool> IdleCoreAdapter::stopSession() {
  {
    // This scope ends before admission is revoked, so the mutex is not held during that call.
    std::lock_guard guard(lock_);
    signInMode_ = false;
    // Drops the gate without completing it. A later start needs a new beginStart to have its
    // result reported.
    startGate_.reset();
  }
  gate_->revokeAdmission();
  co_return true;
}

}  // namespace orvane::provider

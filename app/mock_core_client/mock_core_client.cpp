/*
 * Answers the client's calls from state held in memory, starting from fixed sample data. Signing
 * in opens a session; a tenant listing needs that session and hands out a selection id, which the
 * reactivating and enrolling transitions must repeat. A transition is stored as running under its
 * operation id and then replaced by a terminal snapshot, unless it is parked and left for a resume
 * or a cancel to finish. Status, reconcile and cancel all read that same stored snapshot. Preset
 * errors and delays steer the outcomes: some are used up by one call, others stay until they are
 * changed.
 */
#include "app/mock_core_client/mock_core_client.h"

#include <random>

#include <boost/system/system_error.hpp>

#include "lib/async/time.h"

namespace orvane::app {

namespace {

using namespace contract;
using C = CoreClientError::Case;

// Shared by the lab route, the current device in the peer snapshot and newly selected routes, so
// all of them name the same host.
constexpr const char* kDeviceHost = "this-mac.orvane.example";

// Gives a new id on each call, which is how an id from an older listing or inspection is told
// apart from the latest one.
std::string freshUuidText() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // These two lines set the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes).text();
}

CoreClientError providerError(std::string code, std::string message) {
  return CoreClientError::provider(std::move(code), std::move(message));
}

// Neither peer is connected, and the second is given no ip, so callers also meet a peer without an
// assigned address.
std::vector<Peer> initialPeers() {
  Peer first;
  first.publicKey = "AAAAAAAAAAAAAAA=";
  first.ip = "100.92.0.12";
  first.fqdn = "peer-one.orvane.example";
  first.status = Peer::Status::connecting;
  first.managementPresence = Peer::ManagementPresence::offline;
  Peer second;
  second.publicKey = "BBBBBBBBBBBBBBB=";
  second.fqdn = "peer-two.orvane.example";
  second.status = Peer::Status::disconnected;
  second.managementPresence = Peer::ManagementPresence::offline;
  return {first, second};
}

// Covers three cases: active with a peer, no path, and inactive. The name "staging" matters beyond
// this list, because selectedForm tests for it.
std::vector<NetworkResource> initialNetworks() {
  NetworkResource lab{"lab", "10.10.0.0/16", std::string(kDeviceHost), NetworkResource::Status::active, false, {}};
  NetworkResource staging{"staging", "10.20.0.0/16", std::nullopt, NetworkResource::Status::noPath, false, {}};
  NetworkResource office{"office", "192.168.10.0/24", std::nullopt, NetworkResource::Status::inactive, false, {}};
  return {lab, staging, office};
}

// The connection here reads connected whatever tunnel state the constructor receives. The
// durations are in milliseconds: an uptime of 3600000 is one hour, and a stream age of 120000 is
// two minutes.
CoreDiagnostics initialDiagnostics() {
  CoreDiagnostics d;
  d.build.coreVersion = "0.29.0-dev";
  d.controlPlane.mgmtState = MgmtState::connected;
  d.controlPlane.mgmtLastSyncEpochMs = 1723800000000;
  d.controlPlane.mgmtReconnects = 0;
  d.controlPlane.signalState = SignalState::connected;
  d.controlPlane.streamAgeMs = 120000;
  d.controlPlane.netmapRev = 42;
  d.connection.state = CoreSessionState::connected;
  d.connection.uptimeMs = 3600000;
  d.connection.ip = "100.64.0.2";
  d.connection.mtu = 1280;
  d.connection.iface = "utun4";
  d.hostDns = HostDnsDiag{{"1.1.1.1", "9.9.9.9"}, 1723800000000, false};
  return d;
}

// Two empty values count as equal, while an empty and a set one differ. A request without a source
// therefore matches only when there is no current account.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

// The list is built on the first call and then shared by reference. The connected entry uses a
// fixed date, so it does not change from run to run.
const std::vector<TunnelState>& MockCoreClient::connectionStates() {
  static const std::vector<TunnelState> states = {
      TunnelState::disconnected(),
      TunnelState::connecting(),
      TunnelState::connected(Date::fromSecondsSince1970(1'722'300'000)),
      TunnelState::disconnecting(),
      TunnelState::signInRequired(),
      TunnelState::offline(),
      TunnelState::failed(TunnelState::FailureReason::engine("NE-0x8007", "Engine failed to restart")),
      TunnelState::routesChanged(3, 0),
  };
  return states;
}

// The memory figures are 22, 28 and 24 MiB in bytes. Two tenants start enrolled and acct-gamma
// does not, so both reuse and first enrolment can be tried without further setup.
MockCoreClient::MockCoreClient(std::shared_ptr<const async::Clock> clock, TunnelState state)
    : clock_(std::move(clock)),
      state_(std::move(state)),
      networks_(initialNetworks()),
      memoryStats_{23'068'672, 29'360'128, 25'165'824},
      diagnostics_(initialDiagnostics()),
      peers_(initialPeers()),
      tenants_{{"acct-alpha", "Alpha Labs", true}, {"acct-beta", "Beta Works", true},
               {"acct-gamma", "Gamma Group", false}},
      currentAccountId_("acct-alpha") {
  // Set in the body, when all members are initialised, because both completions read
  // authenticateSsoEmail.
  profileRegistrationCompletion = {SsoAuthCompletionKind::interactiveRegistration,
                                   SsoIdentityDTO{authenticateSsoEmail}};
  interactiveTenantSessionCompletion = {SsoAuthCompletionKind::interactiveTenantSession,
                                        SsoIdentityDTO{authenticateSsoEmail}};
  // This id is valid until the first successful resolve, which replaces it with a random one.
  inspection_.inspectionId = "inspection-0001";
  inspection_.managementAuthority = "mgmt.dev.orvane.example:443";
  inspection_.accountId = "acct-alpha";
}

// ---- session ----

void MockCoreClient::openSession() {
  // Opening an already open session starts again from the full kSessionSeconds.
  signedIn_ = true;
  sessionRemaining_ = kSessionSeconds;
}

// The last selection id is left in place; the methods that clear the session on request reset it
// themselves.
void MockCoreClient::closeSession() {
  signedIn_ = false;
  sessionRemaining_.reset();
}

void MockCoreClient::configureTenants(std::vector<TenantInfoDTO> tenants,
                                      std::optional<std::string> currentAccountId, bool signedIn) {
  tenants_ = std::move(tenants);
  currentAccountId_ = std::move(currentAccountId);
  signedIn_ = signedIn;
  sessionRemaining_ = signedIn ? std::optional<std::uint32_t>(kSessionSeconds) : std::nullopt;
  // Ids from listings made before this call stop matching, so a reactivation or enrolment that
  // repeats one ends as a stale selection.
  lastSelectionId_.reset();
}

// Changes the first tenant with this id; an unknown id is ignored.
void MockCoreClient::overrideTenantEnrolled(const std::string& accountId, bool enrolled) {
  for (auto& t : tenants_) {
    if (t.accountId == accountId) {
      t.enrolled = enrolled;
      return;
    }
  }
}

void MockCoreClient::setSsoSessionRemainingSeconds(std::optional<std::uint32_t> seconds) {
  sessionRemaining_ = seconds;
  // Both an empty value and 0 mean signed out. With 0 the number is stored, but
  // ssoSessionRemainingSeconds still answers empty because it tests signedIn_ first.
  signedIn_ = seconds && *seconds != 0;
}

// ---- state, peers, networks ----

Async<TunnelState> MockCoreClient::status() { co_return state_; }

Async<std::vector<Peer>> MockCoreClient::peers() { co_return peers_; }

Async<PeerSnapshot> MockCoreClient::peerSnapshot() {
  ++peerSnapshotCalls_;
  // Counts down the forced empty answers: with 2, the next two calls return an empty snapshot and
  // the third returns the peers. The call counter includes the empty ones.
  if (peerSnapshotForceEmptyCalls_ >= 1) {
    --peerSnapshotForceEmptyCalls_;
    co_return PeerSnapshot{};
  }
  // The current device is reported as connected regardless of state_.
  co_return PeerSnapshot{peers_, CurrentDevicePeer{"100.92.0.11", std::string(kDeviceHost), Peer::Status::connected}};
}

Async<std::vector<NetworkResource>> MockCoreClient::networks() { co_return networks_; }

Async<void> MockCoreClient::setLogLevel(std::string level) {
  logLevel_ = std::move(level);
  co_return Result<void>{};
}

Async<MemoryStatsDTO> MockCoreClient::memoryStats() { co_return memoryStats_; }

Async<CoreDiagnostics> MockCoreClient::diagnostics() { co_return diagnostics_; }

Async<void> MockCoreClient::keepAlive() {
  ++keepAliveCalls_;
  co_return Result<void>{};
}

// ---- preferences ----

PreferencesSnapshotDTO MockCoreClient::preferences() const {
  // The pre-shared key itself is not returned, only whether one is set.
  return PreferencesSnapshotDTO{committedPrefs_, appliedPrefs_, !preSharedKey_.empty(), managementUrl_,
                                adminUrl_};
}

Async<PreferencesSnapshotDTO> MockCoreClient::getPreferences() { co_return preferences(); }

Async<PreferencesSnapshotDTO> MockCoreClient::commitPreferences(AdvancedPrefsDTO prefs) {
  // Only the committed values change. The applied ones stay as they were, so the returned snapshot
  // can show the two differing.
  committedPrefs_ = prefs;
  co_return preferences();
}

Async<PreferencesSnapshotDTO> MockCoreClient::setPreSharedKey(secret::String key) {
  // An empty key has the same effect as clearPreSharedKey, since the snapshot only tests for
  // emptiness.
  preSharedKey_ = std::move(key);
  co_return preferences();
}

Async<PreferencesSnapshotDTO> MockCoreClient::clearPreSharedKey() {
  preSharedKey_.clear();
  co_return preferences();
}

// ---- route selection ----

NetworkResource MockCoreClient::selectedForm(const NetworkResource& n) const {
  // A route that already has a peer keeps it and becomes active. Without a peer, office becomes
  // active through kDeviceHost, while staging stays without a peer and reports noPath.
  NetworkResource out{n.name, n.network, n.peer, NetworkResource::Status::active, false, {}};
  if (!n.peer) {
    if (n.name == "staging") {
      out.status = NetworkResource::Status::noPath;
    } else {
      out.peer = kDeviceHost;
    }
  }
  return out;
}

// The peer is dropped as well, so selecting the route again goes through the no-peer case of
// selectedForm and does not bring back an earlier peer.
NetworkResource MockCoreClient::deselectedForm(const NetworkResource& n) {
  return NetworkResource{n.name, n.network, std::nullopt, NetworkResource::Status::inactive, false, {}};
}

// Only checks the ids and changes no route. Callers run it first, so a refused request leaves the
// selection as it was.
Result<SelectionReceiptDTO> MockCoreClient::receiptFor(const std::vector<std::string>& ids) const {
  if (ids.empty()) {
    return fail(providerError("Configuration",
                              "route selection requires at least one id; use select_all/deselect_all "
                              "for a total change"));
  }
  std::uint32_t unrecognized = 0;
  for (const auto& id : ids) {
    bool known = false;
    for (const auto& n : networks_) known = known || n.name == id;
    if (!known) ++unrecognized;
  }
  // Fails only when no id is known. {"lab", "x"} succeeds with one unrecognized id, while {"x"}
  // fails. Repeats are counted separately, so {"x", "x"} is reported as 2 unknown ids.
  if (unrecognized == ids.size()) {
    return fail(providerError("Session", "lifecycle stage selection failed: route selection referenced " +
                                             std::to_string(ids.size()) +
                                             " unknown route id(s) and no known route id"));
  }
  return SelectionReceiptDTO{selectionPersistenceFixture, unrecognized};
}

Async<SelectionReceiptDTO> MockCoreClient::selectNetworks(std::vector<std::string> ids, bool append) {
  auto receipt = receiptFor(ids);
  if (!receipt) co_return receipt;
  // The ids describe the whole selection unless append is set. From the initial routes, {"office"}
  // without append deselects lab; with append, lab keeps its state.
  for (auto& n : networks_) {
    bool requested = std::find(ids.begin(), ids.end(), n.name) != ids.end();
    if (requested) {
      n = selectedForm(n);
    } else if (!append) {
      n = deselectedForm(n);
    }
  }
  co_return receipt;
}

Async<SelectionReceiptDTO> MockCoreClient::deselectNetworks(std::vector<std::string> ids) {
  auto receipt = receiptFor(ids);
  if (!receipt) co_return receipt;
  for (auto& n : networks_) {
    // Routes that are not named keep their state, and unknown ids among known ones only show up in
    // the receipt's count.
    if (std::find(ids.begin(), ids.end(), n.name) != ids.end()) n = deselectedForm(n);
  }
  co_return receipt;
}

Async<SelectionReceiptDTO> MockCoreClient::selectAllNetworks() {
  // Runs without receiptFor, which would refuse an empty id list. Staging still ends as noPath
  // here, as in a selection by name.
  for (auto& n : networks_) n = selectedForm(n);
  co_return SelectionReceiptDTO{selectionPersistenceFixture, 0};
}

Async<SelectionReceiptDTO> MockCoreClient::deselectAllNetworks() {
  for (auto& n : networks_) n = deselectedForm(n);
  co_return SelectionReceiptDTO{selectionPersistenceFixture, 0};
}

// ---- selection migration ----

Async<SelectionMigrationInspectionDTO> MockCoreClient::inspectSelectionMigration() {
  operationLog_.push_back("inspectSelectionMigration");
  co_return inspection_;
}

Async<void> MockCoreClient::resolveSelectionMigration(std::string inspectionId,
                                                      SelectionMigrationChoiceDTO choice) {
  // Logged before any check, so refused attempts appear in the operation log too.
  operationLog_.push_back("resolveSelectionMigration");
  // The exchange empties the preset error, so it fails one call and the next one proceeds
  // normally.
  if (auto e = std::exchange(nextResolveSelectionMigrationError_, std::nullopt)) co_return fail(*e);
  if (inspectionId == inspection_.inspectionId) {
    const auto& permitted = inspection_.permittedChoices;
    // A choice that is not permitted returns before anything is changed, so the same inspection
    // can be resolved again with another choice.
    if (std::find(permitted.begin(), permitted.end(), choice.kind()) == permitted.end()) {
      co_return fail(providerError("Configuration", "migration choice is not permitted for this inspection"));
    }
    // Remembered because the inspection gets a new id below; a repeated call with the old id is
    // recognised by this field.
    lastResolvedInspectionId_ = inspectionId;
    SelectionMigrationInspectionDTO next;
    next.inspectionId = freshUuidText();
    next.managementAuthority = inspection_.managementAuthority;
    next.accountId = inspection_.accountId;
    next.canonicalSummary = inspection_.canonicalSummary;
    next.status = SelectionMigrationStatusDTO::ready;
    // Only the reset to deselect-all makes the canonical record valid; the other choices carry its
    // earlier state over.
    next.canonical = choice.kind() == SelectionMigrationChoiceKindDTO::resetToDeselectAll
                         ? SelectionRecordStateDTO::valid
                         : inspection_.canonical;
    inspection_ = std::move(next);
    co_return Result<void>{};
  }
  // Makes a repeated resolve succeed without a second change, whatever choice it carries. Only the
  // most recently resolved id qualifies; any other id is answered as a stale inspection.
  if (lastResolvedInspectionId_ == inspectionId && inspection_.status == SelectionMigrationStatusDTO::ready) {
    co_return Result<void>{};
  }
  co_return fail(CoreClientError::storageMigration(StorageMigrationReasonDTO::staleInspection));
}

// ---- sign-in ----

const SsoAuthCompletionDTO& MockCoreClient::completionFor(SsoStartIntent intent) const {
  // Every intent other than interactiveTenantSession gets the registration completion.
  return intent == SsoStartIntent::interactiveTenantSession ? interactiveTenantSessionCompletion
                                                            : profileRegistrationCompletion;
}

Async<bool> MockCoreClient::probeSso() {
  // This error is not used up: each probe fails until it is cleared.
  if (probeSsoError) co_return fail(*probeSsoError);
  co_return ssoSupported;
}

Async<BeginSsoAuthResult> MockCoreClient::beginSsoAuth(std::string attemptId, SsoStartIntent intent) {
  // One attempt can be live at a time. A refused start is not added to beginSsoIntents_ and leaves
  // the live attempt unchanged.
  if (liveSsoAttemptId_) co_return fail(CoreClientError(C::busy));
  beginSsoIntents_.push_back(intent);
  liveSsoAttemptId_ = attemptId;
  liveSsoIntent_ = intent;
  // With a URL set, the attempt stays live until it is awaited, cancelled or reset. Without one it
  // completes within this call, and the live fields are cleared below so that the next start is
  // not refused as busy.
  if (pendingAuthorizationUrl) {
    ssoAwaitingResult_ = true;
    co_return BeginSsoAuthResult::authorizationUrl(*pendingAuthorizationUrl);
  }
  auto completion = completionFor(intent);
  // An ordinaryLogin completion leaves the client without a session; the other kinds start a full
  // one.
  if (completion.kind == SsoAuthCompletionKind::ordinaryLogin) {
    closeSession();
  } else {
    openSession();
  }
  liveSsoAttemptId_.reset();
  liveSsoIntent_.reset();
  co_return BeginSsoAuthResult::completed(completion);
}

Async<SsoAuthCompletionDTO> MockCoreClient::awaitSsoResult(std::string attemptId) {
  // An id that was cancelled, reset, already completed or never started gets the cancelled code,
  // so a result can be collected only once.
  if (liveSsoAttemptId_ != attemptId || !ssoAwaitingResult_) {
    co_return fail(providerError(std::string(AuthIPC::authCancelledCode), "Sign-in was cancelled."));
  }
  // Read before the intent is reset. The dereference relies on the check above: ssoAwaitingResult_
  // is set only after beginSsoAuth has stored an intent.
  auto completion = completionFor(*liveSsoIntent_);
  ssoAwaitingResult_ = false;
  liveSsoAttemptId_.reset();
  liveSsoIntent_.reset();
  if (completion.kind == SsoAuthCompletionKind::ordinaryLogin) {
    closeSession();
  } else {
    openSession();
  }
  co_return completion;
}

Async<void> MockCoreClient::cancelSso(std::string attemptId) {
  // Cancelling some other id leaves the live attempt running but still reports success.
  if (liveSsoAttemptId_ == attemptId) {
    ssoAwaitingResult_ = false;
    liveSsoAttemptId_.reset();
    liveSsoIntent_.reset();
  }
  co_return Result<void>{};
}

Async<void> MockCoreClient::resetSso() {
  // Drops the live attempt whichever id it has, unlike cancelSso.
  ssoAwaitingResult_ = false;
  liveSsoAttemptId_.reset();
  liveSsoIntent_.reset();
  co_return Result<void>{};
}

Async<SsoIdentityDTO> MockCoreClient::authenticateSso() {
  ++authenticateSsoCalls_;
  // Opens the session directly, without using or disturbing the fields of a live attempt.
  openSession();
  co_return SsoIdentityDTO{authenticateSsoEmail};
}

Async<void> MockCoreClient::clearSsoSession() {
  // A preset error returns before the sign-out, so the session and the selection id survive.
  if (clearSsoSessionError) co_return fail(*clearSsoSessionError);
  closeSession();
  lastSelectionId_.reset();
  co_return Result<void>{};
}

Async<SsoClearAck> MockCoreClient::clearSsoSessionAcknowledged() {
  if (clearSsoSessionError) co_return fail(*clearSsoSessionError);
  // Only these two acknowledgements sign out. Any other value is returned with the session and the
  // selection id intact.
  if (clearSsoSessionAck_ == SsoClearAck::cleared || clearSsoSessionAck_ == SsoClearAck::noOwner) {
    closeSession();
    lastSelectionId_.reset();
  }
  co_return clearSsoSessionAck_;
}

Async<SsoClearAck> MockCoreClient::clearSsoSessionIfCurrent(std::string selectionId) {
  // Signs out only on behalf of the latest listing; an older id is answered as superseded and the
  // session stays. Once a sign-out has reset the id, repeating the call is superseded too.
  if (lastSelectionId_ && *lastSelectionId_ == selectionId) {
    auto acknowledged = clearSsoSessionAcknowledged();
    auto r = co_await std::move(acknowledged);
    co_return r;
  }
  co_return SsoClearAck::superseded;
}

Async<std::optional<std::uint32_t>> MockCoreClient::ssoSessionRemainingSeconds() {
  // Signed out always reads as empty, even if a number is still stored.
  if (!signedIn_) co_return std::optional<std::uint32_t>{};
  co_return sessionRemaining_;
}

// ---- organisations ----

Async<TenantChoicesDTO> MockCoreClient::listMyTenants() {
  // Counted before the session check, so refused listings are included.
  ++listMyTenantsCalls_;
  if (!signedIn_) co_return fail(CoreClientError(C::sessionExpired));
  std::vector<TenantInfoDTO> kept;
  for (const auto& t : tenants_) {
    if (!omitAccountIdsFromNextListing.contains(t.accountId)) kept.push_back(t);
  }
  // Cleared before the empty check, so the omissions are used up even when they leave nothing and
  // the listing fails.
  omitAccountIdsFromNextListing.clear();
  if (kept.empty()) co_return fail(CoreClientError(C::noTenantMemberships));
  for (auto& t : kept) {
    // Alters only the copies being returned. The stored tenant keeps its enrolled flag, and
    // transitions go by that one.
    if (reportUnenrolledInListing.contains(t.accountId)) t.enrolled = false;
  }
  auto selectionId = freshUuidText();
  // Each successful listing replaces the id that transitions must repeat, so an earlier listing
  // becomes stale. The second field still holds the id after a sign-out resets the first.
  lastSelectionId_ = selectionId;
  lastEmittedSelectionId_ = selectionId;
  std::optional<TenantInfoDTO> current;
  if (currentAccountId_) {
    // Searched in the stored tenants, not in the filtered list, so a current tenant omitted from
    // the listing is still reported, with its stored enrolled flag.
    for (const auto& t : tenants_) {
      if (t.accountId == *currentAccountId_) {
        current = t;
        break;
      }
    }
  }
  co_return TenantChoicesDTO{selectionId, std::move(kept), std::move(current)};
}

Async<std::optional<TenantInfoDTO>> MockCoreClient::currentTenant() {
  ++currentTenantCalls_;
  if (currentTenantDelayNanoseconds_ > 0) {
    try {
      auto delay = async::sleep_for(*clock_, std::chrono::duration_cast<async::Duration>(
                                                 std::chrono::nanoseconds(currentTenantDelayNanoseconds_)));
      co_await std::move(delay);
    } catch (const boost::system::system_error&) {
      // A delay cut short by cancellation is ignored; the answer still comes.
    }
  }
  // Tested after the delay, so a slow failure can be set up. The error stays in force for later
  // calls.
  if (currentTenantError_) co_return fail(*currentTenantError_);
  if (currentAccountId_) {
    for (const auto& t : tenants_) {
      if (t.accountId == *currentAccountId_) co_return std::optional<TenantInfoDTO>(t);
    }
  }
  // No current account, or one that is not in the tenant list, is an empty answer and not an
  // error.
  co_return std::optional<TenantInfoDTO>{};
}

Async<void> MockCoreClient::forgetTenant(std::string accountId) {
  ++forgetTenantCalls_;
  for (auto& t : tenants_) {
    if (t.accountId == accountId) {
      // The tenant stays in the list as not enrolled, so forgetting it again also succeeds; only
      // an unknown id fails. Forgetting the current tenant also leaves no current account and
      // disconnects the tunnel.
      t.enrolled = false;
      if (currentAccountId_ == accountId) {
        currentAccountId_.reset();
        state_ = TunnelState::disconnected();
      }
      co_return Result<void>{};
    }
  }
  co_return fail(CoreClientError(C::notEnrolled));
}

// ---- second factor ----

Async<SecondFactorStepUpDTO> MockCoreClient::secondFactorStepUp() { co_return secondFactorStepUpFixture; }

Async<void> MockCoreClient::stepOperation(const char* name, std::string stepUpId) {
  // A step needs a pending step-up with the same id. Refused steps are not logged, so the
  // operation log shows only the accepted ones.
  if (!secondFactorStepUpFixture.pending || secondFactorStepUpFixture.stepUpId != stepUpId) {
    co_return fail(CoreClientError(C::secondFactorNotPending));
  }
  operationLog_.push_back(name);
  co_return Result<void>{};
}

// Every wrapper must name its first parameter stepUpId, because the body uses it; the other
// arguments are unnamed and ignored. #NAME makes the method's own name the log entry, as a literal
// that stays valid while the step is awaited.
#define ORVANE_STEP(NAME, ...)                                   \
  Async<void> MockCoreClient::NAME(__VA_ARGS__) {                \
    auto step = stepOperation(#NAME, std::move(stepUpId));       \
    auto r = co_await std::move(step);                           \
    co_return r;                                                 \
  }

ORVANE_STEP(proveSecondFactor, std::string stepUpId, std::string, SecondFactorMethodDTO, SecondFactorCodeDTO)
ORVANE_STEP(sendSecondFactorCode, std::string stepUpId, std::string)
ORVANE_STEP(proveSecurityKey, std::string stepUpId, std::string, SecondFactorCredentialDTO)
ORVANE_STEP(listSecondFactors, std::string stepUpId, std::string)
ORVANE_STEP(startSecondFactorEnrolment, std::string stepUpId, std::string, SecondFactorMethodDTO)
ORVANE_STEP(confirmTotpEnrolment, std::string stepUpId, std::string, SecondFactorCodeDTO)
ORVANE_STEP(confirmSecurityKeyEnrolment, std::string stepUpId, std::string, std::string,
            SecondFactorCredentialDTO, std::string, std::vector<std::string>)
ORVANE_STEP(sendVerificationEmail, std::string stepUpId, std::string)
ORVANE_STEP(challengeSecurityKey, std::string stepUpId, std::string)
#undef ORVANE_STEP

Async<void> MockCoreClient::cancelSecondFactor(std::string stepUpId) {
  operationLog_.push_back("cancelSecondFactor");
  // The pending flag is not consulted, and an id that does not match still gets success, with the
  // cancel logged.
  if (secondFactorStepUpFixture.stepUpId == stepUpId) {
    secondFactorStepUpFixture = SecondFactorStepUpDTO::nothingHeld();
  }
  co_return Result<void>{};
}

Async<SecondFactorReleaseDTO> MockCoreClient::releaseSecondFactor(std::string stepUpId) {
  operationLog_.push_back("releaseSecondFactor");
  // Unlike a cancel, the reply tells whether anything was released: a wrong id or nothing pending
  // gives notPending and leaves the step-up as it is.
  if (secondFactorStepUpFixture.pending && secondFactorStepUpFixture.stepUpId == stepUpId) {
    secondFactorStepUpFixture = SecondFactorStepUpDTO::nothingHeld();
    co_return SecondFactorReleaseDTO{SecondFactorReleaseOutcomeDTO::released, std::nullopt, false};
  }
  co_return SecondFactorReleaseDTO{SecondFactorReleaseOutcomeDTO::notPending, std::nullopt, false};
}

// ---- tenant transitions ----

TenantTransitionFailure MockCoreClient::transitionFailure(const AppError& error) {
  using F = TenantTransitionFailure;
  // Errors of another kind, such as the TaskCancelled from a cut-short enrolment delay, become an
  // engine failure.
  const auto* e = std::get_if<CoreClientError>(&error);
  if (e == nullptr) return F::engineFailure;
  switch (e->errorCase()) {
    case C::accessDenied: {
      // Without a block reason this is a plain denial. Any reason other than suspended is reported
      // as having no active plan.
      auto reason = e->tenantBlockReason();
      if (!reason) return F::accessDenied;
      return *reason == TenantBlockReason::suspended ? F::tenantSuspended : F::tenantNoActivePlan;
    }
    case C::storageMigration:
      return F::storageMigrationRequired;
    case C::tenantMfa:
      return e->tenantMfaAction() == TenantMfaAction::signInAgain ? F::tenantMfaRequired
                                                                   : F::tenantMfaSetupRequired;
    case C::provider:
      // One provider code has its own meaning. All others, such as the "UnknownTenant" of an
      // enrolment for an account not in the list, become engine failures.
      return *e->providerCode() == "TenantTransitionUnready" ? F::readinessFailed : F::engineFailure;
    case C::sessionExpired:
      return F::sessionExpired;
    case C::staleTenantSelection:
      return F::staleSelection;
    case C::busy:
      return F::busy;
    case C::notEnrolled:
      return F::notEnrolled;
    case C::registrationRequired:
      return F::registrationRequired;
    case C::ssoRejected:
      return F::accessDenied;
    case C::principalMismatch:
      return F::principalMismatch;
    case C::principalUnavailable:
      return F::principalUnavailable;
    default:
      return F::engineFailure;
  }
}

namespace {

// The number in the progress pair is 0 here, 1 when the operation ends stale or failed and 5 when
// it commits, so it rises as the running snapshot is replaced.
TenantTransitionStatusSnapshot runningSnapshot(const Uuid& id) {
  return TenantTransitionStatusSnapshot(id, TenantTransitionPhase::running, {0, TenantTransitionCheckpoint::accepted},
                                        std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
}

TenantTransitionStabilization retained(const std::optional<std::string>& source) {
  return source ? TenantTransitionStabilization::sourceRetained : TenantTransitionStabilization::noSourceRetained;
}

// Ends the operation by asking for reconfirmation, with no failure given, because the account the
// request started from is no longer the current one.
TenantTransitionStatusSnapshot staleSourceSnapshot(const Uuid& id) {
  TenantTransitionTerminalEnvelope envelope{id, TenantTransitionTerminalOutcome::reconfirmationRequired,
                                            TenantTransitionCheckpoint::accepted, std::nullopt, std::nullopt,
                                            "", std::nullopt, std::nullopt};
  return TenantTransitionStatusSnapshot(id, TenantTransitionPhase::terminal, {1, TenantTransitionCheckpoint::accepted},
                                        std::nullopt, envelope, false, std::nullopt,
                                        TenantTransitionTerminalPersistence::durable);
}

// Keeps the running snapshot's progress, disposition and original failure, so the cancelled result
// still shows how far the operation had come.
TenantTransitionStatusSnapshot cancelledSnapshot(const TenantTransitionStatusSnapshot& running,
                                                 const TenantTransitionRequest& request) {
  TenantTransitionTerminalEnvelope envelope{running.operationId(), TenantTransitionTerminalOutcome::cancelled,
                                            running.progress().checkpoint, running.targetDisposition(),
                                            std::nullopt, request.targetAccountId, request.sourceAccountId,
                                            retained(request.sourceAccountId)};
  return TenantTransitionStatusSnapshot(running.operationId(), TenantTransitionPhase::terminal, running.progress(),
                                        running.targetDisposition(), envelope, true, running.originalFailure(),
                                        TenantTransitionTerminalPersistence::durable);
}

TenantTransitionStatusSnapshot withCancelRequested(const TenantTransitionStatusSnapshot& s) {
  return TenantTransitionStatusSnapshot(s.operationId(), s.phase(), s.progress(), s.targetDisposition(),
                                        s.terminal(), true, s.originalFailure(), s.terminalPersistence());
}

}  // namespace

TenantTransitionStatusSnapshot MockCoreClient::failedSnapshot(const TenantTransitionRequest& r,
                                                              const AppError& error) const {
  auto failure = transitionFailure(error);
  // An expired session asks for reconfirmation only for these two provenances; for the others the
  // outcome is failed. The envelope carries sessionExpired in both cases.
  bool reconfirm = failure == TenantTransitionFailure::sessionExpired &&
                   (r.provenance == TenantTransitionProvenance::silentJoin ||
                    r.provenance == TenantTransitionProvenance::acceptedCaseC);
  TenantTransitionTerminalEnvelope envelope{
      r.operationId,
      reconfirm ? TenantTransitionTerminalOutcome::reconfirmationRequired : TenantTransitionTerminalOutcome::failed,
      TenantTransitionCheckpoint::accepted, std::nullopt, failure, r.targetAccountId, r.sourceAccountId,
      retained(r.sourceAccountId)};
  return TenantTransitionStatusSnapshot(r.operationId, TenantTransitionPhase::terminal,
                                        {1, TenantTransitionCheckpoint::accepted}, std::nullopt, envelope, false,
                                        std::nullopt, TenantTransitionTerminalPersistence::durable);
}

TenantTransitionStatusSnapshot MockCoreClient::committedSnapshot(const TenantTransitionRequest& r,
                                                                 TargetEnrolmentDisposition d) const {
  // The target fills both account positions, including the one that holds the source in failed and
  // cancelled snapshots, since after a commit it is the account in use.
  TenantTransitionTerminalEnvelope envelope{r.operationId, TenantTransitionTerminalOutcome::committed,
                                            TenantTransitionCheckpoint::pointerCommitted, d, std::nullopt,
                                            r.targetAccountId, r.targetAccountId,
                                            TenantTransitionStabilization::committedTarget};
  return TenantTransitionStatusSnapshot(r.operationId, TenantTransitionPhase::terminal,
                                        {5, TenantTransitionCheckpoint::pointerCommitted}, d, envelope, false,
                                        std::nullopt, TenantTransitionTerminalPersistence::durable);
}

Async<TenantTransitionStartReply> MockCoreClient::startTenantTransition(TenantTransitionStartMessage message) {
  const auto request = message.request;
  const auto id = request.operationId.text();
  // Recorded before any check, so it also shows requests that were refused or repeated.
  lastStartedRequest_ = request;
  // Fails the call itself before the operation is stored, so the same operation id can be started
  // afresh afterwards.
  if (auto e = std::exchange(nextStartTenantTransitionError_, std::nullopt)) co_return fail(*e);
  // Starting a known id again runs nothing and returns its present snapshot, running or terminal.
  // The selection id is not part of the comparison, so a repeat may carry a different one.
  if (auto known = transitionRequests_.find(id); known != transitionRequests_.end()) {
    const auto& stored = known->second;
    bool same = sameOptional(stored.sourceAccountId, request.sourceAccountId) &&
                stored.targetAccountId == request.targetAccountId && stored.mechanism == request.mechanism &&
                stored.provenance == request.provenance && stored.handoffId == request.handoffId;
    if (!same) {
      co_return fail(providerError("TenantTransitionBindingMismatch",
                                   "Operation binding does not match the accepted request."));
    }
    co_return TenantTransitionStartReply{transitionStatuses_.at(id)};
  }
  // Both maps are filled together, as cancel and resume look up the request for every stored
  // snapshot. This happens before the delay below, so the operation can already be found while it
  // waits.
  transitionRequests_.insert_or_assign(id, request);
  transitionStatuses_.insert_or_assign(id, runningSnapshot(request.operationId));
  operationLog_.push_back("startTenantTransition");
  // For example, a request with source acct-alpha while acct-beta is current ends here for
  // reconfirmation, before any mechanism runs. An initial sign-in is exempt from the check.
  if (request.provenance != TenantTransitionProvenance::initialSignIn &&
      !sameOptional(request.sourceAccountId, currentAccountId_)) {
    auto stale = staleSourceSnapshot(request.operationId);
    transitionStatuses_.insert_or_assign(id, stale);
    co_return TenantTransitionStartReply{stale};
  }
  // From here on an error is not a failed call: it becomes a terminal snapshot that is stored, so
  // later status calls give the same result.
  auto failWith = [&](AppError error) {
    auto snapshot = failedSnapshot(request, error);
    transitionStatuses_.insert_or_assign(id, snapshot);
    return TenantTransitionStartReply{snapshot};
  };
  auto findTenant = [&]() -> TenantInfoDTO* {
    for (auto& t : tenants_) {
      if (t.accountId == request.targetAccountId) return &t;
    }
    return nullptr;
  };
  TargetEnrolmentDisposition disposition = TargetEnrolmentDisposition::reusedEnrolled;
  switch (request.mechanism) {
    case TenantTransitionMechanism::reuseEnrolled: {
      ++switchTenantCalls_;
      bool found = false;
      // Reuse needs only an enrolled target; neither the session nor the selection id is checked.
      for (const auto& t : tenants_) found = found || (t.accountId == request.targetAccountId && t.enrolled);
      if (!found) co_return failWith(CoreClientError(C::notEnrolled));
      break;
    }
    case TenantTransitionMechanism::reactivateEnrolled: {
      ++reactivateTenantCalls_;
      lastReactivationSelectionId_ = request.selectionId;
      lastReactivationAccountId_ = request.targetAccountId;
      // The session is tested before the selection id, so a signed-out client gets sessionExpired
      // even when its id is stale as well.
      if (!signedIn_) co_return failWith(CoreClientError(C::sessionExpired));
      if (!sameOptional(request.selectionId, lastSelectionId_)) {
        co_return failWith(CoreClientError(C::staleTenantSelection));
      }
      auto* tenant = findTenant();
      if (tenant == nullptr) co_return failWith(CoreClientError(C::notEnrolled));
      // A tenant that is not enrolled can be reactivated only if it is the current account. With
      // the initial data, acct-gamma is refused as not enrolled.
      if (!tenant->enrolled && currentAccountId_ != request.targetAccountId) {
        co_return failWith(CoreClientError(C::notEnrolled));
      }
      tenant->enrolled = true;
      break;
    }
    case TenantTransitionMechanism::stageEnrolment: {
      ++selectTenantCalls_;
      if (selectTenantDelayNanoseconds > 0) {
        try {
          auto delay = async::sleep_for(*clock_, std::chrono::duration_cast<async::Duration>(
                                                     std::chrono::nanoseconds(selectTenantDelayNanoseconds)));
          co_await std::move(delay);
        } catch (const boost::system::system_error&) {
          // Unlike in currentTenant, a cancelled wait ends the operation, stored as failed with
          // engineFailure.
          co_return failWith(TaskCancelled{});
        }
      }
      // Applies to one enrolment. The session is really closed, so later calls that need it fail
      // until the next sign-in.
      if (std::exchange(expireSessionOnNextSelection_, false)) {
        closeSession();
        co_return failWith(CoreClientError(C::sessionExpired));
      }
      // Checked after the delay, so a sign-out or a newer listing made during the wait is noticed.
      if (!signedIn_) co_return failWith(CoreClientError(C::sessionExpired));
      if (!sameOptional(request.selectionId, lastSelectionId_)) {
        co_return failWith(CoreClientError(C::staleTenantSelection));
      }
      // Looked up only after the delay, because the pointer leads into tenants_ and would dangle
      // if the list were replaced during the wait.
      auto* tenant = findTenant();
      if (tenant == nullptr) co_return failWith(providerError("UnknownTenant", "Unknown organization."));
      // Only an enrolment made here is reported as staged; a tenant already enrolled keeps the
      // reused disposition.
      if (!tenant->enrolled) {
        tenant->enrolled = true;
        disposition = TargetEnrolmentDisposition::stagedEnrolment;
      }
      break;
    }
  }
  // Parking comes after the mechanism's checks, so an invalid request still fails at once. The
  // stored snapshot stays running and the current account is unchanged.
  if (parkSwitchTenant) co_return TenantTransitionStartReply{transitionStatuses_.at(id)};
  // Each transition that gets this far takes one error, in the order queued. The single preset
  // error below is considered only when the queue is empty.
  if (!queuedTransitionErrors_.empty()) {
    auto error = queuedTransitionErrors_.front();
    queuedTransitionErrors_.erase(queuedTransitionErrors_.begin());
    co_return failWith(error);
  }
  if (auto e = std::exchange(nextSwitchTenantError, std::nullopt)) co_return failWith(*e);
  // A transition to the account already in use leaves the tunnel state, and with it the connection
  // date, unchanged.
  if (currentAccountId_ != request.targetAccountId) {
    state_ = TunnelState::connected(Date::from(clock_->wall_now()));
  }
  currentAccountId_ = request.targetAccountId;
  auto committed = committedSnapshot(request, disposition);
  transitionStatuses_.insert_or_assign(id, committed);
  co_return TenantTransitionStartReply{committed};
}

Async<TenantTransitionStatusReply> MockCoreClient::tenantTransitionStatus(TenantTransitionStatusMessage message) {
  auto it = transitionStatuses_.find(message.operationId.text());
  // An unknown operation gives an empty reply, not an error.
  if (it == transitionStatuses_.end()) co_return TenantTransitionStatusReply{};
  co_return TenantTransitionStatusReply{it->second};
}

Async<TenantTransitionReconcileReply> MockCoreClient::reconcileTenantTransition(
    TenantTransitionReconcileMessage message) {
  auto it = transitionStatuses_.find(message.operationId.text());
  if (it == transitionStatuses_.end()) co_return TenantTransitionReconcileReply{};
  // Gives the same stored snapshot as a status call and does not move the operation forward.
  co_return TenantTransitionReconcileReply{it->second};
}

Async<TenantTransitionCancelReply> MockCoreClient::cancelTenantTransition(TenantTransitionCancelMessage message) {
  using Receipt = TenantTransitionCancelReceipt;
  auto id = message.operationId.text();
  auto it = transitionStatuses_.find(id);
  auto reply = [](Receipt receipt, std::optional<TenantTransitionStatusSnapshot> status) {
    // Fits the status to the receipt: notFound carries none, and accepted marks the snapshot as
    // having a cancel requested.
    if (receipt == Receipt::notFound) status.reset();
    if (receipt == Receipt::accepted && status) status = withCancelRequested(*status);
    auto made = TenantTransitionCancelReply::make(receipt, status);
    // A pairing that make refuses is turned into notFound; the second dereference relies on make
    // accepting notFound without a status.
    return made ? *made : *TenantTransitionCancelReply::make(Receipt::notFound, std::nullopt);
  };
  if (it == transitionStatuses_.end()) co_return reply(Receipt::notFound, std::nullopt);
  // An override replaces the real cancellation. With accepted, a running operation only gains the
  // cancel-requested mark and stays open.
  if (cancelTenantTransitionReceiptOverride) {
    auto r = reply(*cancelTenantTransitionReceiptOverride, it->second);
    // Stored so that later status calls agree with what this reply said.
    if (r.status()) it->second = *r.status();
    co_return r;
  }
  // An operation that has already ended keeps its outcome, so cancelling after a commit undoes
  // nothing. The receipt is settled in both cases.
  if (!it->second.terminal()) {
    it->second = cancelledSnapshot(it->second, transitionRequests_.at(id));
  }
  co_return reply(Receipt::settled, it->second);
}

bool MockCoreClient::isSwitchTenantParked() const {
  if (!parkSwitchTenant) return false;
  // Any open operation counts while parking is on, including one still waiting in the enrolment
  // delay.
  for (const auto& [id, s] : transitionStatuses_) {
    if (!s.terminal()) return true;
  }
  return false;
}

void MockCoreClient::resumeSwitchTenant() {
  for (auto& [id, snapshot] : transitionStatuses_) {
    // Finished operations are skipped, so calling this again changes nothing. Parking itself stays
    // on, and a transition started later is held again.
    if (snapshot.terminal()) continue;
    const auto& request = transitionRequests_.at(id);
    // If several operations are open, each sets the current account in turn and the last one
    // visited remains.
    currentAccountId_ = request.targetAccountId;
    snapshot = committedSnapshot(request, request.mechanism == TenantTransitionMechanism::stageEnrolment
                                              ? TargetEnrolmentDisposition::stagedEnrolment
                                              : TargetEnrolmentDisposition::reusedEnrolled);
  }
}

}  // namespace orvane::app

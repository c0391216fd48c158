/*
 * Builds one list of requests and one of replies, using small helpers for nested values that are
 * awkward to write inline. Both lists are made anew on each call, so a caller may change its own
 * copy. They are written out by hand: a new message or reply kind appears in them only once a line
 * is added here. Values that come from a parse or make call are dereferenced at once, so the
 * literals must stay ones those calls accept.
 */
#include "tests/contract/fixtures.h"

namespace orvane::contract::testing {
namespace {

// Requests and status snapshots share this id, so the two lists describe the same operation. It
// must stay a well-formed UUID, since each use dereferences the parse result.
constexpr const char* kOp = "00000000-0000-4000-8000-000000000001";

// A one-time code is given as digits, so it cannot carry the marker word; a search for MARKER does
// not find a leaked code.
SecondFactorCodeDTO code(const char* digits) {
  return *SecondFactorCodeDTO::make(digits);
}
// One caller passes a JSON object and another the bare word MARKER, so make has to accept both.
SecondFactorCredentialDTO credential(const char* json) {
  return *SecondFactorCredentialDTO::make(json);
}

}  // namespace

std::vector<ProviderMessage> everyMessageCase() {
  Uuid op = *Uuid::parse(kOp);
  // This request goes into the list twice, once on its own to start a transition and once beside
  // the operation id to reconcile it. The last value is left absent.
  TenantTransitionRequest request{op,
                                  "MARKER",
                                  "MARKER",
                                  "MARKER",
                                  TenantTransitionMechanism::reuseEnrolled,
                                  TenantTransitionProvenance::inAppSwitch,
                                  std::nullopt};
  using M = ProviderMessage;
  // The braces form an initializer list, whose elements are copied into the vector, so
  // ProviderMessage must stay copyable. The nine preference flags alternate, so each differs from
  // its neighbours. Where several arguments are the same word, swapping them would go unnoticed.
  return {
      M::getStatus(),
      M::getPeers(),
      M::getPeerSessionSnapshot(),
      M::getNetworks(),
      M::setLogLevel("MARKER"),
      M::getMemoryStats(),
      M::diagnostics(),
      M::getPreferences(),
      M::commitPreferences(
          AdvancedPrefsDTO{true, false, true, false, true, false, true, false, true}),
      M::setPreSharedKey(secret::String("MARKER")),
      M::clearPreSharedKey(),
      M::selectNetworks({"MARKER", "b"}, false),
      M::deselectNetworks({"MARKER"}),
      M::selectAllNetworks(),
      M::deselectAllNetworks(),
      M::probeSso(),
      M::beginSsoAuth("MARKER", SsoStartIntent::interactiveTenantSession),
      M::awaitSsoResult("MARKER"),
      M::cancelSso("MARKER"),
      M::resetSso(),
      M::authenticateSso(),
      M::listMyTenants(),
      M::startTenantTransition({request}),
      M::tenantTransitionStatus({op}),
      M::cancelTenantTransition({op}),
      M::reconcileTenantTransition({op, request}),
      M::forgetTenant("MARKER"),
      M::clearSsoSession(),
      M::clearSsoSessionIfCurrent("MARKER"),
      M::ssoSessionRemainingSeconds(),
      M::currentTenant(),
      M::inspectSelectionMigration(),
      M::resolveSelectionMigration("MARKER", SelectionMigrationChoiceDTO::importLegacy("MARKER")),
      M::keepAlive(),
      M::getSecondFactorStepUp(),
      M::proveSecondFactor("MARKER", "MARKER", SecondFactorMethodDTO::otpEmail, code("123456")),
      M::proveSecurityKey("MARKER", "MARKER", credential(R"({"MARKER":1})")),
      M::sendSecondFactorCode("MARKER", "MARKER"),
      M::cancelSecondFactor("MARKER"),
      M::listSecondFactors("MARKER", "MARKER"),
      M::startSecondFactorEnrolment("MARKER", "MARKER", SecondFactorMethodDTO::totp),
      M::confirmTotpEnrolment("MARKER", "MARKER", code("000000")),
      M::confirmSecurityKeyEnrolment("MARKER", "MARKER", "MARKER", credential("MARKER"), "MARKER",
                                     {"usb", "nfc"}),
      M::sendVerificationEmail("MARKER", "MARKER"),
      M::challengeSecurityKey("MARKER", "MARKER"),
      M::releaseSecondFactor("MARKER"),
      M::getSsoStatus("MARKER"),
      M::selectTenant("MARKER", "MARKER"),
      M::reactivateTenant("MARKER", "MARKER"),
      M::switchTenant("MARKER"),
  };
}

namespace {

// Despite the name, the phase is cancelling, and a failure is set as well. The start, status and
// cancel replies each carry such a snapshot, so a change here alters all three.
TenantTransitionStatusSnapshot running() {
  return {*Uuid::parse(kOp),
          TenantTransitionPhase::cancelling,
          {1, TenantTransitionCheckpoint::accepted},
          {},
          {},
          true,
          TenantTransitionFailure::busy,
          {}};
}

// Values are matched by position, and neighbouring strings have the same type, so the compiler
// does not catch two of them swapped. One date has a fraction, 1.5 seconds after the start of
// 1970, and the other lies 2 seconds before it, which covers fractional and negative times.
Peer peer() {
  Peer p{"MARKER",
         "MARKER",
         "MARKER",
         Peer::Status::connected,
         Peer::ManagementPresence::online,
         Date::fromSecondsSince1970(1.5),
         Date::fromSecondsSince1970(-2),
         {"MARKER"},
         Peer::PathKind::relayed,
         "MARKER",
         "MARKER",
         1,
         2,
         3};
  return p;
}

}  // namespace

std::vector<ProviderReply> everyReplyCase() {
  TenantInfoDTO tenant{"MARKER", "MARKER", true};
  // Optional parts are filled together, even ones that differ in purpose: the outcome is
  // totpSetup, yet a key ceremony is present too. That way the text form of each nested part is
  // reached through one attempt, which travels inside the step-up reply.
  SecondFactorAttemptDTO attempt{
      "MARKER",
      true,
      SecondFactorOutcomeDTO::totpSetup,
      5,
      "MARKER",
      SsoAuthCompletionKind::interactiveRegistration,
      6,
      std::vector{SecondFactorMethodDTO::totp},
      std::vector{SecondFactorMethodDTO::securityKey},
      SecondFactorTotpSetupDTO{SecondFactorRedactedText("MARKER"),
                               SecondFactorRedactedText("MARKER")},
      SecondFactorKeyCeremonyDTO{"MARKER", SecondFactorRedactedText("MARKER"), "MARKER"},
      SecondFactorRedactedText("MARKER")};
  // buildOnly takes a single text, so the address is marked separately; the remaining fields keep
  // whatever buildOnly gives them.
  CoreDiagnostics diagnostics = CoreDiagnostics::buildOnly("MARKER");
  diagnostics.connection.ip = "MARKER";
  SelectionMigrationInspectionDTO inspection{"MARKER",
                                             "MARKER",
                                             "MARKER",
                                             SelectionMigrationStatusDTO::conflict,
                                             SelectionRecordStateDTO::invalid,
                                             SelectionSummaryDTO{1, true},
                                             {{"MARKER", {2, false}}},
                                             3,
                                             {SelectionMigrationChoiceKindDTO::keepCanonical}};
  // Sent twice below, once alone and once inside the session snapshot beside a tunnel state and
  // the number 77.
  PeerSnapshot snapshot{{peer()}, CurrentDevicePeer{"MARKER", "MARKER", Peer::Status::connected}};
  using R = ProviderReply;
  // Plain words such as "E" and "NoAvailableRedirect" stand where a code is passed, so a search
  // for the marker says nothing about those fields. The cancel reply is built through make, and
  // its receipt and snapshot must form a pair that make accepts.
  return {
      R::status(TunnelState::failed(TunnelState::FailureReason::engine("E", "MARKER"))),
      R::peerSnapshot(snapshot),
      R::peerSessionSnapshot({TunnelState::connected(Date::fromSecondsSince1970(3)), snapshot, 77}),
      R::networks({NetworkResource{"MARKER",
                                   "MARKER",
                                   "MARKER",
                                   NetworkResource::Status::noPath,
                                   true,
                                   {{"MARKER", {"MARKER"}}}}}),
      R::memoryStats({1, 2, 3}),
      R::diagnostics(diagnostics),
      R::preferences({AdvancedPrefsDTO{}, AdvancedPrefsDTO{true}, true, "MARKER", "MARKER"}),
      R::tenantChoices("MARKER", {tenant}, tenant),
      R::ssoIdentity({"MARKER"}),
      R::ssoCompletion({SsoAuthCompletionKind::tenantSelectionRequired, SsoIdentityDTO{"MARKER"}}),
      R::ssoCapability(true),
      R::authorizationUrl("https://MARKER"),
      R::remainingSeconds(840),
      R::currentTenant(tenant),
      ProviderReply(TenantTransitionStartReply{running()}),
      ProviderReply(TenantTransitionStatusReply{running()}),
      ProviderReply(
          *TenantTransitionCancelReply::make(TenantTransitionCancelReceipt::accepted, running())),
      ProviderReply(TenantTransitionReconcileReply{std::nullopt}),
      R::ssoClearOutcome(SsoClearAck::superseded),
      ProviderReply(inspection),
      ProviderReply(SelectionReceiptDTO{
          SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::tooLarge), 2}),
      ProviderReply(SecondFactorStepUpDTO{true, "MARKER", "MARKER", 60,
                                          SecondFactorOriginDTO::tenantTransition, attempt}),
      ProviderReply(SecondFactorReleaseDTO{SecondFactorReleaseOutcomeDTO::busy, "MARKER", true}),
      R::error("NoAvailableRedirect", "MARKER"),
      R::ok(),
  };
}

}  // namespace orvane::contract::testing

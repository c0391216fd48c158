// The one request type the desktop application sends to the provider, with its delivery policy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/auth_ipc.h"
#include "contract/codec.h"
#include "contract/enum_text.h"
#include "contract/preferences.h"
#include "contract/second_factor.h"
#include "contract/selection_migration.h"
#include "contract/tenant_transition_messages.h"
#include "lib/secret/secret.h"

namespace orvane::contract {

// Holds one request as a case tag plus a single argument record. Callers build it through the
// static factories, which choose the case; the constructors are private, so outside code cannot
// pair a case with arbitrary arguments. kind() and typeName() give the wire side, while the
// cold-delivery and scope methods give the rules for sending. No public member edits a built
// message, though assignment can still replace it whole.
class ProviderMessage {
 public:
  // The wire vocabulary: one "type" text per request; two cases share "proveSecondFactor".
  enum class Kind {
    getStatus,
    getPeers,
    getPeerSessionSnapshot,
    getNetworks,
    setLogLevel,
    getMemoryStats,
    diagnostics,
    getPreferences,
    commitPreferences,
    setPreSharedKey,
    clearPreSharedKey,
    selectNetworks,
    deselectNetworks,
    selectAllNetworks,
    deselectAllNetworks,
    probeSso,
    beginSsoAuth,
    awaitSsoResult,
    cancelSso,
    resetSso,
    authenticateSso,
    listMyTenants,
    startTenantTransition,
    tenantTransitionStatus,
    cancelTenantTransition,
    reconcileTenantTransition,
    forgetTenant,
    clearSsoSession,
    clearSsoSessionIfCurrent,
    ssoSessionRemainingSeconds,
    currentTenant,
    inspectSelectionMigration,
    resolveSelectionMigration,
    keepAlive,
    getSecondFactorStepUp,
    // Two cases map to this one kind, so the type text alone does not tell a decoder which of them
    // to build; it needs the other members of the request as well.
    proveSecondFactor,
    sendSecondFactorCode,
    cancelSecondFactor,
    listSecondFactors,
    startSecondFactorEnrolment,
    confirmTotpEnrolment,
    confirmSecurityKeyEnrolment,
    sendVerificationEmail,
    challengeSecurityKey,
    releaseSecondFactor,
    getSsoStatus,
    selectTenant,
    reactivateTenant,
    // Last of the 49 enumerators, with value 48. The texts in EnumText<Kind>::names below stand in
    // this same order, so a kind added here needs its text at the matching position there.
    switchTenant,
  };

  // The 50 cases, in wire order; `proveSecurityKey` travels as "proveSecondFactor".
  enum class Case {
    getStatus,
    getPeers,
    getPeerSessionSnapshot,
    getNetworks,
    setLogLevel,
    getMemoryStats,
    diagnostics,
    getPreferences,
    commitPreferences,
    setPreSharedKey,
    clearPreSharedKey,
    selectNetworks,
    deselectNetworks,
    selectAllNetworks,
    deselectAllNetworks,
    probeSso,
    beginSsoAuth,
    awaitSsoResult,
    cancelSso,
    resetSso,
    authenticateSso,
    listMyTenants,
    startTenantTransition,
    tenantTransitionStatus,
    cancelTenantTransition,
    reconcileTenantTransition,
    forgetTenant,
    clearSsoSession,
    clearSsoSessionIfCurrent,
    ssoSessionRemainingSeconds,
    currentTenant,
    inspectSelectionMigration,
    resolveSelectionMigration,
    keepAlive,
    getSecondFactorStepUp,
    proveSecondFactor,
    // This extra entry shifts all that follow by one against Kind. proveSecondFactor is 35 in both
    // enums, but sendSecondFactorCode is 37 here and 36 in Kind, so a cast from one enum to the
    // other goes wrong from this point on.
    proveSecurityKey,
    sendSecondFactorCode,
    cancelSecondFactor,
    listSecondFactors,
    startSecondFactorEnrolment,
    confirmTotpEnrolment,
    confirmSecurityKeyEnrolment,
    sendVerificationEmail,
    challengeSecurityKey,
    releaseSecondFactor,
    getSsoStatus,
    selectTenant,
    reactivateTenant,
    switchTenant,
  };
  // Written by hand and not derived from the enum: the values run from getStatus at 0 to
  // switchTenant at 49, so a new case must raise this number too.
  static constexpr std::size_t kCaseCount = 50;

  using Transition =
      std::variant<std::monostate, TenantTransitionStartMessage, TenantTransitionStatusMessage,
                   TenantTransitionCancelMessage, TenantTransitionReconcileMessage>;

  // The arguments of every case; a case leaves the fields it does not carry at their defaults.
  struct Arguments {
    std::string level;
    AdvancedPrefsDTO prefs;
    // Uses the secret type and not std::string, so copying and comparing a message go through that
    // type's own operations for this field.
    secret::String key;
    std::vector<std::string> ids;
    // Has a meaning only beside Case::selectNetworks, whose factory is the one that takes it. In
    // other messages false just means that nothing was given.
    bool append = false;
    std::string selectionId;
    std::string accountId;
    // Both the sign-in factories and the second-factor ones take an attemptId, and this is the one
    // field of that name, so read it together with the case to know which kind of attempt it
    // refers to.
    std::string attemptId;
    // The default is a real intent and not a "none" value, so a message of another case also shows
    // profileRegistration. Look at this field only for Case::beginSsoAuth.
    SsoStartIntent intent = SsoStartIntent::profileRegistration;
    // Starts as std::monostate, the first alternative, which marks a message without a transition.
    // If a message type came first, each unrelated request would appear to carry one.
    Transition transition;
    std::string inspectionId;
    // Optional, unlike intent above, so a missing choice stays distinct from each real one.
    std::optional<SelectionMigrationChoiceDTO> choice;
    std::string stepUpId;
    SecondFactorMethodDTO method = SecondFactorMethodDTO::unknown;
    // The factories take either a code or a credential, never both: codes go with
    // proveSecondFactor and confirmTotpEnrolment, credentials with the two security key cases.
    // Check for a value before reading either field.
    std::optional<SecondFactorCodeDTO> code;
    std::string registrationId;
    std::optional<SecondFactorCredentialDTO> credential;
    std::string name;
    std::vector<std::string> transports;
    // Compares field by field. Since unused fields keep their defaults, they come out equal and
    // only the carried ones can make two messages of the same case differ. A new field joins the
    // comparison by itself, but its type must have an operator==.
    bool operator==(const Arguments&) const = default;
  };

  // Factories without parameters pass only the case, so args_ stays fully defaulted and two such
  // messages of the same case are equal.
  static ProviderMessage getStatus() { return ProviderMessage(Case::getStatus); }
  static ProviderMessage getPeers() { return ProviderMessage(Case::getPeers); }
  static ProviderMessage getPeerSessionSnapshot() {
    return ProviderMessage(Case::getPeerSessionSnapshot);
  }
  static ProviderMessage getNetworks() { return ProviderMessage(Case::getNetworks); }
  // The level is plain text, so the signature does not limit it to known names and a misspelt
  // level still compiles.
  static ProviderMessage setLogLevel(std::string level);
  static ProviderMessage getMemoryStats() { return ProviderMessage(Case::getMemoryStats); }
  static ProviderMessage diagnostics() { return ProviderMessage(Case::diagnostics); }
  static ProviderMessage getPreferences() { return ProviderMessage(Case::getPreferences); }
  static ProviderMessage commitPreferences(AdvancedPrefsDTO prefs);
  // Removing a key is a separate case, built by clearPreSharedKey(), which carries no key at all.
  static ProviderMessage setPreSharedKey(secret::String key);
  static ProviderMessage clearPreSharedKey() { return ProviderMessage(Case::clearPreSharedKey); }
  // The append flag is part of the message, so two selections with the same ids but different
  // flags are unequal.
  static ProviderMessage selectNetworks(std::vector<std::string> ids, bool append);
  static ProviderMessage deselectNetworks(std::vector<std::string> ids);
  static ProviderMessage selectAllNetworks() { return ProviderMessage(Case::selectAllNetworks); }
  static ProviderMessage deselectAllNetworks() {
    return ProviderMessage(Case::deselectAllNetworks);
  }
  static ProviderMessage probeSso() { return ProviderMessage(Case::probeSso); }
  static ProviderMessage beginSsoAuth(std::string attemptId, SsoStartIntent intent);
  static ProviderMessage awaitSsoResult(std::string attemptId);
  static ProviderMessage cancelSso(std::string attemptId);
  static ProviderMessage resetSso() { return ProviderMessage(Case::resetSso); }
  static ProviderMessage authenticateSso() { return ProviderMessage(Case::authenticateSso); }
  static ProviderMessage listMyTenants() { return ProviderMessage(Case::listMyTenants); }
  // This and the next three factories take a complete message object and not loose fields. Each
  // has its own type, matching one alternative of Transition, so passing the status message to the
  // cancel factory does not compile.
  static ProviderMessage startTenantTransition(TenantTransitionStartMessage message);
  static ProviderMessage tenantTransitionStatus(TenantTransitionStatusMessage message);
  static ProviderMessage cancelTenantTransition(TenantTransitionCancelMessage message);
  static ProviderMessage reconcileTenantTransition(TenantTransitionReconcileMessage message);
  static ProviderMessage forgetTenant(std::string accountId);
  static ProviderMessage clearSsoSession() { return ProviderMessage(Case::clearSsoSession); }
  static ProviderMessage clearSsoSessionIfCurrent(std::string selectionId);
  static ProviderMessage ssoSessionRemainingSeconds() {
    return ProviderMessage(Case::ssoSessionRemainingSeconds);
  }
  static ProviderMessage currentTenant() { return ProviderMessage(Case::currentTenant); }
  static ProviderMessage inspectSelectionMigration() {
    return ProviderMessage(Case::inspectSelectionMigration);
  }
  static ProviderMessage resolveSelectionMigration(std::string inspectionId,
                                                   SelectionMigrationChoiceDTO choice);
  static ProviderMessage keepAlive() { return ProviderMessage(Case::keepAlive); }
  static ProviderMessage getSecondFactorStepUp() {
    return ProviderMessage(Case::getSecondFactorStepUp);
  }
  // The step-up and attempt ids are both std::string, here and in the factories below, so swapped
  // arguments compile; keep the step-up id first.
  static ProviderMessage proveSecondFactor(std::string stepUpId, std::string attemptId,
                                           SecondFactorMethodDTO method, SecondFactorCodeDTO code);
  // Takes no method, since the case itself already says that a security key is used. The
  // credential takes the place of the code in proveSecondFactor.
  static ProviderMessage proveSecurityKey(std::string stepUpId, std::string attemptId,
                                          SecondFactorCredentialDTO credential);
  static ProviderMessage sendSecondFactorCode(std::string stepUpId, std::string attemptId);
  // Names only the step-up, as releaseSecondFactor does; the other second-factor factories that
  // take a step-up id also need the attempt.
  static ProviderMessage cancelSecondFactor(std::string stepUpId);
  static ProviderMessage listSecondFactors(std::string stepUpId, std::string attemptId);
  static ProviderMessage startSecondFactorEnrolment(std::string stepUpId, std::string attemptId,
                                                    SecondFactorMethodDTO method);
  static ProviderMessage confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                              SecondFactorCodeDTO code);
  // The registrationId has to come from the caller, and it sits between other strings, so the
  // argument order matters here as well.
  static ProviderMessage confirmSecurityKeyEnrolment(std::string stepUpId, std::string attemptId,
                                                     std::string registrationId,
                                                     SecondFactorCredentialDTO credential,
                                                     std::string name,
                                                     std::vector<std::string> transports);
  static ProviderMessage sendVerificationEmail(std::string stepUpId, std::string attemptId);
  static ProviderMessage challengeSecurityKey(std::string stepUpId, std::string attemptId);
  static ProviderMessage releaseSecondFactor(std::string stepUpId);
  // Polls one browser sign-in attempt.
  static ProviderMessage getSsoStatus(std::string attemptId);
  // Moves the provider onto another organisation: enrols one the last listing offered, signs an
  // enrolled one in again, or activates an enrolled one.
  static ProviderMessage selectTenant(std::string selectionId, std::string accountId);
  static ProviderMessage reactivateTenant(std::string selectionId, std::string accountId);
  // Takes no selectionId, unlike selectTenant and reactivateTenant, so the account id is all that
  // identifies the target.
  static ProviderMessage switchTenant(std::string accountId);

  // Prefer this to kind() when the two second-factor proofs must be told apart, because kind()
  // merges them.
  Case messageCase() const { return case_; }
  Kind kind() const;
  // Returns a reference into this message, so it must not outlive it. Binding it from a temporary,
  // as in getStatus().arguments(), leaves it dangling after that statement.
  const Arguments& arguments() const { return args_; }

  // The wire name, for log lines about a request; never an argument.
  std::string_view typeName() const;
  // Built from typeName() alone, so no argument, the pre-shared key included, can reach the text.
  // For getStatus it gives "ProviderMessage.getStatus".
  std::string description() const { return "ProviderMessage." + std::string(typeName()); }
  std::string debugDescription() const { return description(); }

  // Delivery policy: whether the request may go to a provider whose tunnel is not running, the
  // longest wait for such a cold delivery, and whether it needs a quiescent scope.
  bool isColdSafe() const { return coldSafeTimeoutNanoseconds().has_value(); }
  std::optional<std::uint64_t> coldSafeTimeoutNanoseconds() const;
  bool requiresQuiescentScope() const { return case_ == Case::resolveSelectionMigration; }
  // The wait for the reply of a cold delivery: the smaller of the caller's limit and the
  // request's own, or the request's own without a caller's limit; none when not cold-safe.
  std::optional<std::uint64_t> coldDeliveryTimeoutNanoseconds(
      std::optional<std::uint64_t> requested) const;

  // Compares case_ first and then args_. The case takes part, so the two proofs that share a wire
  // name stay unequal.
  bool operator==(const ProviderMessage&) const = default;

 private:
  explicit ProviderMessage(Case messageCase) : case_(messageCase) {}
  // Does not check that args fits the case; the factory or codec that calls it has to fill the
  // matching fields.
  ProviderMessage(Case messageCase, Arguments args) : case_(messageCase), args_(std::move(args)) {}
  // Lets the codec use the private constructors, so a decoded message need not go through the
  // public factories.
  friend struct ProviderMessageCodec;

  Case case_;
  Arguments args_;
};

// Has to be declared before anything uses EnumText for this enum, since C++ does not allow a
// specialization after its first implicit instantiation.
template <>
struct EnumText<ProviderMessage::Kind> {
  // Position is the only link to Kind, so keep both in the same order. With too few texts the
  // array still compiles and its tail holds empty views; with too many it does not compile.
  static constexpr std::array<std::string_view, 49> names{"getStatus",
                                                          "getPeers",
                                                          "getPeerSessionSnapshot",
                                                          "getNetworks",
                                                          "setLogLevel",
                                                          "getMemoryStats",
                                                          "diagnostics",
                                                          "getPreferences",
                                                          "commitPreferences",
                                                          "setPreSharedKey",
                                                          "clearPreSharedKey",
                                                          "selectNetworks",
                                                          "deselectNetworks",
                                                          "selectAllNetworks",
                                                          "deselectAllNetworks",
                                                          "probeSso",
                                                          "beginSsoAuth",
                                                          "awaitSsoResult",
                                                          "cancelSso",
                                                          "resetSso",
                                                          "authenticateSso",
                                                          "listMyTenants",
                                                          "startTenantTransition",
                                                          "tenantTransitionStatus",
                                                          "cancelTenantTransition",
                                                          "reconcileTenantTransition",
                                                          "forgetTenant",
                                                          "clearSsoSession",
                                                          "clearSsoSessionIfCurrent",
                                                          "ssoSessionRemainingSeconds",
                                                          "currentTenant",
                                                          "inspectSelectionMigration",
                                                          "resolveSelectionMigration",
                                                          "keepAlive",
                                                          "getSecondFactorStepUp",
                                                          "proveSecondFactor",
                                                          "sendSecondFactorCode",
                                                          "cancelSecondFactor",
                                                          "listSecondFactors",
                                                          "startSecondFactorEnrolment",
                                                          "confirmTotpEnrolment",
                                                          "confirmSecurityKeyEnrolment",
                                                          "sendVerificationEmail",
                                                          "challengeSecurityKey",
                                                          "releaseSecondFactor",
                                                          "getSsoStatus",
                                                          "selectTenant",
                                                          "reactivateTenant",
                                                          "switchTenant"};
};

ORVANE_CONTRACT_DECLARE_JSON(ProviderMessage::Kind)
ORVANE_CONTRACT_DECLARE_JSON(ProviderMessage)

}  // namespace orvane::contract

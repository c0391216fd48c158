// The one error of the core-client protocol: a provider's wire error ("code", "message") turned
// into a typed case, with a fixed user-facing text per case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "contract/diagnostics.h"
#include "contract/storage_migration_reason.h"

namespace orvane::app {

// What the user has to do about a missing second factor; fromWire picks the action from the wire
// code.
enum class TenantMfaAction { signInAgain, setUpSecondFactor };
std::string_view rawValue(TenantMfaAction action);
std::optional<TenantMfaAction> tenantMfaActionFromRaw(std::string_view raw);
// tenantMfaActionFromRaw searches this list, so an action left out of it could be named by
// rawValue but not read back.
inline constexpr std::array<TenantMfaAction, 2> kAllTenantMfaActions{
    TenantMfaAction::signInAgain, TenantMfaAction::setUpSecondFactor};

// A value is a case plus the payload that belongs to it. The factories and the throwing
// constructor keep the two in step, and the accessors rely on this when they call std::get for a
// case.
class CoreClientError {
 public:
  // Declaration order; cases 0 to 3 carry a payload.
  enum class Case {
    // The payload is an optional block reason, which may be empty.
    accessDenied,
    storageMigration,
    tenantMfa,
    // The fallback for wire errors that have no typed case; it keeps the code and message. It must
    // stay the last case with a payload, because the public constructor compares against it.
    provider,
    // From here on the cases have no payload and can be built from the enumerator alone.
    tunnelNotRunning,
    notConfigured,
    unexpectedResponse,
    sessionExpired,
    ssoRestorePending,
    ssoRestoreTransient,
    ssoRestoreDegraded,
    ssoCredentialMissing,
    ssoRestoreInvalidGrant,
    staleTenantSelection,
    busy,
    alreadyEnrolled,
    notEnrolled,
    registrationRequired,
    noTenantMemberships,
    tenantSelectionRequired,
    ssoRejected,
    retriableListFailure,
    registerFailure,
    requestTimedOut,
    extensionExited,
    noAvailableRedirect,
    invalidRedirect,
    principalMismatch,
    principalUnavailable,
    secondFactorNotPending,
  };
  // The enumerators run from 0 to 29; a new case raises this number and needs an entry in the text
  // table.
  static constexpr std::size_t kCaseCount = 30;

  static constexpr std::string_view storageMigrationCode = "StorageMigration";
  static constexpr std::string_view tenantMfaRequiredCode = "TenantMfaRequired";
  static constexpr std::string_view tenantMfaSetupRequiredCode = "TenantMfaSetupRequired";
  static constexpr std::string_view secondFactorNotPendingCode = "SecondFactorNotPending";
  static constexpr std::string_view blockedOrganizationAccessMessage = "user is blocked";

  // A payload-free case (a programming fault for cases 0 to 3).
  CoreClientError(Case c);
  // An empty reason is still stored as an optional, not as the monostate, so tenantBlockReason()
  // can read it.
  static CoreClientError accessDenied(std::optional<contract::TenantBlockReason> reason) {
    return CoreClientError(Case::accessDenied, reason);
  }
  static CoreClientError storageMigration(contract::StorageMigrationReasonDTO reason) {
    return CoreClientError(Case::storageMigration, reason);
  }
  static CoreClientError tenantMfa(TenantMfaAction action) {
    return CoreClientError(Case::tenantMfa, action);
  }
  // Takes any code, even one that fromWire would map to a typed case; use fromWire for errors that
  // arrive from the wire.
  static CoreClientError provider(std::string code, std::string message) {
    return CoreClientError(Case::provider, Wire{std::move(code), std::move(message)});
  }

  // The case for a wire error.
  static CoreClientError fromWire(std::string_view code, std::string_view message);

  static std::pair<std::string, std::string> storageMigrationWire(
      contract::StorageMigrationReasonDTO reason);
  static std::pair<std::string, std::string> storageMigrationWire(std::string coreMessage);

  Case errorCase() const { return case_; }
  std::string errorDescription() const;

  bool isAccessDenied() const { return case_ == Case::accessDenied; }
  std::optional<contract::TenantBlockReason> tenantBlockReason() const;
  // Groups the two principal cases, so callers need not tell a mismatch from an account that could
  // not be verified.
  bool isPrincipalGuardFailure() const {
    return case_ == Case::principalMismatch || case_ == Case::principalUnavailable;
  }
  bool isStorageMigrationRequired() const { return case_ == Case::storageMigration; }
  std::optional<TenantMfaAction> tenantMfaAction() const;
  std::optional<contract::StorageMigrationReasonDTO> storageMigrationReason() const;
  // The code and message of a `provider` value.
  const std::string* providerCode() const;
  const std::string* providerMessage() const;

  // Compares the payload as well as the case: two provider errors with the same code but different
  // messages are not equal.
  friend bool operator==(const CoreClientError&, const CoreClientError&) = default;

 private:
  struct Wire {
    std::string code;
    std::string message;
    friend bool operator==(const Wire&, const Wire&) = default;
  };
  using Payload = std::variant<std::monostate, std::optional<contract::TenantBlockReason>,
                               contract::StorageMigrationReasonDTO, TenantMfaAction, Wire>;
  // Does not check that the payload fits the case, which is why it is private and the factories
  // are the way in.
  CoreClientError(Case c, Payload payload) : case_(c), payload_(std::move(payload)) {}

  Case case_;
  // Holds the monostate, its first alternative, for every case without a payload.
  Payload payload_;
};

}  // namespace orvane::app

/*
 * Turns wire errors into typed cases and typed errors into the text shown to the user. fromWire
 * looks in the table of plain codes first, then tries the codes that need a payload or a shared
 * constant, and wraps whatever is left as a provider error with its code and message intact. In
 * the other direction, errorDescription takes most texts from a table indexed by the case's
 * number, so that table and the enum must keep the same order. describe does the same job for the
 * wider AppError by visiting whichever error it holds.
 */
#include "app/core_client/core_client_error.h"

#include <stdexcept>

#include "app/core_client/app_error.h"
#include "contract/auth_ipc.h"
#include "contract/enum_text.h"

namespace orvane::app {

namespace {

using C = CoreClientError::Case;

// One row of the code table. The case must be payload-free, because fromWire passes it to the
// constructor that throws for the others.
struct Plain {
  std::string_view code;
  C c;
};
// Step 1 of the mapping: codes of payload-free cases, in their fixed order.
constexpr std::array<Plain, 16> kPlainCodes{{
    {"SessionExpired", C::sessionExpired},
    {"SsoRestorePending", C::ssoRestorePending},
    {"SsoRestoreTransient", C::ssoRestoreTransient},
    {"SsoRestoreDegraded", C::ssoRestoreDegraded},
    {"SsoCredentialMissing", C::ssoCredentialMissing},
    {"SsoResumeInvalidGrant", C::ssoRestoreInvalidGrant},
    {"StaleTenantSelection", C::staleTenantSelection},
    {"Busy", C::busy},
    {"AlreadyEnrolled", C::alreadyEnrolled},
    {"NotEnrolled", C::notEnrolled},
    {"RegistrationRequired", C::registrationRequired},
    {"NoTenantMemberships", C::noTenantMemberships},
    {"TenantSelectionRequired", C::tenantSelectionRequired},
    {"SsoRejected", C::ssoRejected},
    {"RetriableListFailure", C::retriableListFailure},
    {"RegisterFailure", C::registerFailure},
}};

// Indexed by the numeric value of the case, so a case inserted in the enum needs its text at the
// same position: extensionExited is 24 and takes the 25th entry. Too few entries would still
// compile and leave empty texts at the end.
constexpr std::array<std::string_view, 30> kTexts{
    "Access to this organization was denied.",
    "",  // by reason
    "This organization requires two-factor authentication.",
    "",  // built from code and message
    "The network extension is not running.",
    "The VPN configuration is missing or disabled.",
    "The network extension returned an unexpected reply.",
    "The sign-in session has expired.",
    "The sign-in session is being restored.",
    "The sign-in session is temporarily unavailable.",
    "The sign-in session needs explicit recovery.",
    "No saved sign-in session is available.",
    "The saved sign-in session is no longer valid.",
    "The organization list is out of date.",
    "Another organization operation is already in progress.",
    "This device already joined that organization.",
    "This device has not joined that organization.",
    "This device must rejoin the organization.",
    "This account is not a member of any organization.",
    "An organization must be selected to continue.",
    "The sign-in was rejected.",
    "Could not refresh the organization list.",
    "Organization enrolment failed.",
    "The network extension did not reply in time.",
    "Sign-in didn't finish. Tap Sign in again.",
    contract::AuthIPC::noAvailableRedirectMessage,
    contract::AuthIPC::invalidRedirectMessage,
    "The account does not match this device setup.",
    "The server could not verify account access.",
    "The second-factor sign-in is no longer held.",
};

std::string_view storageMigrationText(contract::StorageMigrationReasonDTO reason) {
  using R = contract::StorageMigrationReasonDTO;
  // There is no default label, so a compiler that checks switches can point out a reason added
  // without a text. The return after the switch covers a value outside the enumerators.
  switch (reason) {
    case R::ambiguousScope:
      return "Your saved network selection needs a decision before connecting.";
    case R::conflictingRecords:
      return "Your saved network selection has conflicting records to resolve.";
    case R::invalidData:
      return "Your saved network selection could not be read.";
    case R::staleInspection:
      return "Your saved network selection changed \u2014 checking again.";
    case R::ioFailure:
      return "Your saved network selection could not be read right now. Try again.";
  }
  return "";
}

}  // namespace

std::string_view rawValue(TenantMfaAction action) {
  // Any value other than signInAgain gets the second name, so a third action would need its own
  // branch here.
  return action == TenantMfaAction::signInAgain ? "signInAgain" : "setUpSecondFactor";
}

// Searches by rawValue, so the spellings live in one place and the two functions stay inverse for
// every action in the array. The match is exact, and an unknown name gives nullopt.
std::optional<TenantMfaAction> tenantMfaActionFromRaw(std::string_view raw) {
  for (auto action : kAllTenantMfaActions) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

CoreClientError::CoreClientError(Case c) : case_(c) {
  // Relies on the payload cases coming first, with `provider` (3) the last of them:
  // tunnelNotRunning (4) passes, provider throws. A new payload case must therefore go before
  // `provider`, and its text must move with it.
  if (static_cast<int>(c) <= static_cast<int>(Case::provider)) {
    throw std::logic_error("CoreClientError case needs its payload");
  }
}

// Codes are matched exactly, including letter case. The message is dropped for a recognized code,
// except that StorageMigration reads its reason from it. The cases tunnelNotRunning,
// notConfigured, unexpectedResponse and extensionExited are never produced here.
CoreClientError CoreClientError::fromWire(std::string_view code, std::string_view message) {
  for (const auto& plain : kPlainCodes) {
    if (plain.code == code) return CoreClientError(plain.c);
  }
  // Three codes share one case: this one carries no reason, the next two say why the tenant is
  // blocked.
  if (code == "AccessDenied") return accessDenied(std::nullopt);
  if (code == "TenantSuspended") return accessDenied(contract::TenantBlockReason::suspended);
  if (code == "TenantNoActivePlan") return accessDenied(contract::TenantBlockReason::noActivePlan);
  if (code == "IpcTimeout") return CoreClientError(C::requestTimedOut);
  if (code == contract::AuthIPC::noAvailableRedirectCode) return CoreClientError(C::noAvailableRedirect);
  if (code == contract::AuthIPC::invalidRedirectCode) return CoreClientError(C::invalidRedirect);
  if (code == storageMigrationCode) {
    // Here the message is the raw name of the reason. If it is not a known one, the error stays a
    // provider error with both strings kept, so isStorageMigrationRequired() is false for it.
    if (auto reason = contract::enumFromRaw<contract::StorageMigrationReasonDTO>(message)) {
      return storageMigration(*reason);
    }
    return provider(std::string(code), std::string(message));
  }
  if (code == "PrincipalMismatch") return CoreClientError(C::principalMismatch);
  if (code == "PrincipalUnavailable") return CoreClientError(C::principalUnavailable);
  if (code == tenantMfaRequiredCode) return tenantMfa(TenantMfaAction::signInAgain);
  if (code == tenantMfaSetupRequiredCode) return tenantMfa(TenantMfaAction::setUpSecondFactor);
  if (code == secondFactorNotPendingCode) return CoreClientError(C::secondFactorNotPending);
  return provider(std::string(code), std::string(message));
}

// The inverse of the StorageMigration branch of fromWire: the reason's raw name travels as the
// message and is read back from there.
std::pair<std::string, std::string> CoreClientError::storageMigrationWire(
    contract::StorageMigrationReasonDTO reason) {
  return {std::string(storageMigrationCode), std::string(contract::rawValue(reason))};
}

// Passes the core's message on unchecked; fromWire recovers a typed reason from it only if it is
// exactly a reason's raw name.
std::pair<std::string, std::string> CoreClientError::storageMigrationWire(std::string coreMessage) {
  return {std::string(storageMigrationCode), std::move(coreMessage)};
}

std::string CoreClientError::errorDescription() const {
  // The two cases with an empty table entry are handled before the lookup. A provider error with
  // code "X" and message "y" reads "Extension error X: y". The tenantMfa text comes from the table
  // and is the same for both actions.
  if (case_ == Case::storageMigration) {
    return std::string(
        storageMigrationText(std::get<contract::StorageMigrationReasonDTO>(payload_)));
  }
  if (case_ == Case::provider) {
    const auto& wire = std::get<Wire>(payload_);
    return "Extension error " + wire.code + ": " + wire.message;
  }
  return std::string(kTexts[static_cast<std::size_t>(case_)]);
}

// nullopt has two meanings: another case, or access denied without a stated reason.
// isAccessDenied() tells them apart.
std::optional<contract::TenantBlockReason> CoreClientError::tenantBlockReason() const {
  if (case_ != Case::accessDenied) return std::nullopt;
  return std::get<std::optional<contract::TenantBlockReason>>(payload_);
}

std::optional<TenantMfaAction> CoreClientError::tenantMfaAction() const {
  if (case_ != Case::tenantMfa) return std::nullopt;
  return std::get<TenantMfaAction>(payload_);
}

std::optional<contract::StorageMigrationReasonDTO> CoreClientError::storageMigrationReason()
    const {
  if (case_ != Case::storageMigration) return std::nullopt;
  return std::get<contract::StorageMigrationReasonDTO>(payload_);
}

// Points into this object, so the pointer must not outlive it or be kept across an assignment to
// it. Null for every case but `provider`; providerMessage follows the same rule.
const std::string* CoreClientError::providerCode() const {
  if (case_ != Case::provider) return nullptr;
  return &std::get<Wire>(payload_).code;
}

const std::string* CoreClientError::providerMessage() const {
  if (case_ != Case::provider) return nullptr;
  return &std::get<Wire>(payload_).message;
}

// The texts for tunnelNotRunning and notConfigured repeat those of the CoreClientError cases of
// the same name, so a change to one should be made to both.
std::string_view errorDescription(VPNManagerError error) {
  switch (error) {
    case VPNManagerError::managerNotLoaded:
      return "The tunnel preference has not been loaded.";
    case VPNManagerError::tunnelNotRunning:
      return "The network extension is not running.";
    case VPNManagerError::notConfigured:
      return "The VPN configuration is missing or disabled.";
    case VPNManagerError::sessionUnavailable:
      return "The tunnel preference has no provider session.";
    case VPNManagerError::emptyProviderResponse:
      return "The network extension returned an empty reply.";
    case VPNManagerError::extensionExited:
      return "The network extension exited before replying.";
    case VPNManagerError::stopTimeout:
      return "The previous VPN session did not stop in time. Try again.";
    case VPNManagerError::settleTimeout:
      return "The VPN connection did not finish in time. Try again.";
    case VPNManagerError::staleSession:
      return "Sign in from the Connection screen first.";
    case VPNManagerError::ambiguousConfiguration:
      return "Multiple Orvane VPN configurations require manual resolution.";
  }
  return "";
}

std::string describe(const AppError& error) {
  // One overload for each alternative of AppError; an alternative added there without a matching
  // overload stops std::visit from compiling.
  struct Visitor {
    std::string operator()(const CoreClientError& e) const { return e.errorDescription(); }
    std::string operator()(VPNManagerError e) const { return std::string(errorDescription(e)); }
    std::string operator()(ProviderMessageReplyTimeout) const {
      return std::string(ProviderMessageReplyTimeout::description);
    }
    std::string operator()(TaskCancelled) const { return "The operation was cancelled."; }
    std::string operator()(const PlatformError& e) const {
      // The platform's own text wins. Without one, domain "NEVPNErrorDomain" and code 5 give "The
      // operation couldn't be completed. (NEVPNErrorDomain error 5.)".
      if (!e.description.empty()) return e.description;
      return "The operation couldn't be completed. (" + e.domain + " error " +
             std::to_string(e.code) + ".)";
    }
    std::string operator()(const contract::DecodeError& e) const { return e.message(); }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace orvane::app

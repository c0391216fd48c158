/*
 * Holds the fixed texts of the error cases and builds the two renderings of an error: display()
 * for the text that crosses the boundary, debug() for logs. Case values start at 1 while the text
 * table and the generated name table start at 0, so lookups subtract one. Payloads come in through
 * the named makers, which use the private two-argument constructor; the public one accepts just
 * the cases without payload. carries_message() decides both which text cases that constructor
 * refuses and whether a message is rendered.
 */
#include "core/base/orvane_error.h"

#include <array>
#include <stdexcept>

#include "core/base/text_form.h"

namespace orvane {
namespace {

struct CaseText {
  std::string_view name;
  // For the text cases: the prefix the message follows. For the others: the whole text.
  std::string_view text;
};

// Rows are found by position: case value 1 reads row 0, value 2 reads row 1. A new case needs its
// row at the same place as in the generated list. The texts of the message cases end in a colon
// and a space because display() appends the message directly.
constexpr std::array<CaseText, OrvaneError::kCaseCount> kCases{{
    {"Configuration", "invalid configuration: "},
    {"StaleProfile", "profile configuration changed; rebuild the client from the profile"},
    {"Authentication", "authentication required: "},
    {"Management", "management operation failed: "},
    {"Signal", "signal operation failed: "},
    {"Platform", "platform operation failed: "},
    {"Session", "session operation failed: "},
    {"Panic", "an internal panic was contained"},
    {"SessionExpired", "SSO session expired"},
    {"TenantSelectionRequired", "tenant selection is required"},
    {"StaleTenantSelection", "tenant selection is stale"},
    {"Busy", "tenant operation is already in progress"},
    {"NoTenantMemberships", "no tenant memberships were returned"},
    {"AlreadyEnrolled", "tenant is already enrolled"},
    {"NotEnrolled", "tenant is not enrolled"},
    {"SsoRejected", "SSO session was rejected"},
    {"RetriableListFailure", "tenant membership listing failed"},
    {"RegisterFailure", "tenant registration failed"},
    {"PrincipalMismatch", "a different account already owns this server's profiles"},
    {"PrincipalUnavailable", "the server could not confirm account ownership"},
    {"NoAvailableRedirect", "no available PKCE redirect address"},
    {"InvalidRedirect", "invalid PKCE redirect URL"},
    {"RegistrationRequired", "registration required; the device must re-enrol"},
    {"AccessDenied", "tenant access denied"},
    {"AuthorizationExpiredBeforeConsumed", "tenant authorization expired before consumption"},
    {"TenantOperationConflict", "tenant operation conflicts with durable state"},
    {"ActiveTenantCommitIndeterminate", "active tenant commit is indeterminate"},
    {"SsoResumeInvalidGrant", "SSO resume credential is no longer valid"},
    {"SsoResumeBindingMismatch", "SSO resume credential binding does not match"},
    {"SsoResumeNotSubmitted", "SSO resume request was not submitted"},
    {"SsoResumePossiblySubmitted", "SSO resume request may have been submitted"},
    {"StorageMigration", ""},
    {"TenantMfaRequired", "organization requires a verified second factor"},
    {"TenantMfaSetupRequired",
     "organization requires a second factor; set one up, then sign in again"},
    {"TenantSuspended", "tenant is suspended"},
    {"TenantNoActivePlan", "tenant has no active plan"},
}};

// The table follows the generated cases, entry for entry.
constexpr bool followsGeneratedCases() {
  for (std::size_t i = 0; i < kCases.size(); ++i)
    if (kCases[i].name != kOrvaneErrorCaseNames[i]) return false;
  return true;
}
static_assert(followsGeneratedCases(), "the error texts must follow the interface's cases");

// The kind must be a real case value, from 1 to kCaseCount; 0 would wrap around to a huge index.
std::string_view caseText(OrvaneError::Case kind) {
  return kCases[static_cast<std::size_t>(kind) - 1].text;
}

}  // namespace

// A text case added to the interface must be listed here too; otherwise the public constructor
// would accept it without a message, and both renderings would leave its message out.
bool carries_message(OrvaneError::Case kind) {
  using C = OrvaneError::Case;
  return kind == C::Configuration || kind == C::Authentication || kind == C::Management ||
         kind == C::Signal || kind == C::Platform || kind == C::Session;
}

std::string_view case_name(OrvaneError::Case kind) {
  return kOrvaneErrorCaseNames[static_cast<std::size_t>(kind) - 1];
}

OrvaneError::OrvaneError(Case kind) : kind_(kind) {
  // The text and reason cases must be made with their payload.
  if (carries_message(kind) || kind == Case::StorageMigration) {
    throw std::logic_error("error case needs its payload");
  }
}

// The braces select the private constructor that takes a message; the public one throws for this
// case.
OrvaneError OrvaneError::Configuration(std::string m) {
  return {Case::Configuration, std::move(m)};
}
OrvaneError OrvaneError::Authentication(std::string m) {
  return {Case::Authentication, std::move(m)};
}
OrvaneError OrvaneError::Management(std::string m) {
  return {Case::Management, std::move(m)};
}
OrvaneError OrvaneError::Signal(std::string m) {
  return {Case::Signal, std::move(m)};
}
OrvaneError OrvaneError::Platform(std::string m) {
  return {Case::Platform, std::move(m)};
}
OrvaneError OrvaneError::Session(std::string m) {
  return {Case::Session, std::move(m)};
}

OrvaneError OrvaneError::StorageMigration(state_namespace::StorageMigrationReason reason) {
  // Made with the two-argument constructor, since the public one throws for this case; the reason
  // is filled in before the error leaves the maker.
  OrvaneError error{Case::StorageMigration, {}};
  error.reason_ = reason;
  return error;
}

std::string OrvaneError::display() const {
  // The reason's name is the whole text here, so the table row is not read.
  if (kind_ == Case::StorageMigration) {
    return reason_ ? std::string(state_namespace::variant_name(*reason_)) : std::string();
  }
  std::string text(caseText(kind_));
  // Session with the message "no route" gives "session operation failed: no route"; Busy gives its
  // row's text alone.
  if (carries_message(kind_)) text += message_;
  return text;
}

std::string OrvaneError::debug() const {
  std::string text(case_name(kind_));
  if (carries_message(kind_)) {
    // Quoting escapes line breaks, so a message stays on one log line: Session { message: "no
    // route" }.
    text += " { message: " + debug_quoted(message_) + " }";
  } else if (kind_ == Case::StorageMigration && reason_) {
    text += " { reason: " + std::string(state_namespace::variant_name(*reason_)) + " }";
  }
  return text;
}

}  // namespace orvane

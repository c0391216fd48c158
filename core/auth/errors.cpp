/*
 * Turns failures of tenant operations, the management client, the sign-in and the profile layer
 * into OrvaneError. Tenant errors are looked up in a constant table indexed by the enum's number,
 * which also supplies their names and texts. Client errors, bare or wrapped in a sign-in error,
 * are sorted by shared helpers: a tenant block first, then refused or missing credentials, with
 * Management as the fallback. Nothing here keeps mutable state, so the conversions can be called
 * in any order.
 */
#include "core/auth/errors.h"

#include <array>

namespace orvane::auth {
namespace {

using C = OrvaneError::Case;
using mgmt_client::ClientError;
using mgmt_client::auth::AuthError;

struct Entry {
  std::string_view name;
  std::string_view text;
  // For other kinds the text is reachable only through text(); the converted error holds just the
  // case.
  C kind;  // Configuration carries the text
};

// Rows must stand in the enum's order, because the lookup goes by position and never compares
// names: Busy has the value 5 and so reads the sixth row. A row left out would shift the later
// ones and leave an empty entry at the end.
constexpr std::array<Entry, kTenantListErrorCount> kEntries{{
    {"SessionExpired", "SSO session expired", C::SessionExpired},
    {"SsoRejected", "SSO session was rejected", C::SsoRejected},
    {"RetriableListFailure", "tenant membership listing failed", C::RetriableListFailure},
    {"NoTenantMemberships", "no tenant memberships were returned", C::NoTenantMemberships},
    {"StaleTenantSelection", "tenant selection is stale", C::StaleTenantSelection},
    {"Busy", "tenant operation is already in progress", C::Busy},
    {"StoreFailure", "tenant store operation failed", C::Configuration},
    {"SelectionIdExhausted", "tenant selection identity is exhausted", C::Configuration},
    {"StateUnavailable", "tenant session state is unavailable", C::Configuration},
    {"AlreadyEnrolled", "tenant is already enrolled", C::AlreadyEnrolled},
    {"NotEnrolled", "tenant is not enrolled", C::NotEnrolled},
    {"RegisterFailure", "tenant registration failed", C::RegisterFailure},
    {"PrincipalMismatch", "a different account already owns this server's profiles",
     C::PrincipalMismatch},
    {"PrincipalUnavailable", "the server could not confirm account ownership",
     C::PrincipalUnavailable},
    {"AccessDenied", "tenant access denied", C::AccessDenied},
    {"AuthorizationExpiredBeforeConsumed", "tenant authorization expired before consumption",
     C::AuthorizationExpiredBeforeConsumed},
    {"TenantOperationConflict", "tenant operation conflicts with durable state",
     C::TenantOperationConflict},
    {"TenantMfaRequired", "organization requires a verified second factor", C::TenantMfaRequired},
    {"TenantMfaSetupRequired",
     "organization requires a second factor; set one up, then sign in again",
     C::TenantMfaSetupRequired},
    {"TenantSuspended", "tenant is suspended", C::TenantSuspended},
    {"TenantNoActivePlan", "tenant has no active plan", C::TenantNoActivePlan},
}};

// at() throws std::out_of_range for a number outside the table, such as one cast from a bad
// integer.
const Entry& entry(TenantListError error) {
  return kEntries.at(static_cast<std::size_t>(error));
}

// Any reason other than NoActivePlan is reported as suspended, including one added later.
OrvaneError block_error(const mgmt_client::refusal::TenantBlock& block) {
  return OrvaneError(block.reason == mgmt_client::refusal::TenantBlockReason::NoActivePlan
                         ? C::TenantNoActivePlan
                         : C::TenantSuspended);
}

// Only an RPC failure with one of these two status codes counts as a denial; an RPC error without
// a status, or with another code, does not.
bool denies_credentials(const ClientError& error) {
  const auto* status = error.status();
  return error.kind() == ClientError::Kind::Rpc && status != nullptr &&
         (status->code == rpc::StatusCode::PermissionDenied ||
          status->code == rpc::StatusCode::Unauthenticated);
}

bool needs_credentials(const ClientError& error) {
  return error.kind() == ClientError::Kind::RegistrationRequired ||
         error.kind() == ClientError::Kind::InvalidSetupKey;
}

}  // namespace

std::string_view name(TenantListError error) {
  return entry(error).name;
}

std::string_view text(TenantListError error) {
  return entry(error).text;
}

OrvaneError to_orvane_error(TenantListError error) {
  const auto& e = entry(error);
  // Configuration is the one kind built with its text, which tells apart the rows sharing it, such
  // as StoreFailure and StateUnavailable.
  if (e.kind == C::Configuration) return OrvaneError::Configuration(std::string(e.text));
  return OrvaneError(e.kind);
}

OrvaneError map_client_error(ClientError error) {
  // A TenantBlocked error that carries no block matches neither this test nor the credential
  // tests, and ends as Management.
  if (const auto* block = error.block(); block && error.kind() == ClientError::Kind::TenantBlocked)
    return block_error(*block);
  if (denies_credentials(error) || needs_credentials(error))
    return OrvaneError::Authentication(error.redacted());
  return OrvaneError::Management(error.redacted());
}

OrvaneError map_auth_error(AuthError error) {
  using K = AuthError::Kind;
  switch (error.kind()) {
    case K::Management: {
      // The pointer is dereferenced unchecked, so an error of kind Management must carry its
      // client error.
      const ClientError& inner = *error.client_error();
      if (inner.kind() == ClientError::Kind::TenantBlocked && inner.block())
        return block_error(*inner.block());
      if (denies_credentials(inner) || needs_credentials(inner))
        return OrvaneError::Authentication(inner.redacted());
      // The fallback takes the text of the outer sign-in error, while the credential branch above
      // takes that of the inner one.
      return OrvaneError::Management(error.redacted());
    }
    case K::DelegateFailed:
      // A fixed text stands in for whatever the delegate reported.
      return OrvaneError::Platform("authentication callback failed");
    case K::AccessDenied:
    case K::DeviceCodeExpired:
    case K::FlowExpired:
    case K::Rejected:
    case K::Jwt:
    case K::InvalidAuthorizationEndpoint:
    case K::CallbackFailed:
    case K::CallbackWorkerFailed:
    case K::CallbackRejected:
      return OrvaneError::Authentication(error.redacted());
    case K::NoRedirectAvailable:
      return OrvaneError(C::NoAvailableRedirect);
    // The machine's, not the organization's: the text names the port so the person can free it.
    case K::RedirectPortHeld:
      return OrvaneError::Platform(error.message());
    case K::InvalidRedirect:
      return OrvaneError(C::InvalidRedirect);
    default:
      // A kind not listed above lands here, so a new sign-in failure is reported as Management
      // until it gets its own case.
      return OrvaneError::Management(error.redacted());
  }
}

OrvaneError configuration_error(std::string_view text) {
  return OrvaneError::Configuration(std::string(text));
}

OrvaneError from_profile_error(const profile::OrvaneError& error) {
  switch (error.kind) {
    case profile::OrvaneError::Kind::Configuration:
      return OrvaneError::Configuration(error.text);
    case profile::OrvaneError::Kind::StorageMigration:
      // The reason is carried over by number, plus one: a profile reason of 0 becomes the value 1
      // here. Reordering or inserting a reason in either enum changes what is reported, so both
      // have to move together.
      return OrvaneError::StorageMigration(
          static_cast<state_namespace::StorageMigrationReason>(static_cast<int>(error.reason) + 1));
    case profile::OrvaneError::Kind::Panic:
      // Leaves the switch for the Panic below, which also catches a kind outside the enum.
      break;
  }
  return OrvaneError::Panic();
}

}  // namespace orvane::auth

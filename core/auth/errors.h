// How the authentication facade reports failures to the host: its own tenant-operation errors,
// the management client's and the sign-in's, each turned into the one core API error. No
// conversion logs, and no server message, token or endpoint reaches an error's text.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/orvane_error.h"
#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/client_error.h"
#include "core/profile/orvane_error.h"

namespace orvane::auth {

// The failure of a tenant operation, in this order.
enum class TenantListError : std::uint8_t {
  SessionExpired,
  SsoRejected,
  RetriableListFailure,
  NoTenantMemberships,
  StaleTenantSelection,
  Busy,
  StoreFailure,
  SelectionIdExhausted,
  StateUnavailable,
  AlreadyEnrolled,
  NotEnrolled,
  RegisterFailure,
  PrincipalMismatch,
  PrincipalUnavailable,
  AccessDenied,
  AuthorizationExpiredBeforeConsumed,
  TenantOperationConflict,
  TenantMfaRequired,
  TenantMfaSetupRequired,
  TenantSuspended,
  TenantNoActivePlan,
};
inline constexpr int kTenantListErrorCount = 21;

// The kind's name ("SessionExpired").
std::string_view name(TenantListError error);
std::string_view text(TenantListError error);
OrvaneError to_orvane_error(TenantListError error);

OrvaneError map_client_error(mgmt_client::ClientError error);
OrvaneError map_auth_error(mgmt_client::auth::AuthError error);
OrvaneError configuration_error(std::string_view text);
// The profile layer's errors carry only fixed texts and reasons.
OrvaneError from_profile_error(const profile::OrvaneError& error);

namespace texts {
inline constexpr std::string_view kSessionStateUnavailable =
    "authentication session state is unavailable";
inline constexpr std::string_view kConfigurationUnavailable =
    "authentication configuration is unavailable";
inline constexpr std::string_view kSessionExpired = "SSO session expired";
inline constexpr std::string_view kDeadlineInvalid = "SSO session deadline is invalid";
}  // namespace texts

}  // namespace orvane::auth

// The facade's failures as the host sees them: one table per source, and planted server texts
// that must reach no error text.
#include <gtest/gtest.h>

#include "core/auth/errors.h"

namespace orvane::auth {
namespace {

using C = OrvaneError::Case;
using mgmt_client::ClientError;
using mgmt_client::auth::AuthError;

// The mapping tests place this string wherever a source error takes free text: the message of an
// rpc status, the detail of a setup-key error and the detail of a JSON error. They then search the
// mapped error for it, so a hit means that text chosen by the server would reach the host.
constexpr const char* kPlanted = "planted-server-secret-eyJhbGciOi";

// Walks every tenant-list failure through its three views: the kind's name, its fixed text and the
// host case it becomes. Several kinds may share one host case, so the rows pin the pairing and not
// just the set of cases.
TEST(TenantListErrorTest, EveryKindHasItsTextAndCase) {
  struct Row {
    TenantListError kind;
    const char* name;
    C expected;
    // The kind's own text, and also the message expected on the host error when the case is
    // Configuration.
    const char* text;
  } rows[] = {
      {TenantListError::SessionExpired, "SessionExpired", C::SessionExpired, "SSO session expired"},
      {TenantListError::SsoRejected, "SsoRejected", C::SsoRejected, "SSO session was rejected"},
      {TenantListError::RetriableListFailure, "RetriableListFailure", C::RetriableListFailure,
       "tenant membership listing failed"},
      {TenantListError::NoTenantMemberships, "NoTenantMemberships", C::NoTenantMemberships,
       "no tenant memberships were returned"},
      {TenantListError::StaleTenantSelection, "StaleTenantSelection", C::StaleTenantSelection,
       "tenant selection is stale"},
      {TenantListError::Busy, "Busy", C::Busy, "tenant operation is already in progress"},
      {TenantListError::StoreFailure, "StoreFailure", C::Configuration,
       "tenant store operation failed"},
      {TenantListError::SelectionIdExhausted, "SelectionIdExhausted", C::Configuration,
       "tenant selection identity is exhausted"},
      {TenantListError::StateUnavailable, "StateUnavailable", C::Configuration,
       "tenant session state is unavailable"},
      {TenantListError::AlreadyEnrolled, "AlreadyEnrolled", C::AlreadyEnrolled,
       "tenant is already enrolled"},
      {TenantListError::NotEnrolled, "NotEnrolled", C::NotEnrolled, "tenant is not enrolled"},
      {TenantListError::RegisterFailure, "RegisterFailure", C::RegisterFailure,
       "tenant registration failed"},
      {TenantListError::PrincipalMismatch, "PrincipalMismatch", C::PrincipalMismatch,
       "a different account already owns this server's profiles"},
      {TenantListError::PrincipalUnavailable, "PrincipalUnavailable", C::PrincipalUnavailable,
       "the server could not confirm account ownership"},
      {TenantListError::AccessDenied, "AccessDenied", C::AccessDenied, "tenant access denied"},
      {TenantListError::AuthorizationExpiredBeforeConsumed, "AuthorizationExpiredBeforeConsumed",
       C::AuthorizationExpiredBeforeConsumed, "tenant authorization expired before consumption"},
      {TenantListError::TenantOperationConflict, "TenantOperationConflict",
       C::TenantOperationConflict, "tenant operation conflicts with durable state"},
      {TenantListError::TenantMfaRequired, "TenantMfaRequired", C::TenantMfaRequired,
       "organization requires a verified second factor"},
      {TenantListError::TenantMfaSetupRequired, "TenantMfaSetupRequired", C::TenantMfaSetupRequired,
       "organization requires a second factor; set one up, then sign in again"},
      {TenantListError::TenantSuspended, "TenantSuspended", C::TenantSuspended,
       "tenant is suspended"},
      {TenantListError::TenantNoActivePlan, "TenantNoActivePlan", C::TenantNoActivePlan,
       "tenant has no active plan"},
  };
  // Ties the table to the enum's count, so raising the count without adding a row fails here. A
  // duplicated row would keep the sizes equal and go unnoticed, so check new rows by eye.
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kTenantListErrorCount));
  for (const auto& row : rows) {
    EXPECT_EQ(name(row.kind), row.name);
    EXPECT_EQ(text(row.kind), row.text) << row.name;
    const OrvaneError error = to_orvane_error(row.kind);
    EXPECT_EQ(error.kind(), row.expected) << row.name;
    // Three kinds fall into Configuration (StoreFailure, SelectionIdExhausted, StateUnavailable),
    // and only the message tells them apart. The other cases already say which failure it was, so
    // their message must stay empty.
    EXPECT_EQ(error.message(), row.expected == C::Configuration ? row.text : "") << row.name;
  }
}

// Builds an rpc failure whose status message is the planted text, so each status row also tests
// that the message is dropped.
ClientError status(rpc::StatusCode code) {
  return ClientError::rpc_status(rpc::Status::make(code, kPlanted));
}

// Sets only the reason and leaves the rest of the block at its defaults; the expected case has to
// follow from the reason alone.
ClientError blocked(mgmt_client::refusal::TenantBlockReason reason) {
  mgmt_client::refusal::TenantBlock block;
  block.reason = reason;
  return ClientError::tenant_blocked(block);
}

// Of the rpc statuses, Unauthenticated and PermissionDenied become Authentication, while
// Unavailable and NotFound become Management. A tenant block keeps a case of its own instead of
// being folded into either.
TEST(ErrorMappingTest, ManagementClientErrors) {
  using R = mgmt_client::refusal::TenantBlockReason;
  struct Row {
    const char* label;
    ClientError error;
    C expected;
  } rows[] = {
      {"unauthenticated", status(rpc::StatusCode::Unauthenticated), C::Authentication},
      {"permission denied", status(rpc::StatusCode::PermissionDenied), C::Authentication},
      {"unavailable", status(rpc::StatusCode::Unavailable), C::Management},
      {"not found", status(rpc::StatusCode::NotFound), C::Management},
      {"no active plan", blocked(R::NoActivePlan), C::TenantNoActivePlan},
      {"suspended", blocked(R::Suspended), C::TenantSuspended},
      {"registration required", ClientError::plain(ClientError::Kind::RegistrationRequired),
       C::Authentication},
      {"invalid setup key", ClientError::invalid_setup_key({kPlanted}), C::Authentication},
      {"timeout", ClientError::timeout(mgmt_client::RpcOperation::ListTenants, std::chrono::seconds(10)),
       C::Management},
      {"request build", ClientError::plain(ClientError::Kind::RequestBuild), C::Management},
      {"list too large", ClientError::plain(ClientError::Kind::ListTooLarge), C::Management},
      {"membership rpc", ClientError::tenant_list(mgmt_client::ListRpcError::Other), C::Management},
  };
  for (auto& row : rows) {
    const OrvaneError direct = map_client_error(row.error);
    EXPECT_EQ(direct.kind(), row.expected) << row.label;
    EXPECT_EQ(direct.display().find(kPlanted), std::string::npos) << row.label;
    // The debug form is searched as well as the display form, because a text left out of one could
    // still be printed by the other.
    EXPECT_EQ(direct.debug().find(kPlanted), std::string::npos) << row.label;
    // The same error wrapped by a sign-in keeps its case.
    const OrvaneError wrapped = map_auth_error(AuthError(row.error));
    // Wrapping must not change the outcome: a suspended tenant met during sign-in is still
    // TenantSuspended, not a general authentication failure.
    EXPECT_EQ(wrapped.kind(), row.expected) << row.label;
    EXPECT_EQ(wrapped.display().find(kPlanted), std::string::npos) << row.label;
  }
}

// Refusals and expiries of the sign-in itself become Authentication, as do a bad token, a rejected
// callback and an invalid authorization endpoint. Failures on the device become Platform or one of
// the two redirect cases. Provider, DNS and configuration trouble becomes Management.
TEST(ErrorMappingTest, SignInErrors) {
  using K = AuthError::Kind;
  struct Row {
    AuthError error;
    C expected;
  } rows[] = {
      {AuthError::of(K::DelegateFailed), C::Platform},
      {AuthError::of(K::AccessDenied), C::Authentication},
      {AuthError::of(K::DeviceCodeExpired), C::Authentication},
      {AuthError::of(K::FlowExpired), C::Authentication},
      {AuthError::of(K::Rejected), C::Authentication},
      {AuthError::jwt(mgmt_client::auth::JwtValidationError::AudienceMismatch), C::Authentication},
      {AuthError::of(K::InvalidAuthorizationEndpoint), C::Authentication},
      {AuthError::callback_rejected(mgmt_client::auth::CallbackRejection::InvalidState),
       C::Authentication},
      {AuthError::of(K::NoRedirectAvailable), C::NoAvailableRedirect},
      {AuthError::redirect_port_held({"::1", 53180}), C::Platform},
      {AuthError::of(K::InvalidRedirect), C::InvalidRedirect},
      {AuthError::of(K::EmptyRefreshCredential), C::Management},
      {AuthError::of(K::InvalidManagementEndpoint), C::Management},
      {AuthError::of(K::ManagementDns), C::Management},
      {AuthError::http_status(mgmt_client::auth::IdpStage::PkceToken, 500), C::Management},
      {AuthError::invalid_json(mgmt_client::auth::IdpStage::Refresh, {kPlanted}), C::Management},
      {AuthError::incomplete_provider_config(mgmt_client::auth::AuthFlowKind::Pkce, "client_id"),
       C::Management},
  };
  for (auto& row : rows) {
    const OrvaneError mapped = map_auth_error(row.error);
    EXPECT_EQ(mapped.kind(), row.expected) << row.error.message();
    // Only the invalid JSON row carries the planted text, so this search has something to find
    // there alone. Give a new row the planted text if its error can hold text from a server.
    EXPECT_EQ(mapped.display().find(kPlanted), std::string::npos);
  }
  // A failed callback and a held port both map to Platform, so these two checks on the message are
  // what keeps them distinguishable.
  EXPECT_EQ(map_auth_error(AuthError::of(K::DelegateFailed)).message(),
            "authentication callback failed");
  // The address and port come from the error: {"::1", 53180} must appear as port 53180 on [::1],
  // with the IPv6 address in brackets.
  EXPECT_EQ(map_auth_error(AuthError::redirect_port_held({"::1", 53180})).message(),
            "another program holds port 53180 on [::1], where the browser sign-in receives its "
            "answer (the organization's redirect address); close that program, then sign in again");
}

}  // namespace
}  // namespace orvane::auth

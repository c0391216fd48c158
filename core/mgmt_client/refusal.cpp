/*
 * Reads the binary details of a failed RPC and sorts the failure into a tenant block, a second
 * factor refusal or a required tenant MFA. All three checks go through management_reason, which
 * decodes the details as a google.rpc.Status and picks the first ErrorInfo from the management
 * domain, along with a retry delay if there is one. Each check also requires the RPC code to fit,
 * so a reason string under the wrong code is ignored. Details that can't be decoded or matched
 * give an empty result or false, not an error.
 */
#include "core/mgmt_client/refusal.h"

#include <array>

#include "core/mgmt_client/wire_check.h"
#include "proto/control/error_details.pb.h"

namespace orvane::mgmt_client::refusal {
namespace {

// Type URLs are compared as whole strings, so the same type under another prefix is skipped.
constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";
constexpr std::string_view kRetryInfoType = "type.googleapis.com/google.rpc.RetryInfo";

std::optional<RetryDelay> first_retry_delay(const google::rpc::Status& status) {
  for (const auto& any : status.details()) {
    if (any.type_url() != kRetryInfoType) continue;
    auto info = proto::decode<google::rpc::RetryInfo>(any.value());
    // The first RetryInfo decides. If it can't be decoded or holds no delay, the result is empty
    // and later entries are not tried.
    if (!info || !info->has_retry_delay()) return std::nullopt;
    const auto seconds = info->retry_delay().seconds();
    // The cast turns a negative value into a large one, -1 into 4294967295, so the single upper
    // bound below rejects both negative nanos and those of a full second or more.
    const auto nanos = static_cast<std::uint32_t>(info->retry_delay().nanos());
    if (seconds < 0 || nanos >= 1'000'000'000u) return std::nullopt;
    return RetryDelay{static_cast<std::uint64_t>(seconds), nanos};
  }
  return std::nullopt;
}

struct FactorRow {
  SecondFactorRefusal::Kind kind;
  rpc::StatusCode code;
  std::string_view reason;
  std::string_view text;
};

using K = SecondFactorRefusal::Kind;
using C = rpc::StatusCode;
// SecondFactorRefusal::text() uses the kind as an index into this table, so the rows must stand in
// the order of the Kind values, counted from 0. A new kind needs its row at the matching place and
// a larger array size.
constexpr std::array<FactorRow, 9> kFactorRows{{
    {K::CodeInvalid, C::InvalidArgument, "SECOND_FACTOR_CODE_INVALID",
     "second factor code was not accepted"},
    {K::Throttled, C::ResourceExhausted, "SECOND_FACTOR_THROTTLED",
     "too many second factor attempts"},
    {K::SessionInvalid, C::Unauthenticated, "SECOND_FACTOR_SESSION_INVALID",
     "sign-in cannot take a second factor"},
    {K::MethodUnavailable, C::FailedPrecondition, "SECOND_FACTOR_METHOD_UNAVAILABLE",
     "second factor method is unavailable"},
    {K::KeyRejected, C::InvalidArgument, "SECOND_FACTOR_KEY_REJECTED",
     "security key answer was not accepted"},
    {K::AlreadySetUp, C::FailedPrecondition, "SECOND_FACTOR_ALREADY_SET_UP",
     "second factor is already set up"},
    {K::EmailNotVerified, C::FailedPrecondition, "SECOND_FACTOR_EMAIL_NOT_VERIFIED",
     "email address is not verified"},
    {K::EmailAlreadyVerified, C::AlreadyExists, "SECOND_FACTOR_EMAIL_ALREADY_VERIFIED",
     "email address is already verified"},
    {K::LimitReached, C::FailedPrecondition, "SECOND_FACTOR_LIMIT_REACHED",
     "security key limit reached"},
}};

}  // namespace

// Every value except Suspended gets the plan text, so a new reason needs its own branch.
std::string_view display(TenantBlockReason reason) {
  return reason == TenantBlockReason::Suspended ? "tenant is suspended"
                                                : "tenant has no active plan";
}

std::string TenantBlock::text() const {
  return "management refused the device: " + std::string(display(reason));
}

std::string_view SecondFactorRefusal::text() const {
  // There is no bounds check; kind must be one of the values that have a row.
  return kFactorRows[static_cast<std::size_t>(kind)].text;
}

std::optional<ManagementReason> management_reason(std::string_view details) {
  auto status = proto::decode<google::rpc::Status>(details);
  if (!status) return std::nullopt;
  for (const auto& any : status->details()) {
    if (any.type_url() != kErrorInfoType) continue;
    auto info = proto::decode<google::rpc::ErrorInfo>(any.value());
    // An ErrorInfo that is broken or from another domain is passed over, so a later one can still
    // match.
    if (!info || info->domain() != MANAGEMENT_ERROR_DOMAIN) continue;
    // The delay is searched for in the whole status, so a RetryInfo may stand before or after the
    // ErrorInfo.
    return ManagementReason{info->reason(), first_retry_delay(*status)};
  }
  return std::nullopt;
}

// The code is tested first, so details are decoded only for PermissionDenied. A management reason
// other than the two below gives an empty result.
std::optional<TenantBlock> tenant_block(const rpc::Status& status) {
  if (status.code != rpc::StatusCode::PermissionDenied) return std::nullopt;
  auto reason = management_reason(status.details);
  if (!reason) return std::nullopt;
  if (reason->reason == "TENANT_SUSPENDED") {
    return TenantBlock{reason->retry_delay, TenantBlockReason::Suspended};
  }
  if (reason->reason == "TENANT_NO_ACTIVE_PLAN") {
    return TenantBlock{reason->retry_delay, TenantBlockReason::NoActivePlan};
  }
  return std::nullopt;
}

std::optional<SecondFactorRefusal> second_factor_refusal(const rpc::Status& status) {
  auto reason = management_reason(status.details);
  if (!reason) return std::nullopt;
  for (const auto& row : kFactorRows) {
    // Both code and reason must match: SECOND_FACTOR_THROTTLED under InvalidArgument finds no row.
    if (row.code != status.code || row.reason != reason->reason) continue;
    SecondFactorRefusal out{row.kind, std::nullopt};
    // Only throttling passes the delay on; for other kinds retry_after stays empty even if the
    // server sent one.
    if (row.kind == K::Throttled) out.retry_after = reason->retry_delay;
    return out;
  }
  return std::nullopt;
}

// Shares its code with tenant_block, so the reason string alone separates the two, and at most one
// of them matches a given status.
bool is_tenant_mfa_required_reason(const rpc::Status& status) {
  if (status.code != rpc::StatusCode::PermissionDenied) return false;
  auto reason = management_reason(status.details);
  return reason && reason->reason == "TENANT_MFA_REQUIRED";
}

}  // namespace orvane::mgmt_client::refusal

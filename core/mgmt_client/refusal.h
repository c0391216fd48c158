// Reading the structured details of a management refusal: tenant blocks, second-factor
// refusals, and the organisation's demand for a second factor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/grpc/status.h"

namespace orvane::mgmt_client::refusal {

// The error domain the management service writes into its ErrorInfo details.
inline constexpr std::string_view MANAGEMENT_ERROR_DOMAIN = "control.orvane.net";
inline constexpr std::string_view TENANT_MFA_REQUIRED_TEXT =
    "this organization requires a second factor this sign-in has not proved";

// A server-stated delay, kept as received (seconds non-negative, nanos below one second).
struct RetryDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

struct ManagementReason {
  std::string reason;
  std::optional<RetryDelay> retry_delay;
};

enum class TenantBlockReason : std::uint8_t { Suspended, NoActivePlan };
std::string_view display(TenantBlockReason reason);

struct TenantBlock {
  std::optional<RetryDelay> retry_after;
  TenantBlockReason reason = TenantBlockReason::Suspended;
  // "management refused the device: tenant is suspended"; the delay is not shown.
  std::string text() const;
  friend bool operator==(const TenantBlock&, const TenantBlock&) = default;
};

struct SecondFactorRefusal {
  enum class Kind : std::uint8_t {
    CodeInvalid,
    Throttled,
    SessionInvalid,
    MethodUnavailable,
    KeyRejected,
    AlreadySetUp,
    EmailNotVerified,
    EmailAlreadyVerified,
    LimitReached,
  };
  Kind kind = Kind::CodeInvalid;
  // Throttled only.
  std::optional<RetryDelay> retry_after;
  std::string_view text() const;
  friend bool operator==(const SecondFactorRefusal&, const SecondFactorRefusal&) = default;
};

// Never fails: malformed details, entries of another domain and bad delays end as none.
std::optional<ManagementReason> management_reason(std::string_view details);
std::optional<TenantBlock> tenant_block(const rpc::Status& status);
std::optional<SecondFactorRefusal> second_factor_refusal(const rpc::Status& status);
bool is_tenant_mfa_required_reason(const rpc::Status& status);

}  // namespace orvane::mgmt_client::refusal

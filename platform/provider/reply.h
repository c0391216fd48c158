// The one record with which the provider answers every request of the desktop application, and
// its exact JSON: one object, "type" naming the kind, then the kind's members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/diagnostics.h"
#include "contract/peer.h"
#include "contract/preferences.h"
#include "contract/selection_migration.h"
#include "contract/tenant.h"
#include "contract/tunnel_state.h"
#include "platform/provider/core/selection_records.h"
#include "platform/provider/core/step_up.h"

namespace orvane::provider {

struct DesktopTenantBlock {
  std::string reason;
  std::optional<std::uint64_t> nextAttemptEpochMs;
  friend bool operator==(const DesktopTenantBlock&, const DesktopTenantBlock&) = default;
};

struct DesktopDiagnostics {
  std::string appVersion;
  std::string daemonVersion;
  std::uint64_t uptimeSecs = 0;
  std::string socketAddress;
  bool daemonRunning = false;
  std::optional<bool> lazyConnectionEnabled;
  std::string providerBuild;
  std::uint32_t ipcContractVersion = 0;
  std::optional<DesktopTenantBlock> tenantBlock;
  // The management and rendezvous connections as the core last saw them; absent without a
  // running core. Readers that predate it ignore the member.
  std::optional<contract::ControlPlaneDiag> controlPlane;
  friend bool operator==(const DesktopDiagnostics&, const DesktopDiagnostics&) = default;
};

namespace replies {
struct Preferences {
  contract::AdvancedPrefsDTO committed;
  std::string managementUrl;
  bool preSharedKeySet = false;
  std::string adminUrl;
};
struct TenantChoices {
  std::string selectionId;
  std::vector<contract::TenantInfoDTO> tenants;
};
struct CurrentTenant {
  std::optional<contract::TenantInfoDTO> tenant;
};
struct SsoStatus {
  std::string state;
  std::optional<std::string> url;
};
struct SsoCompletion {
  std::string kind;
  std::optional<std::string> email;
};
struct SsoSessionRemaining {
  std::optional<std::uint64_t> seconds;
};
struct SsoRestoreTerminal {
  std::string requestId;
  std::string outcomeCode;
};
struct InteractiveOwnerTerminal {
  std::string requestId;
  std::string outcomeCode;
};
struct Error {
  std::string code;
  std::string message;
};
struct Ok {};
}  // namespace replies

class DesktopProviderReply {
 public:
  using Value = std::variant<contract::TunnelState, contract::PeerSnapshot, contract::PeerSessionSnapshot,
                             NetworksPublication, replies::Preferences, replies::TenantChoices,
                             replies::CurrentTenant, DesktopDiagnostics, replies::SsoStatus,
                             replies::SsoCompletion, replies::SsoSessionRemaining,
                             replies::SsoRestoreTerminal, replies::InteractiveOwnerTerminal,
                             contract::SelectionMigrationInspectionDTO, SecondFactorStepUpStatus,
                             SecondFactorRelease, replies::Error, replies::Ok>;

  template <typename T>
  requires std::is_constructible_v<Value, T> DesktopProviderReply(T payload) : value_(std::move(payload)) {}

  static DesktopProviderReply error(std::string code, std::string message) {
    return replies::Error{std::move(code), std::move(message)};
  }
  static DesktopProviderReply ok() { return replies::Ok{}; }

  const Value& value() const { return value_; }
  // The reply's "type".
  std::string_view kind() const;
  // The JSON text; fails only when a nested value has no JSON form (a non-finite number).
  tl::expected<std::string, std::string> encode() const;

 private:
  Value value_;
};

}  // namespace orvane::provider

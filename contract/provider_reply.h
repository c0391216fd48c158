// The provider's answer to one request, and its older response shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "contract/auth_ipc.h"
#include "contract/codec.h"
#include "contract/diagnostics.h"
#include "contract/enum_text.h"
#include "contract/memory_stats.h"
#include "contract/network_resource.h"
#include "contract/peer.h"
#include "contract/preferences.h"
#include "contract/second_factor.h"
#include "contract/selection_migration.h"
#include "contract/selection_receipt.h"
#include "contract/tenant.h"
#include "contract/tenant_transition_messages.h"
#include "contract/tunnel_state.h"

namespace orvane::contract {

// Numbered differently from ProviderReply::Case: ok is 23 and error 24 here, while Case has error
// at 23 and ok at 24, and value 1 is called peers instead of peerSnapshot. Going from one to the
// other needs a mapping by case, since a numeric cast would turn an error into ok.
enum class ReplyKind {
  status,
  peers,
  peerSessionSnapshot,
  networks,
  memoryStats,
  diagnostics,
  preferences,
  tenantChoices,
  ssoIdentity,
  ssoCompletion,
  ssoCapability,
  authorizationUrl,
  remainingSeconds,
  currentTenant,
  tenantTransitionStart,
  tenantTransitionStatus,
  tenantTransitionCancel,
  tenantTransitionReconcile,
  ssoClearOutcome,
  selectionMigration,
  selectionReceipt,
  secondFactorStepUp,
  secondFactorRelease,
  ok,
  error,
};

template <>
struct EnumText<ReplyKind> {
  // Follows the order of ReplyKind, so names[24] is "error" just as ReplyKind::error is 24. A new
  // kind needs its text at the same position and a larger array size: too many initializers fail
  // to compile, but too few leave empty strings at the end without any diagnostic.
  static constexpr std::array<std::string_view, 25> names{"status",
                                                          "peers",
                                                          "peerSessionSnapshot",
                                                          "networks",
                                                          "memoryStats",
                                                          "diagnostics",
                                                          "preferences",
                                                          "tenantChoices",
                                                          "ssoIdentity",
                                                          "ssoCompletion",
                                                          "ssoCapability",
                                                          "authorizationUrl",
                                                          "remainingSeconds",
                                                          "currentTenant",
                                                          "tenantTransitionStart",
                                                          "tenantTransitionStatus",
                                                          "tenantTransitionCancel",
                                                          "tenantTransitionReconcile",
                                                          "ssoClearOutcome",
                                                          "selectionMigration",
                                                          "selectionReceipt",
                                                          "secondFactorStepUp",
                                                          "secondFactorRelease",
                                                          "ok",
                                                          "error"};
};

// Payloads of reply cases that are not records of their own.
namespace reply {
// The wrapper gives this case a type of its own, which lets the variant pick the alternative from
// the payload's type alone.
struct SsoCapability {
  bool supported = false;
  bool operator==(const SsoCapability&) const = default;
};
struct AuthorizationUrl {
  std::string url;
  bool operator==(const AuthorizationUrl&) const = default;
};
// An empty optional and zero are different answers: a reply with no value compares unequal to one
// holding 0.
struct RemainingSeconds {
  std::optional<std::uint32_t> seconds;
  bool operator==(const RemainingSeconds&) const = default;
};
// An absent tenant is still a currentTenant reply, at index 13 of ProviderReply::Value, and is not
// reported as an error or as ok.
struct CurrentTenant {
  std::optional<TenantInfoDTO> tenant;
  bool operator==(const CurrentTenant&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
// With no fields, two Ok values are equal; the active alternative carries the whole meaning.
struct Ok {
  bool operator==(const Ok&) const = default;
};
}  // namespace reply

// ProviderReply names this class in a constructor parameter and a return type before it is
// defined; declarations like those accept an incomplete type.
class ProviderResponse;

// Holds one payload in value_ and derives the case from the active alternative, so there is no
// separate tag to keep in step. It has no default constructor, which means a payload or a
// ProviderResponse has to be supplied to create one.
class ProviderReply {
 public:
  // Cases in declaration order; the value's alternative index is the case.
  enum class Case {
    // Must match Value entry by entry. For example, networks is fourth in both lists, so a vector
    // of NetworkResource has index 3 and reports Case::networks. Changing only one list shifts the
    // later cases and still compiles.
    status,
    peerSnapshot,
    peerSessionSnapshot,
    networks,
    memoryStats,
    diagnostics,
    preferences,
    tenantChoices,
    ssoIdentity,
    ssoCompletion,
    ssoCapability,
    authorizationUrl,
    remainingSeconds,
    currentTenant,
    tenantTransitionStart,
    tenantTransitionStatus,
    tenantTransitionCancel,
    tenantTransitionReconcile,
    ssoClearOutcome,
    selectionMigration,
    selectionReceipt,
    secondFactorStepUp,
    secondFactorRelease,
    error,
    ok,
  };
  using Value =
      std::variant<TunnelState, PeerSnapshot, PeerSessionSnapshot, std::vector<NetworkResource>,
                   MemoryStatsDTO, CoreDiagnostics, PreferencesSnapshotDTO, TenantChoicesDTO,
                   SsoIdentityDTO, SsoAuthCompletionDTO, reply::SsoCapability,
                   reply::AuthorizationUrl, reply::RemainingSeconds, reply::CurrentTenant,
                   TenantTransitionStartReply, TenantTransitionStatusReply,
                   TenantTransitionCancelReply, TenantTransitionReconcileReply, SsoClearAck,
                   SelectionMigrationInspectionDTO, SelectionReceiptDTO, SecondFactorStepUpDTO,
                   SecondFactorReleaseDTO, reply::Error, reply::Ok>;

  // Left implicit on purpose of use: the factories below return a bare payload and rely on this
  // conversion. The constraint removes the constructor from overload resolution for types that
  // Value cannot be built from, so a wrong payload fails at the call. The payload is taken by
  // value and then moved into the variant.
  template <typename Payload>
  requires std::is_constructible_v<Value, Payload> ProviderReply(Payload payload)
      : value_(std::move(payload)) {}
  // Explicit, unlike the payload constructor, so an older response does not turn into a reply
  // unless the caller writes the conversion out.
  explicit ProviderReply(const ProviderResponse& response);

  // The factories name the case at the call site. The tenant transition, selection and
  // second-factor cases have none and are created by passing their record to the converting
  // constructor.
  static ProviderReply status(TunnelState state) { return state; }
  static ProviderReply peerSnapshot(PeerSnapshot snapshot) { return snapshot; }
  static ProviderReply peerSessionSnapshot(PeerSessionSnapshot snapshot) { return snapshot; }
  static ProviderReply networks(std::vector<NetworkResource> networks) { return networks; }
  static ProviderReply memoryStats(MemoryStatsDTO stats) { return stats; }
  static ProviderReply diagnostics(CoreDiagnostics diagnostics) { return diagnostics; }
  static ProviderReply preferences(PreferencesSnapshotDTO snapshot) { return snapshot; }
  static ProviderReply tenantChoices(std::string selectionId, std::vector<TenantInfoDTO> tenants,
                                     std::optional<TenantInfoDTO> currentTenant) {
    // The braces fill the record by position, so the argument order has to follow the fields of
    // TenantChoicesDTO.
    return TenantChoicesDTO{std::move(selectionId), std::move(tenants), std::move(currentTenant)};
  }
  static ProviderReply ssoIdentity(SsoIdentityDTO identity) { return identity; }
  static ProviderReply ssoCompletion(SsoAuthCompletionDTO completion) { return completion; }
  static ProviderReply ssoCapability(bool supported) { return reply::SsoCapability{supported}; }
  static ProviderReply authorizationUrl(std::string url) {
    return reply::AuthorizationUrl{std::move(url)};
  }
  static ProviderReply remainingSeconds(std::optional<std::uint32_t> seconds) {
    return reply::RemainingSeconds{seconds};
  }
  static ProviderReply currentTenant(std::optional<TenantInfoDTO> tenant) {
    return reply::CurrentTenant{std::move(tenant)};
  }
  static ProviderReply ssoClearOutcome(SsoClearAck ack) { return ack; }
  static ProviderReply error(std::string code, std::string message) {
    return reply::Error{std::move(code), std::move(message)};
  }
  static ProviderReply ok() { return reply::Ok{}; }

  const Value& value() const { return value_; }
  // The cast is unchecked and correct only while Case and Value share one order: a reply::Error
  // sits at index 23, which is Case::error.
  Case replyCase() const { return static_cast<Case>(value_.index()); }
  // Cannot be a cast of replyCase(), because ok and error have swapped numbers in ReplyKind.
  ReplyKind kind() const;

  // The older shape; peer session snapshots, memory figures and diagnostics do not survive.
  ProviderResponse legacyResponse() const;

  std::string description() const;
  std::string debugDescription() const { return description(); }
  // Compares the active alternative first and then the payload, so replies of different cases are
  // unequal whatever they contain.
  bool operator==(const ProviderReply&) const = default;

 private:
  Value value_;
};

// Built like ProviderReply, but with 22 cases instead of 25: it has no peer session snapshot,
// memory figures or diagnostics, and its peers case holds a plain vector of Peer where the newer
// type holds a PeerSnapshot.
class ProviderResponse {
 public:
  // Has its own numbering, tied to the Value below and not to ProviderReply::Case. ssoIdentity is
  // 5 here and 8 there, so an index from one class must not be used with the other.
  enum class Case {
    status,
    peers,
    networks,
    preferences,
    tenantChoices,
    ssoIdentity,
    ssoCompletion,
    ssoCapability,
    authorizationUrl,
    remainingSeconds,
    currentTenant,
    tenantTransitionStart,
    tenantTransitionStatus,
    tenantTransitionCancel,
    tenantTransitionReconcile,
    ssoClearOutcome,
    selectionMigration,
    selectionReceipt,
    secondFactorStepUp,
    secondFactorRelease,
    error,
    ok,
  };
  using Value =
      std::variant<TunnelState, std::vector<Peer>, std::vector<NetworkResource>,
                   PreferencesSnapshotDTO, TenantChoicesDTO, SsoIdentityDTO, SsoAuthCompletionDTO,
                   reply::SsoCapability, reply::AuthorizationUrl, reply::RemainingSeconds,
                   reply::CurrentTenant, TenantTransitionStartReply, TenantTransitionStatusReply,
                   TenantTransitionCancelReply, TenantTransitionReconcileReply, SsoClearAck,
                   SelectionMigrationInspectionDTO, SelectionReceiptDTO, SecondFactorStepUpDTO,
                   SecondFactorReleaseDTO, reply::Error, reply::Ok>;

  // Implicit and constrained in the same way as the ProviderReply constructor, so a payload record
  // can be returned directly where a ProviderResponse is expected.
  template <typename Payload>
  requires std::is_constructible_v<Value, Payload> ProviderResponse(Payload payload)
      : value_(std::move(payload)) {}

  const Value& value() const { return value_; }
  Case responseCase() const { return static_cast<Case>(value_.index()); }

  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const ProviderResponse&) const = default;

 private:
  Value value_;
};

ORVANE_CONTRACT_DECLARE_JSON(ReplyKind)
ORVANE_CONTRACT_DECLARE_JSON(ProviderReply)
ORVANE_CONTRACT_DECLARE_JSON(ProviderResponse)

}  // namespace orvane::contract

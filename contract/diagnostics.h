// The core's health as the provider reports it, and an organisation's block status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

enum class TenantBlockReason { suspended, noActivePlan };

template <>
struct EnumText<TenantBlockReason> {
  // Same order as the enumerators: a reason inserted in the middle of one list must go to the same
  // place in the other.
  static constexpr std::array<std::string_view, 2> names{"suspended", "noActivePlan"};
};

struct TenantBlockStatus {
  TenantBlockReason reason = TenantBlockReason::suspended;
  // No value means that no next attempt was given, which is not the same as a time of 0.
  std::optional<std::uint64_t> nextAttemptEpochMs;
  bool operator==(const TenantBlockStatus&) const = default;
};

// `unknown` stands for a state that was reported but not recognised. A state that was not reported
// at all is an empty optional in `ControlPlaneDiag`.
enum class MgmtState { connected, backingOff, disconnected, unknown };
enum class SignalState { connected, connecting, dead, unknown };
// Has no `unknown`, so code that switches over it needs no such case, but neither is there a value
// to hold a state outside these five.
enum class CoreSessionState { idle, connecting, connected, disconnecting, needsLogin };

// Construction from text gives no value for an unknown text; only JSON decoding falls back.
template <>
struct EnumText<MgmtState> {
  // `unknown` is also an ordinary name in this table: the text `"unknown"` and an unfamiliar text
  // both decode to the same enumerator.
  static constexpr std::array<std::string_view, 4> names{"connected", "backingOff", "disconnected",
                                                         "unknown"};
};
template <>
struct EnumText<SignalState> {
  static constexpr std::array<std::string_view, 4> names{"connected", "connecting", "dead",
                                                         "unknown"};
};
template <>
struct EnumText<CoreSessionState> {
  static constexpr std::array<std::string_view, 5> names{"idle", "connecting", "connected",
                                                         "disconnecting", "needsLogin"};
};

struct CoreBuildInfo {
  std::string coreVersion;
  bool operator==(const CoreBuildInfo&) const = default;
};

// Each member stands alone: an empty one was not reported, and says nothing about the others. Do
// not read an empty state as disconnected.
struct ControlPlaneDiag {
  std::optional<MgmtState> mgmtState;
  std::optional<std::uint64_t> mgmtLastSyncEpochMs;
  std::optional<std::uint32_t> mgmtReconnects;
  std::optional<SignalState> signalState;
  std::optional<std::uint64_t> streamAgeMs;
  std::optional<std::uint64_t> netmapRev;

  // Asks whether members are present, not what they hold: `mgmtReconnects` set to 0 already makes
  // the record not empty. A member added to the struct must be added here, or a record holding
  // only that member would pass for empty and could make `isBuildOnly` true.
  bool isEmpty() const {
    return !mgmtState && !mgmtLastSyncEpochMs && !mgmtReconnects && !signalState && !streamAgeMs &&
           !netmapRev;
  }
  bool operator==(const ControlPlaneDiag&) const = default;
};

// As in `ControlPlaneDiag`, an empty member means not reported; an address can therefore be
// present without a state.
struct ConnectionDiag {
  std::optional<CoreSessionState> state;
  std::optional<std::uint64_t> uptimeMs;
  std::optional<std::string> ip;
  std::optional<std::int32_t> mtu;
  std::optional<std::string> iface;
  bool operator==(const ConnectionDiag&) const = default;
};

struct HostDnsDiag {
  std::vector<std::string> resolvers;
  std::optional<std::uint64_t> lastResolveEpochMs;
  // The same default as the reader's, so an absent flag and a default record agree.
  bool producedNoAddresses = false;
  bool operator==(const HostDnsDiag&) const = default;
};

struct NsGroupDiag {
  std::string domain;
  std::vector<std::string> upstreams;
  bool searchDomain = false;
  bool disabled = false;
  std::uint32_t failures = 0;
  bool operator==(const NsGroupDiag&) const = default;
};

// The first three members are always there, if only with empty contents; the optional ones
// separate a part that was not reported from one reported as empty.
struct CoreDiagnostics {
  CoreBuildInfo build;
  ControlPlaneDiag controlPlane;
  ConnectionDiag connection;
  std::optional<HostDnsDiag> hostDns;
  std::optional<bool> lazyConnectionEnabled;
  std::optional<std::vector<NsGroupDiag>> nsGroups;
  std::optional<TenantBlockStatus> tenantBlock;

  // Sets the version and leaves all else at its defaults, so `isBuildOnly` is true for the result.
  // The version is taken by value and moved in.
  static CoreDiagnostics buildOnly(std::string coreVersion) {
    CoreDiagnostics diagnostics;
    diagnostics.build.coreVersion = std::move(coreVersion);
    return diagnostics;
  }
  // Looks at the control plane and the connection's state only. A report with a host DNS record or
  // an address but neither of those still counts as build only, while a state of `idle` is enough
  // to make it false.
  bool isBuildOnly() const { return controlPlane.isEmpty() && !connection.state; }
  std::string debugDescription() const;
  bool operator==(const CoreDiagnostics&) const = default;
};

ORVANE_CONTRACT_DECLARE_JSON(TenantBlockReason)
ORVANE_CONTRACT_DECLARE_JSON(TenantBlockStatus)
ORVANE_CONTRACT_DECLARE_JSON(MgmtState)
ORVANE_CONTRACT_DECLARE_JSON(SignalState)
ORVANE_CONTRACT_DECLARE_JSON(CoreSessionState)
ORVANE_CONTRACT_DECLARE_JSON(CoreBuildInfo)
ORVANE_CONTRACT_DECLARE_JSON(ControlPlaneDiag)
ORVANE_CONTRACT_DECLARE_JSON(ConnectionDiag)
ORVANE_CONTRACT_DECLARE_JSON(HostDnsDiag)
ORVANE_CONTRACT_DECLARE_JSON(NsGroupDiag)
ORVANE_CONTRACT_DECLARE_JSON(CoreDiagnostics)

}  // namespace orvane::contract

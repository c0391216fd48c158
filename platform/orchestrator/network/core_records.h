// The core's records that the provider converts into contract records (the platform-side forms
// of the core API's records). Plain values; the core seam fills them. The tunnel configuration
// and peer records are the seam's own (CoreTunnelConfig, CorePeerInfo).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/orchestrator/core_seam.h"

namespace orvane::provider {

// Here unknown comes first and is the zero value; in CoreMgmtState and CoreSignalState it comes
// last, so a zeroed value of those reads as connected.
enum class CoreNetworkStatus { unknown, idle, connecting, connected };

struct CoreDomainInfo {
  std::string domain;
  std::vector<std::string> resolvedIps;
  friend bool operator==(const CoreDomainInfo&, const CoreDomainInfo&) = default;
};

// Equality compares each field, including the order of domains and of their addresses, so the same
// domains in another order count as a change.
struct CoreNetworkInfo {
  std::string name;
  std::string network;
  std::optional<std::string> peer;
  CoreNetworkStatus status = CoreNetworkStatus::unknown;
  bool selected = false;
  std::vector<CoreDomainInfo> domains;
  friend bool operator==(const CoreNetworkInfo&, const CoreNetworkInfo&) = default;
};

enum class CoreMgmtState { connected, backingOff, disconnected, unknown };
enum class CoreSignalState { connected, connecting, dead, unknown };
enum class CoreTenantBlockReason { suspended, noActivePlan };

// An empty optional means the value was not reported, which differs from a reported 0:
// mgmtReconnects of 0 says there were no reconnects.
struct CoreControlPlaneDiag {
  std::optional<CoreMgmtState> mgmtState;
  std::optional<std::uint64_t> mgmtLastSyncEpochMs;
  std::optional<std::uint32_t> mgmtReconnects;
  std::optional<CoreSignalState> signalState;
  std::optional<std::uint64_t> streamAgeMs;
  std::optional<std::uint64_t> netmapRev;
};

struct CoreConnectionDiag {
  std::optional<CoreSessionState> state;
  std::optional<std::uint64_t> uptimeMs;
  std::optional<std::string> ip;
  std::optional<std::int32_t> mtu;
  std::optional<std::string> iface;
};

// producedNoAddresses is a plain bool, so false cannot be told from not reported; only the absence
// of the whole record in CoreDiagnosticsRecord says that.
struct CoreHostDnsDiag {
  std::vector<std::string> resolvers;
  std::optional<std::uint64_t> lastResolveEpochMs;
  bool producedNoAddresses = false;
};

struct CoreNsGroupDiag {
  std::string domain;
  std::vector<std::string> upstreams;
  bool searchDomain = false;
  bool disabled = false;
  std::uint32_t failures = 0;
};

// The default reason is a real one, so a default-made record already reads as suspended. Whether a
// block exists is told only by the optional that holds this record.
struct CoreTenantBlockDiag {
  CoreTenantBlockReason reason = CoreTenantBlockReason::suspended;
  std::optional<std::uint64_t> nextAttemptEpochMs;
};

// nsGroups separates an absent list from an empty one, so test the optional before reading its
// size.
struct CoreDiagnosticsRecord {
  std::string coreVersion;
  CoreControlPlaneDiag controlPlane;
  CoreConnectionDiag connection;
  std::optional<CoreHostDnsDiag> hostDns;
  std::optional<bool> lazyConnectionEnabled;
  std::optional<std::vector<CoreNsGroupDiag>> nsGroups;
  std::optional<CoreTenantBlockDiag> tenantBlock;
};

enum class CoreSelectionMigrationStatus { ready, attributionRequired, conflict, invalidData };
enum class CoreSelectionRecordState { absent, valid, invalid };
enum class CoreSelectionMigrationChoiceKind { keepCanonical, importLegacy, resetToDeselectAll };

// deselectAll is separate from the count: a count of 0 with deselectAll set does not mean that
// everything is selected.
struct CoreSelectionSummary {
  std::uint32_t deselectedCount = 0;
  bool deselectAll = false;
};

struct CoreSelectionMigrationCandidate {
  std::string candidateId;
  CoreSelectionSummary summary;
};

// The defaults describe a ready inspection with no canonical record, no candidates and no
// permitted choices.
struct CoreSelectionMigrationInspection {
  std::string inspectionId;
  std::string managementAuthority;
  std::string accountId;
  CoreSelectionMigrationStatus status = CoreSelectionMigrationStatus::ready;
  CoreSelectionRecordState canonical = CoreSelectionRecordState::absent;
  std::optional<CoreSelectionSummary> canonicalSummary;
  std::vector<CoreSelectionMigrationCandidate> candidates;
  std::uint32_t invalidArtifactCount = 0;
  std::vector<CoreSelectionMigrationChoiceKind> permittedChoices;
};

}  // namespace orvane::provider

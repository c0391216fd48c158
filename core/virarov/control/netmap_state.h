// The applied network map: the staged apply that folds each map into the state, and the tunnel
// configuration, local DNS domains and DNS interceptor candidate derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/virarov/control/dns_settings.h"
#include "core/virarov/control/records.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/netmap/policy.h"
#include "core/virarov/model/netmap/route_selector.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::control {

inline constexpr std::uint32_t kTunnelMtu = 1280;

struct NetmapState {
  std::vector<AppliedRoute> routes;
  std::string local_peer_id;
  std::vector<TrackedPeer> offline_peers;
  std::vector<std::string> resolved_global_routes;
  std::optional<AppliedLocalConfig> local_config;
  std::optional<AppliedDns> applied_dns;
  std::optional<model::platform::TunnelConfig> tunnel_config;
  std::optional<model::netmap::PolicyResult> policy;
  model::netmap::RouteSelector selector;
  std::unordered_set<std::string> lazy_exclude;
  std::set<std::string> disabled_match_domains;
  std::set<std::string> disabled_search_domains;
  // Ordered by id so that every walk over the peers is reproducible.
  std::map<std::string, TrackedPeer> tracked_peers;
  std::uint64_t network_serial = 0;
  std::uint64_t dns_serial = 0;
  std::uint64_t dns_generation = 0;
  bool lazy_connection_enabled = false;
  std::optional<stun::IpAddress> vdns_address;
  bool exit_node_routing_enabled = false;
};

enum class ApplyStage : std::uint8_t {
  PeerConfig,
  SerialGate,
  LazyConnFlag,
  FirewallLocalIps,
  FirewallLegacyFlag,
  Dns,
  Routes,
  AclHook,
  DnsForwarder,
  Ingress,
  OfflinePeers,
  Peers,
  LazyExcludeList,
  SshAuthorizedKeys,
  Flow,
  SerialCommit,
  TunnelConfig,
};
std::string_view log_form(ApplyStage stage);

enum class StageMarkerKind : std::uint8_t { Handled = 0, Ignored = 1 };

struct StageMarker {
  std::optional<std::string> detail;
  StageMarkerKind kind = StageMarkerKind::Handled;
  ApplyStage stage = ApplyStage::PeerConfig;
};

struct StageError {
  std::string message;
  ApplyStage stage = ApplyStage::PeerConfig;
};

struct NetmapApplyResult {
  std::vector<StageMarker> markers;
  std::vector<StageError> errors;
  std::vector<PeerChange> changes;
  std::optional<model::platform::TunnelConfig> tunnel_config;
  std::uint64_t network_serial = 0;
  std::uint64_t dns_serial = 0;
  bool stale = false;
  bool reconfigure = false;
};

// The last address below the broadcast address of an IPv4 tunnel network of length 30 or less.
std::optional<stun::IpAddress> virtual_dns_address(std::string_view local_address);

NetmapApplyResult apply_network_map(NetmapState& state, const model::netmap::MapInput& input);

model::platform::TunnelConfig assemble_tunnel_config(const NetmapState& state);
std::vector<std::string> local_dns_domains(const NetmapState& state);
std::optional<model::event::DnsInterceptorActivation> active_dns_interceptor(
    const NetmapState& state);
void push_unique_suffixes(std::vector<std::string>& list, const std::vector<std::string>& more);

// The local tunnel address as IPv4 with its prefix length, when it is one.
std::optional<std::pair<stun::IpAddress, std::uint8_t>> local_ipv4(const NetmapState& state);

}  // namespace orvane::virarov::control

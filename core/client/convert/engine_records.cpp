/*
 * Translates engine records into the host's types field by field, with no state kept between
 * calls. Overloads taking an rvalue move strings and lists out, so the engine record is spent
 * afterwards; those taking a const reference copy and leave the source usable. Enumerations cross
 * in one of two ways: by position with a shift of one, or by comparing names or text with a chosen
 * fallback. The diagnostics overload builds on the others, reusing the MTU cap, the shift and the
 * tenant-block conversion.
 */
#include "core/client/convert/engine_records.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace orvane::convert {

namespace p = virarov::model::platform;

namespace {

// The host's MTU fields are signed; an engine value beyond their range is capped.
std::int32_t capped_mtu(std::uint32_t mtu) {
  // The comparison is made while the value is still unsigned: 3000000000 becomes 2147483647 and
  // 1500 stays 1500. Casting first would turn the large value negative.
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(mtu > kMax ? kMax : mtu);
}

// The engine's enumerations list the same values in the same order, counted from 0; the
// host's count from 1.
template <typename To, typename From>
To same_position(From value) {
  // Engine value 0 becomes host value 1, and 2 becomes 3. Adding or reordering an enumerator on
  // one side alone still compiles but shifts the meaning, so both lists must change together.
  return static_cast<To>(static_cast<std::int32_t>(value) + 1);
}

template <typename To, typename From>
std::optional<To> same_position(const std::optional<From>& value) {
  // An absent value stays absent instead of turning into the host's first enumerator.
  if (!value) return std::nullopt;
  return same_position<To>(*value);
}

types::PeerConnectionStatus peer_status(std::string_view text) {
  // The match is exact and case-sensitive; other text, the empty string included, reads as Idle.
  if (text == "Connected") return types::PeerConnectionStatus::Connected;
  if (text == "Connecting") return types::PeerConnectionStatus::Connecting;
  return types::PeerConnectionStatus::Idle;
}

types::NetworkStatus network_status(std::string_view text) {
  // Idle is a recognised word here, so unmatched text gets Unknown rather than sharing Idle as in
  // peer_status.
  if (text == "Idle") return types::NetworkStatus::Idle;
  if (text == "Connecting") return types::NetworkStatus::Connecting;
  if (text == "Connected") return types::NetworkStatus::Connected;
  return types::NetworkStatus::Unknown;
}

types::SelectionPersistFailure persist_failure(
    virarov::model::selection_store::SelectionSaveError e) {
  using E = virarov::model::selection_store::SelectionSaveError;
  // There is no default branch, which lets a compiler warn when an enumerator is added; the throw
  // below is reached by a value outside the four.
  switch (e) {
    case E::Locked:
      return types::SelectionPersistFailure::Locked;
    case E::Io:
      return types::SelectionPersistFailure::Io;
    case E::TooLarge:
      return types::SelectionPersistFailure::TooLarge;
    case E::NotConfigured:
      return types::SelectionPersistFailure::NotConfigured;
  }
  throw std::logic_error("unknown selection save error");
}

types::TenantBlockReason block_reason(p::TenantBlockReason reason) {
  // Every reason other than NoActivePlan is reported as Suspended, so a new engine reason would
  // land there until it gets its own case.
  return reason == p::TenantBlockReason::NoActivePlan ? types::TenantBlockReason::NoActivePlan
                                                      : types::TenantBlockReason::Suspended;
}

}  // namespace

types::TunnelConfig to_api(const p::TunnelConfig& config) {
  types::TunnelConfig out;
  out.address = config.address;
  out.mtu = capped_mtu(config.mtu);
  out.dns.reserve(config.dns.size());
  // Addresses become text in the engine's order, which the host's list keeps.
  for (const auto& ip : config.dns) out.dns.push_back(ip.to_string());
  out.search_domains = config.search_domains;
  out.routes = config.routes;
  out.match_domains = config.match_domains;
  out.resolved_routes = config.resolved_routes;
  return out;
}

types::PeerInfo to_api(p::PeerInfo&& peer) {
  types::PeerInfo out;
  out.public_key = std::move(peer.public_key);
  out.ip = std::move(peer.ip);
  out.fqdn = std::move(peer.fqdn);
  out.connection_status = peer_status(peer.connection_status);
  out.management_presence =
      same_position<types::PeerManagementPresenceStatus>(peer.management_presence);
  out.routed_networks = std::move(peer.routed_networks);
  out.conn_status_update_ms = peer.conn_status_update_ms;
  out.last_handshake_at_ms = peer.last_handshake_at_ms;
  out.active_transport = same_position<types::ActiveTransport>(peer.active_transport);
  out.ice_local_candidate = same_position<types::IceCandidateKind>(peer.ice_local_candidate);
  out.ice_remote_candidate = same_position<types::IceCandidateKind>(peer.ice_remote_candidate);
  out.local_endpoint = std::move(peer.local_endpoint);
  out.remote_endpoint = std::move(peer.remote_endpoint);
  out.last_rtt_ms = peer.last_rtt_ms;
  out.tx_bytes = peer.tx_bytes;
  out.rx_bytes = peer.rx_bytes;
  return out;
}

types::NetworkInfo to_api(p::NetworkInfo&& network) {
  types::NetworkInfo out;
  out.name = std::move(network.name);
  out.network = std::move(network.network);
  out.peer = std::move(network.peer);
  out.status = network_status(network.status);
  out.selected = network.selected;
  out.domains.reserve(network.domains.size());
  // The element is a non-const reference because its domain and address list are moved out.
  for (auto& d : network.domains) {
    out.domains.push_back({std::move(d.domain), std::move(d.resolved_ips)});
  }
  return out;
}

types::SelectionReceipt to_api(const virarov::model::selection_store::SelectionReceipt& receipt) {
  types::SelectionReceipt out;
  // A failed save travels inside the receipt as NotPersisted with its reason; the conversion
  // itself still succeeds.
  if (receipt.save_error) {
    out.persistence.value =
        types::SelectionPersistence::NotPersisted{persist_failure(*receipt.save_error)};
  } else {
    out.persistence.value = types::SelectionPersistence::Persisted{};
  }
  out.unrecognized_ids = receipt.unrecognized_ids;
  return out;
}

types::TenantBlockDiag to_api(const p::TenantBlockState& block) {
  return {block_reason(block.reason), block.next_attempt_epoch_ms};
}

types::Diagnostics to_api(p::Diagnostics&& d) {
  types::Diagnostics out;
  out.build.core_version = std::move(d.build.core_version);

  // Only plain values are taken from this part, so a const reference is enough; the connection
  // part below is non-const because its ip and iface are moved.
  const auto& cp = d.control_plane;
  out.control_plane.mgmt_state = same_position<types::MgmtState>(cp.mgmt_state);
  out.control_plane.mgmt_last_sync_epoch_ms = cp.mgmt_last_sync_epoch_ms;
  out.control_plane.mgmt_reconnects = cp.mgmt_reconnects;
  out.control_plane.signal_state = same_position<types::SignalState>(cp.signal_state);
  out.control_plane.stream_age_ms = cp.stream_age_ms;
  out.control_plane.netmap_rev = cp.netmap_rev;

  auto& c = d.connection;
  out.connection.state = same_position<types::SessionState>(c.state);
  out.connection.uptime_ms = c.uptime_ms;
  out.connection.ip = std::move(c.ip);
  // When the engine has no MTU the host's field keeps its default.
  if (c.mtu) out.connection.mtu = capped_mtu(*c.mtu);
  out.connection.iface = std::move(c.iface);

  if (d.host_dns) {
    out.host_dns =
        types::HostDnsDiag{std::move(d.host_dns->resolvers), d.host_dns->last_resolve_epoch_ms,
                           d.host_dns->produced_no_addresses};
  }
  out.lazy_connection_enabled = d.lazy_connection_enabled;
  if (d.ns_groups) {
    // The host's list is created before it is filled, so an engine list that is present but empty
    // arrives as present and empty, not as absent.
    auto& groups = out.ns_groups.emplace();
    groups.reserve(d.ns_groups->size());
    for (auto& g : *d.ns_groups) {
      groups.push_back(
          {std::move(g.domain), std::move(g.upstreams), g.search_domain, g.disabled, g.failures});
    }
  }
  if (d.tenant_block) out.tenant_block = to_api(*d.tenant_block);
  return out;
}

}  // namespace orvane::convert

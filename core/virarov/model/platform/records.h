// What the connectivity engine shows and asks of the layer that embeds it: the tunnel to apply,
// the peer and network snapshots, the session state, the diagnostics snapshot, the per-peer
// statistics the data plane hands up, and the failure of a platform operation. Plain values;
// their log forms show no peer id, key, address, DNS server, domain or route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mgmt_client/refusal.h"
#include "core/virarov/model/platform/log_form.h"
#include "lib/stun/address.h"

namespace orvane::virarov::model::platform {
struct NsGroupHealth;
}

namespace orvane::virarov::model::platform {

using IpAddr = stun::IpAddress;
using SocketAddr = stun::SocketAddress;

enum class SessionState : std::uint8_t { Idle, Connecting, Connected, Disconnecting, NeedsLogin };
enum class MgmtState : std::uint8_t { Connected, BackingOff, Disconnected, Unknown };
enum class SignalState : std::uint8_t { Connected, Connecting, Dead, Unknown };
enum class ActiveTransport : std::uint8_t { Ice, CustomRelay, Unknown };
enum class IceCandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
enum class PeerManagementPresence : std::uint8_t { Unknown, Online, Offline };

std::string log_form(SessionState value);
std::string log_form(MgmtState value);
std::string log_form(SignalState value);
std::string log_form(ActiveTransport value);
std::string log_form(IceCandidateKind value);
std::string log_form(PeerManagementPresence value);

// The tunnel the embedding layer is asked to create. Equality is field by field, lists in order
// and addresses by family and bytes: a reordered route list is a different configuration.
struct TunnelConfig {
  std::string address;  // address "/" prefix length
  std::uint32_t mtu = 0;
  std::vector<IpAddr> dns;
  std::vector<std::string> search_domains;
  std::vector<std::string> routes;
  std::vector<std::string> match_domains;
  // The entries of `routes` learnt from routers' DNS answers and no other way: the host carries
  // them only where it has no route of its own.
  std::vector<std::string> resolved_routes = {};
  friend bool operator==(const TunnelConfig&, const TunnelConfig&) = default;
};
std::string log_form(const TunnelConfig& value);

struct PeerInfo {
  std::string public_key;
  std::optional<std::string> ip;
  std::optional<std::string> fqdn;
  std::string connection_status;
  PeerManagementPresence management_presence = PeerManagementPresence::Unknown;
  std::vector<std::string> routed_networks;
  std::optional<std::uint64_t> conn_status_update_ms;
  std::optional<std::uint64_t> last_handshake_at_ms;
  std::optional<ActiveTransport> active_transport;
  std::optional<IceCandidateKind> ice_local_candidate;
  std::optional<IceCandidateKind> ice_remote_candidate;
  std::optional<std::string> local_endpoint;
  std::optional<std::string> remote_endpoint;
  std::optional<std::uint64_t> last_rtt_ms;
  std::optional<std::uint64_t> tx_bytes;
  std::optional<std::uint64_t> rx_bytes;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
std::string log_form(const PeerInfo& value);

struct DomainInfo {
  std::string domain;
  std::vector<std::string> resolved_ips;
  friend bool operator==(const DomainInfo&, const DomainInfo&) = default;
};
std::string log_form(const DomainInfo& value);

struct NetworkInfo {
  std::string name;
  std::string network;
  std::optional<std::string> peer;
  std::string status;
  bool selected = false;
  std::vector<DomainInfo> domains;
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};
std::string log_form(const NetworkInfo& value);

struct BuildInfo {
  std::string core_version;
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};
std::string log_form(const BuildInfo& value);

struct ControlPlaneDiag {
  std::optional<MgmtState> mgmt_state;
  std::optional<std::uint64_t> mgmt_last_sync_epoch_ms;
  std::optional<std::uint32_t> mgmt_reconnects;
  std::optional<SignalState> signal_state;
  std::optional<std::uint64_t> stream_age_ms;
  std::optional<std::uint64_t> netmap_rev;
  friend bool operator==(const ControlPlaneDiag&, const ControlPlaneDiag&) = default;
};
std::string log_form(const ControlPlaneDiag& value);

struct ConnectionDiag {
  std::optional<SessionState> state;
  std::optional<std::uint64_t> uptime_ms;
  std::optional<std::string> ip;
  std::optional<std::uint32_t> mtu;
  std::optional<std::string> iface;
  friend bool operator==(const ConnectionDiag&, const ConnectionDiag&) = default;
};
std::string log_form(const ConnectionDiag& value);

struct HostDnsDiag {
  std::vector<std::string> resolvers;
  std::optional<std::uint64_t> last_resolve_epoch_ms;
  bool produced_no_addresses = false;
  friend bool operator==(const HostDnsDiag&, const HostDnsDiag&) = default;
};
std::string log_form(const HostDnsDiag& value);

struct NsGroupDiag {
  std::string domain;
  std::vector<std::string> upstreams;  // "a.b.c.d:port" or "[v6]:port", in list order
  bool search_domain = false;
  bool disabled = false;
  std::uint32_t failures = 0;

  static NsGroupDiag from(const platform::NsGroupHealth& health);
  friend bool operator==(const NsGroupDiag&, const NsGroupDiag&) = default;
};
std::string log_form(const NsGroupDiag& value);

using TenantBlockReason = mgmt_client::refusal::TenantBlockReason;
std::string log_form(TenantBlockReason value);

struct TenantBlockState {
  TenantBlockReason reason = TenantBlockReason::Suspended;
  std::optional<std::uint64_t> next_attempt_epoch_ms;
  friend bool operator==(const TenantBlockState&, const TenantBlockState&) = default;
};
std::string log_form(const TenantBlockState& value);

struct Diagnostics {
  BuildInfo build;
  ControlPlaneDiag control_plane;
  ConnectionDiag connection;
  std::optional<HostDnsDiag> host_dns;
  std::optional<bool> lazy_connection_enabled;
  std::optional<std::vector<NsGroupDiag>> ns_groups;
  std::optional<TenantBlockState> tenant_block;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};
std::string log_form(const Diagnostics& value);

struct PeerIceStats {
  std::optional<IceCandidateKind> local_candidate;
  std::optional<IceCandidateKind> remote_candidate;
  SocketAddr local_endpoint;
  SocketAddr remote_endpoint;
  std::optional<std::uint64_t> last_rtt_ms;
  friend bool operator==(const PeerIceStats&, const PeerIceStats&) = default;
};
std::string log_form(const PeerIceStats& value);

struct PeerLinkStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  friend bool operator==(const PeerLinkStats&, const PeerLinkStats&) = default;
};
std::string log_form(const PeerLinkStats& value);

// A failed platform operation. The detail is for the code that handles the error; neither
// text form shows it, so a host's refusal text never reaches a log through this type.
struct PlatformError {
  enum class Kind : std::uint8_t { ConfigureTunnel, ProtectSocket, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string detail;  // empty for ProtectSocket

  static PlatformError configure_tunnel(std::string detail) {
    return {Kind::ConfigureTunnel, std::move(detail)};
  }
  static PlatformError protect_socket() { return {Kind::ProtectSocket, {}}; }
  static PlatformError unavailable(std::string detail) {
    return {Kind::Unavailable, std::move(detail)};
  }

  // "configure tunnel failed", "protect socket failed", "platform unavailable".
  std::string_view message() const;
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};
// The case name only.
std::string log_form(const PlatformError& value);

}  // namespace orvane::virarov::model::platform

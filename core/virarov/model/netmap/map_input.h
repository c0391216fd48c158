// One network map as the control plane receives it: the session's conversion of a management
// map, owned by the caller and read-only to the control plane. Plain values, copied deeply; the
// log forms show serials, counts and flags, never keys, addresses, names or domains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/mgmt_client/network_map.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::model::netmap {

using FirewallRule = mgmt_client::network_map::FirewallRule;
using RouteFirewallRule = mgmt_client::network_map::RouteFirewallRule;
using platform::PeerManagementPresence;

struct LocalPeerInput {
  std::string address;  // tunnel address "/" prefix length
  std::string dns;      // may be empty
  std::string fqdn;     // may be empty
  bool router_resolves_dns = false;
  bool lazy_connection_enabled = false;
  friend bool operator==(const LocalPeerInput&, const LocalPeerInput&) = default;
};
std::string log_form(const LocalPeerInput& value);

struct RemotePeerInput {
  std::string public_key;  // the peer id
  std::vector<std::string> allowed_prefixes;  // the first is the peer's own tunnel address
  std::string fqdn;
  std::string agent_release;
  platform::PeerManagementPresence management_presence = platform::PeerManagementPresence::Unknown;
  friend bool operator==(const RemotePeerInput&, const RemotePeerInput&) = default;
};
std::string log_form(const RemotePeerInput& value);

struct RouteInput {
  std::string id;
  std::string prefix;      // empty for a domain route
  std::string router_key;  // the routing peer's id
  std::string network_name;
  std::vector<std::string> domains;
  std::int64_t route_kind = 0;  // 3 marks a domain route
  std::int64_t metric = 0;
  bool source_nat = false;
  bool persist_route = false;
  friend bool operator==(const RouteInput&, const RouteInput&) = default;
};
std::string log_form(const RouteInput& value);

// UDP, or another protocol with the management's raw server kind.
struct NameServerProtocol {
  enum class Kind : std::uint8_t { Udp, Other };
  Kind kind = Kind::Udp;
  std::int64_t raw = 1;

  static NameServerProtocol udp() { return {Kind::Udp, 1}; }
  static NameServerProtocol other(std::int64_t raw) { return {Kind::Other, raw}; }
  bool is_udp() const { return kind == Kind::Udp; }
  friend bool operator==(const NameServerProtocol&, const NameServerProtocol&) = default;
};

struct NameServerInput {
  NameServerProtocol protocol;
  std::string ip;
  std::uint64_t port = 0;  // as received; valid values are 0 to 65535
  friend bool operator==(const NameServerInput&, const NameServerInput&) = default;
};

struct NameServerGroupInput {
  std::vector<NameServerInput> nameservers;
  std::vector<std::string> domains;
  bool catch_all = false;
  bool use_search_domains = false;
  friend bool operator==(const NameServerGroupInput&, const NameServerGroupInput&) = default;
};
std::string log_form(const NameServerGroupInput& value);

struct DnsRecordInput {
  std::string name;
  std::string rdata;
  std::uint64_t record_type = 0;  // 1 is A
  friend bool operator==(const DnsRecordInput&, const DnsRecordInput&) = default;
};

struct CustomZoneInput {
  std::string domain;
  std::vector<DnsRecordInput> records;
  friend bool operator==(const CustomZoneInput&, const CustomZoneInput&) = default;
};
std::string log_form(const CustomZoneInput& value);

struct DnsInput {
  std::vector<NameServerGroupInput> groups;
  std::vector<CustomZoneInput> zones;
  bool enabled = false;
  friend bool operator==(const DnsInput&, const DnsInput&) = default;
};
std::string log_form(const DnsInput& value);

struct MapInput {
  std::optional<LocalPeerInput> local_peer;
  std::uint64_t serial = 0;  // larger is newer
  std::optional<DnsInput> dns;
  std::vector<RouteInput> routes;
  std::vector<FirewallRule> firewall_rules;
  bool no_firewall_rules = false;
  std::uint64_t route_firewall_rule_count = 0;
  // What peers may send through the networks this device routes; only the packet filter
  // reads them.
  std::vector<RouteFirewallRule> route_firewall_rules;
  bool no_route_firewall_rules = false;
  std::vector<RemotePeerInput> offline_peers;
  std::vector<RemotePeerInput> peers;
  bool no_other_peers = false;
  friend bool operator==(const MapInput&, const MapInput&) = default;
};
std::string log_form(const MapInput& value);

}  // namespace orvane::virarov::model::netmap

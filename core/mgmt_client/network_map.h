// The records the connectivity engine works on, converted from the management messages: the
// service endpoints (OrvaneConfig), one Subscribe item (SyncUpdate) and one network snapshot
// (NetworkMap). Conversions consume the decoded message, move every text and list out of it and
// never fail; nothing is parsed or filtered here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/secret/secret.h"
#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::network_map {

namespace pb = orvane::control::v1;

// ---- service endpoints ----

struct HostProtocol {
  // The first five must stay in wire order from 0, since from_wire casts the number straight to
  // Kind. A new wire value needs its place before Unknown and a wider bound in from_wire.
  enum class Kind : std::uint8_t { Udp, Tcp, Http, Https, Dtls, Unknown };
  // Udp with raw 0 is what from_wire(0) gives, so a default object equals a converted zero.
  Kind kind = Kind::Udp;
  std::int32_t raw = 0;  // the wire value, kept for Unknown
  // Accepts any number; one outside 0 to 4 gives Unknown.
  static HostProtocol from_wire(std::int32_t value);
  // Compares raw too, so two Unknown values with different wire numbers are unequal.
  friend bool operator==(const HostProtocol&, const HostProtocol&) = default;
};

struct HostConfig {
  std::string uri;
  HostProtocol protocol;
};

struct TurnConfig {
  // Empty when the message names no endpoint for this entry; test it before use.
  std::optional<HostConfig> host;
  std::string user;
  secret::String password;
};

struct RelayConfig {
  std::vector<std::string> urls;
  secret::String token_payload;
  secret::String token_signature;
};

// A plain pair as received. Nanos may be negative or exceed a second, so check both before turning
// it into a clock duration.
struct ProtoDuration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const ProtoDuration&, const ProtoDuration&) = default;
};

struct FlowConfig {
  std::string url;
  secret::String token_payload;
  secret::String token_signature;
  // Empty when no interval was sent, which is not the same as a zero interval.
  std::optional<ProtoDuration> interval;
  bool enabled = false;
  bool counters = false;
  bool exit_node_collection = false;
  bool dns_collection = false;
};

struct SignalAuth {
  secret::String token;
};

// An empty optional means the message didn't carry that service; the two lists have no such mark
// and are simply empty.
struct OrvaneConfig {
  std::optional<FlowConfig> flow_log;
  std::vector<HostConfig> stun_hosts;
  std::vector<TurnConfig> turn_servers;
  std::optional<HostConfig> signal_host;
  std::optional<RelayConfig> relay;
  std::optional<SignalAuth> signal_auth;

  // Consumes the message and wipes the secret strings in it, so it must not be read or converted
  // again.
  static OrvaneConfig from(pb::ServiceEndpoints&& endpoints);
};

// ---- network map ----

struct SshConsole {
  bool enabled = false;
  std::string ssh_key;
};

struct LocalPeerConfig {
  std::string tunnel_address;
  std::string dns_address;
  std::optional<SshConsole> ssh_console;
  std::string dns_name;
  bool router_resolves_dns = false;
  bool on_demand_enabled = false;
};

// Unknown is both the default and the result for any unlisted wire value, whose number is not
// kept.
enum class PeerPresence : std::uint8_t { Unknown = 0, Online = 1, Offline = 2 };

struct RemotePeer {
  std::string tunnel_key;
  std::vector<std::string> allowed_prefixes;
  std::optional<SshConsole> ssh_console;
  std::string dns_name;
  std::string agent_release;
  PeerPresence presence = PeerPresence::Unknown;
};

struct Route {
  std::string id;
  std::string prefix;
  // Passed on as the bare wire number with no enum around it, so unlisted kinds arrive here
  // unchanged.
  std::int64_t route_kind = 0;
  std::string router_key;
  std::int64_t metric = 0;
  bool source_nat = false;
  std::string network_name;
  std::vector<std::string> domains;
  bool persist_route = false;
};

struct DnsServer {
  std::string ip;
  std::int64_t server_kind = 0;
  // Held in 64 bits as received; may lie outside the range of a real port.
  std::int64_t port = 0;
};

struct NameServerGroup {
  std::vector<DnsServer> members;
  bool catch_all = false;
  std::vector<std::string> match_domains;
  bool use_search_domains = false;
  static NameServerGroup from(pb::DnsServerGroup&& group);
};

struct DnsRecord {
  std::string name;
  std::int64_t type = 0;
  // The trailing underscore is needed because class is a C++ keyword.
  std::string class_;
  std::int64_t ttl = 0;
  std::string rdata;
};

struct CustomZone {
  std::string domain;
  std::vector<DnsRecord> records;
  static CustomZone from(pb::PrivateZone&& zone);
};

struct DnsConfig {
  // Independent of the lists below, which may be filled while this is false.
  bool enabled = false;
  std::vector<NameServerGroup> server_groups;
  std::vector<CustomZone> custom_zones;
  static DnsConfig from(pb::DnsSettings&& settings);
};

// Closed enumerations of the map; Other keeps any unnamed wire value.
struct Direction {
  // Inbound and Outbound must keep the values 0 and 1, because direction_from_wire casts to them.
  enum class Kind : std::uint8_t { Inbound, Outbound, Other };
  Kind kind = Kind::Inbound;
  std::int32_t raw = 0;
  friend bool operator==(const Direction&, const Direction&) = default;
};
struct Verdict {
  // Allow is 0 and also the default, so a Verdict that is never assigned reads as Allow. Code that
  // builds rules by hand has to set it.
  enum class Kind : std::uint8_t { Allow, Deny, Other };
  Kind kind = Kind::Allow;
  std::int32_t raw = 0;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};
struct Protocol {
  // Unknown is wire value 0, while Other stands for numbers past Custom or below 0. The order up
  // to Custom is tied to the cast in protocol_from_wire.
  enum class Kind : std::uint8_t { Unknown, Any, Tcp, Udp, Icmp, Custom, Other };
  Kind kind = Kind::Unknown;
  std::int32_t raw = 0;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct PortMatch {
  // Absent means no selector was sent; Unspecified means one was sent with neither a port nor a
  // range in it.
  enum class Kind : std::uint8_t { Absent, Unspecified, Port, Range };
  Kind kind = Kind::Absent;
  std::uint32_t first = 0;  // the port, or the first of the range
  // Set only for Range and 0 for a single port, so test kind before treating first and last as
  // bounds.
  std::uint32_t last = 0;
  friend bool operator==(const PortMatch&, const PortMatch&) = default;
};

struct FirewallRule {
  std::string device_ip;
  Direction direction;
  Verdict verdict;
  Protocol protocol;
  std::string single_port;
  PortMatch port_match;
  std::string access_rule_id;
  // Compares every field, the rule id included, so two rules with the same effect but different
  // ids are unequal.
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

struct RouteFirewallRule {
  std::vector<std::string> source_prefixes;
  Verdict verdict;
  std::string route_prefix;
  Protocol protocol;
  PortMatch port_match;
  bool is_dns_route = false;
  std::vector<std::string> domains;
  std::uint32_t ip_protocol_number = 0;
  std::string access_rule_id;
  std::string owning_route_id;
  // The vectors compare element by element, so the same prefixes or domains in another order make
  // the rules unequal.
  friend bool operator==(const RouteFirewallRule&, const RouteFirewallRule&) = default;
};

struct PortForwardRule {
  Protocol protocol;
  PortMatch listen_port;
  std::string target_address;
  PortMatch target_port;
};

// One converted snapshot. Empty lists are normal, and the no_ flags are the sender's own
// statements, not computed from the lists.
struct NetworkMap {
  std::uint64_t serial = 0;
  std::optional<LocalPeerConfig> local_config;
  std::vector<RemotePeer> peers;
  bool no_other_devices = false;
  std::vector<Route> routes;
  // Empty when the snapshot has no DNS settings; settings that are sent but switched off give a
  // value with enabled false.
  std::optional<DnsConfig> dns;
  std::vector<RemotePeer> offline_peers;
  std::vector<FirewallRule> firewall_rules;
  bool no_firewall_rules = false;
  std::vector<RouteFirewallRule> route_firewall_rules;
  bool no_route_firewall_rules = false;
  std::vector<PortForwardRule> port_forwards;

  // Consumes the snapshot; its filter rule lists are cleared as well as moved from.
  static NetworkMap from(pb::NetworkSnapshot&& snapshot);
};

struct SyncUpdate {
  std::optional<OrvaneConfig> endpoints;
  // The update's own list, separate from network_map->peers.
  std::vector<RemotePeer> peers;
  // Kept as protobuf messages, so users of this field depend on the generated control types.
  std::vector<pb::DeviceRequirement> device_requirements;
  std::optional<LocalPeerConfig> local_config;
  std::optional<NetworkMap> network_map;
  bool no_other_devices = false;

  static SyncUpdate from(pb::DeviceStateUpdate&& update);
};

// These four accept any number and never fail; unlisted values go to Other, or to Unknown for
// presence.
Direction direction_from_wire(std::int32_t value);
Verdict verdict_from_wire(std::int32_t value);
Protocol protocol_from_wire(std::int32_t value);
PeerPresence presence_from_wire(std::int32_t value);

// Text forms: secrets as "[redacted]", large lists as counts.
std::string debug(const HostConfig& host);
// Prints the user name as it is and masks only the password.
std::string debug(const TurnConfig& turn);
std::string debug(const RelayConfig& relay);
std::string debug(const FlowConfig& flow);
std::string debug(const SignalAuth& auth);
// Writes out each STUN and TURN entry in full, so the text grows with the lists.
std::string debug(const OrvaneConfig& config);
std::string debug(const NetworkMap& map);
std::string debug(const SyncUpdate& update);

}  // namespace orvane::mgmt_client::network_map

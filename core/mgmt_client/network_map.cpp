/*
 * Turns decoded management messages into the records of this namespace and renders those records
 * as text. The two widest entry points are SyncUpdate::from and NetworkMap::from, which call the
 * smaller converters for each submessage and run convert_all over each list of records. Every
 * converter takes its message as an rvalue and moves strings out of it, so a message can be
 * converted once and holds unspecified text afterwards. Secrets take a separate path through
 * take_secret, which also wipes the source. Wire numbers become a kind, and the debug functions
 * build their text from the finished records.
 */
#include "core/mgmt_client/network_map.h"

#include <sodium.h>

namespace orvane::mgmt_client::network_map {
namespace {

// Moves each string out and keeps the order. The repeated field keeps its element count, but its
// strings are left in a moved-from state, so the caller must not read them again.
std::vector<std::string> take_strings(google::protobuf::RepeatedPtrField<std::string>* from) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(from->size()));
  for (auto& s : *from) out.push_back(std::move(s));
  return out;
}

// The secret leaves the decoded message: its old buffer is wiped, not left for the allocator.
secret::String take_secret(std::string* from) {
  // The value has to be taken before the wipe, since the next line overwrites the characters it is
  // built from.
  secret::String out(*from);
  // Wipes size() bytes, so it must run before clear(), which would set the size to 0 and leave
  // nothing to wipe. sodium_memzero is used because a plain memset on a buffer about to be dropped
  // may be optimised away.
  sodium_memzero(from->data(), from->size());
  from->clear();
  return out;
}

// Runs convert on each element in order and collects the results. Elements are handed over as
// rvalues, so convert may empty them; the field itself still counts them afterwards. An empty
// field gives an empty vector.
template <typename Out, typename In, typename Convert>
std::vector<Out> convert_all(google::protobuf::RepeatedPtrField<In>* from, Convert convert) {
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(from->size()));
  for (auto& element : *from) out.push_back(convert(std::move(element)));
  return out;
}

// The address is moved as it stands, without a check of its form. A transport number outside the
// known set ends up as Unknown with its raw value.
HostConfig host_of(pb::Endpoint&& e) {
  return {std::move(*e.mutable_address()), HostProtocol::from_wire(e.transport())};
}

std::optional<SshConsole> console_of(bool present, pb::SshConsole* console) {
  if (!present) return std::nullopt;
  return SshConsole{console->enabled(), std::move(*console->mutable_ssh_key())};
}

LocalPeerConfig local_of(pb::DeviceConfig&& c) {
  return {std::move(*c.mutable_tunnel_address()),
          std::move(*c.mutable_dns_address()),
          console_of(c.has_ssh_console(), c.mutable_ssh_console()),
          std::move(*c.mutable_dns_name()),
          c.router_resolves_dns(),
          c.on_demand_enabled()};
}

RemotePeer peer_of(pb::RemoteDevice&& d) {
  return {std::move(*d.mutable_tunnel_key()),
          take_strings(d.mutable_allowed_prefixes()),
          console_of(d.has_ssh_console(), d.mutable_ssh_console()),
          std::move(*d.mutable_dns_name()),
          std::move(*d.mutable_agent_release()),
          presence_from_wire(d.presence())};
}

Route route_of(pb::NetworkRoute&& r) {
  return {std::move(*r.mutable_id()),
          std::move(*r.mutable_prefix()),
          r.route_kind(),
          std::move(*r.mutable_router_key()),
          r.metric(),
          r.source_nat(),
          std::move(*r.mutable_network_name()),
          take_strings(r.mutable_domains()),
          r.persist_route()};
}

// Maps a selector to kind, first and last. Port 443 gives Port, 443, 0 and a span of 8000 to 8010
// gives Range, 8000, 8010. The ends of a span are neither ordered nor range-checked here, so a
// reversed span passes through unchanged.
PortMatch port_of(bool present, const pb::PortSelector& s) {
  // The flag is needed because the accessor returns a default instance for a missing selector,
  // which would otherwise look the same as a selector with nothing chosen.
  if (!present) return {PortMatch::Kind::Absent, 0, 0};
  switch (s.selection_case()) {
    case pb::PortSelector::kPort:
      return {PortMatch::Kind::Port, s.port(), 0};
    case pb::PortSelector::kPortSpan:
      return {PortMatch::Kind::Range, s.port_span().first_port(), s.port_span().last_port()};
    // The selector is there but sets neither a port nor a span. That is kept apart from Absent so
    // the reader of the rule can decide what each means.
    default:
      return {PortMatch::Kind::Unspecified, 0, 0};
  }
}

// Both port forms are carried over side by side: single_port as text and the selector as a
// PortMatch. Neither is derived from the other or checked against it.
FirewallRule rule_of(pb::FilterRule&& r) {
  return {std::move(*r.mutable_device_ip()),     direction_from_wire(r.traffic_direction()),
          verdict_from_wire(r.verdict()),        protocol_from_wire(r.ip_protocol()),
          std::move(*r.mutable_single_port()),   port_of(r.has_port_selector(), r.port_selector()),
          std::move(*r.mutable_access_rule_id())};
}

// The initialisers are positional, so their order must follow the fields of RouteFirewallRule; two
// neighbouring strings swapped here would still compile.
RouteFirewallRule route_rule_of(pb::RouteFilterRule&& r) {
  return {take_strings(r.mutable_source_prefixes()),
          verdict_from_wire(r.verdict()),
          std::move(*r.mutable_route_prefix()),
          protocol_from_wire(r.ip_protocol()),
          port_of(r.has_port_selector(), r.port_selector()),
          r.is_dns_route(),
          take_strings(r.mutable_domains()),
          r.ip_protocol_number(),
          std::move(*r.mutable_access_rule_id()),
          std::move(*r.mutable_owning_route_id())};
}

// The listening and target ports each go through port_of on their own, so one may be a range while
// the other is a single port or absent; nothing compares them.
PortForwardRule forward_of(pb::PortForward&& f) {
  return {protocol_from_wire(f.ip_protocol()), port_of(f.has_listen_port(), f.listen_port()),
          std::move(*f.mutable_target_address()), port_of(f.has_target_port(), f.target_port())};
}

// Shows whether a secret is set without showing its content or length: an empty one prints as a
// pair of quotes, any other as the fixed marker.
std::string redacted_or_empty(const secret::String& s) {
  return s.empty() ? "\"\"" : "[redacted]";
}

// Named kinds print their name alone. Unknown leaves the switch and prints the raw number, so wire
// value 7 reads Unknown(7). With no default label, compilers that check enum switches can point
// out a kind added later.
std::string protocol_text(const HostProtocol& p) {
  switch (p.kind) {
    case HostProtocol::Kind::Udp:
      return "Udp";
    case HostProtocol::Kind::Tcp:
      return "Tcp";
    case HostProtocol::Kind::Http:
      return "Http";
    case HostProtocol::Kind::Https:
      return "Https";
    case HostProtocol::Kind::Dtls:
      return "Dtls";
    case HostProtocol::Kind::Unknown:
      break;
  }
  return "Unknown(" + std::to_string(p.raw) + ")";
}

}  // namespace

// The cast works because the first five enumerators stand in wire order, 0 for Udp up to 4 for
// Dtls. The bounds must move along with the enum. 3 gives Https, while 9 and -1 give Unknown with
// raw 9 and -1.
HostProtocol HostProtocol::from_wire(std::int32_t value) {
  if (value >= 0 && value <= 4) return {static_cast<Kind>(value), value};
  return {Kind::Unknown, value};
}

// 0 is Inbound and 1 is Outbound. Any other number becomes Other and stays readable in raw, so 5
// gives Other with raw 5.
Direction direction_from_wire(std::int32_t value) {
  if (value == 0 || value == 1) return {static_cast<Direction::Kind>(value), value};
  return {Direction::Kind::Other, value};
}

// 0 is Allow and 1 is Deny. An unlisted number is never folded into either; it becomes Other, and
// the user of the rule has to handle that case.
Verdict verdict_from_wire(std::int32_t value) {
  if (value == 0 || value == 1) return {static_cast<Verdict::Kind>(value), value};
  return {Verdict::Kind::Other, value};
}

// Wire values 0 to 5 cover Unknown to Custom. Unknown is therefore a value the sender can name,
// while 6 or -1 gives Other with the number in raw.
Protocol protocol_from_wire(std::int32_t value) {
  if (value >= 0 && value <= 5) return {static_cast<Protocol::Kind>(value), value};
  return {Protocol::Kind::Other, value};
}

// Unlike the converters above, this one drops the number: 0, 3 and -1 all become Unknown and can't
// be told apart later.
PeerPresence presence_from_wire(std::int32_t value) {
  if (value == 1) return PeerPresence::Online;
  if (value == 2) return PeerPresence::Offline;
  return PeerPresence::Unknown;
}

// Fills only what the message carries. Submessages that are not set leave their optional empty,
// and the lists come out empty when the message has none.
OrvaneConfig OrvaneConfig::from(pb::ServiceEndpoints&& e) {
  OrvaneConfig out;
  out.stun_hosts = convert_all<HostConfig>(e.mutable_stun_servers(), host_of);
  out.turn_servers =
      convert_all<TurnConfig>(e.mutable_turn_servers(), [](pb::CredentialedEndpoint&& t) {
        // A TURN entry without an endpoint is still kept, with host empty, so the list has as many
        // entries as the message.
        TurnConfig turn;
        if (t.has_endpoint()) turn.host = host_of(std::move(*t.mutable_endpoint()));
        turn.user = std::move(*t.mutable_login_name());
        turn.password = take_secret(t.mutable_credential());
        return turn;
      });
  // The has_ test comes first here and below because a mutable_ accessor creates a missing
  // submessage, which would turn an absent endpoint into a present one with empty fields.
  if (e.has_rendezvous_endpoint())
    out.signal_host = host_of(std::move(*e.mutable_rendezvous_endpoint()));
  if (e.has_relay_endpoint()) {
    auto& r = *e.mutable_relay_endpoint();
    out.relay = RelayConfig{take_strings(r.mutable_urls()), take_secret(r.mutable_auth_payload()),
                            take_secret(r.mutable_auth_signature())};
  }
  // Presence and the enabled flag are separate: an endpoint that is sent but switched off still
  // yields a flow_log, with enabled false.
  if (e.has_flow_log_endpoint()) {
    auto& f = *e.mutable_flow_log_endpoint();
    FlowConfig flow;
    flow.url = std::move(*f.mutable_url());
    flow.token_payload = take_secret(f.mutable_auth_payload());
    flow.token_signature = take_secret(f.mutable_auth_signature());
    // A missing interval stays empty instead of becoming zero. Seconds and nanos are copied as
    // sent, with no normalising or sign check.
    if (f.has_report_interval()) {
      flow.interval = ProtoDuration{f.report_interval().seconds(), f.report_interval().nanos()};
    }
    flow.enabled = f.enabled();
    flow.counters = f.include_counters();
    flow.exit_node_collection = f.collect_on_exit_nodes();
    flow.dns_collection = f.collect_dns_events();
    out.flow_log = std::move(flow);
  }
  if (e.has_rendezvous_auth()) {
    out.signal_auth = SignalAuth{take_secret(e.mutable_rendezvous_auth()->mutable_token())};
  }
  return out;
}

// Server kind and port are copied as plain numbers without a range check, so a user of DnsServer
// must check the port before narrowing it to 16 bits.
NameServerGroup NameServerGroup::from(pb::DnsServerGroup&& g) {
  NameServerGroup out;
  out.members = convert_all<DnsServer>(g.mutable_members(), [](pb::DnsServer&& s) {
    return DnsServer{std::move(*s.mutable_ip()), s.server_kind(), s.port()};
  });
  out.catch_all = g.catch_all();
  out.match_domains = take_strings(g.mutable_match_domains());
  out.use_search_domains = g.use_search_domains();
  return out;
}

// Record data stays as text and the type as a number; nothing checks that the two fit together or
// that a record's name lies within the domain.
CustomZone CustomZone::from(pb::PrivateZone&& z) {
  CustomZone out;
  out.domain = std::move(*z.mutable_domain());
  out.records = convert_all<DnsRecord>(z.mutable_entries(), [](pb::DnsRecord&& r) {
    return DnsRecord{std::move(*r.mutable_name()), r.type(), std::move(*r.mutable_class_()),
                     r.ttl(), std::move(*r.mutable_rdata())};
  });
  return out;
}

// Groups and zones are converted even when enabled is false, so the caller must test that flag and
// can't rely on empty lists.
DnsConfig DnsConfig::from(pb::DnsSettings&& s) {
  DnsConfig out;
  out.enabled = s.enabled();
  out.server_groups = convert_all<NameServerGroup>(
      s.mutable_server_groups(),
      [](pb::DnsServerGroup&& g) { return NameServerGroup::from(std::move(g)); });
  out.custom_zones = convert_all<CustomZone>(s.mutable_private_zones(), [](pb::PrivateZone&& z) {
    return CustomZone::from(std::move(z));
  });
  return out;
}

// Consumes the snapshot. The no_ flags are copied apart from their lists and are not checked
// against them, so a flag can be true while its list has entries.
NetworkMap NetworkMap::from(pb::NetworkSnapshot&& s) {
  NetworkMap out;
  out.serial = s.revision();
  out.no_other_devices = s.no_other_devices();
  out.no_firewall_rules = s.no_filter_rules();
  out.no_route_firewall_rules = s.no_route_filter_rules();
  // A snapshot without a device config leaves local_config empty, which differs from a config
  // whose fields are all empty.
  if (s.has_device_config()) out.local_config = local_of(std::move(*s.mutable_device_config()));
  out.peers = convert_all<RemotePeer>(s.mutable_reachable_devices(), peer_of);
  out.offline_peers = convert_all<RemotePeer>(s.mutable_offline_devices(), peer_of);
  out.routes = convert_all<Route>(s.mutable_network_routes(), route_of);
  if (s.has_dns_settings()) out.dns = DnsConfig::from(std::move(*s.mutable_dns_settings()));
  out.firewall_rules = convert_all<FirewallRule>(s.mutable_filter_rules(), rule_of);
  // Conversion leaves moved-from rules in the field, and this drops them from it. It must come
  // after convert_all, or the rules would be gone before they are read; the same holds for the
  // route rules below.
  s.mutable_filter_rules()->Clear();
  out.route_firewall_rules =
      convert_all<RouteFirewallRule>(s.mutable_route_filter_rules(), route_rule_of);
  s.mutable_route_filter_rules()->Clear();
  out.port_forwards = convert_all<PortForwardRule>(s.mutable_port_forwards(), forward_of);
  return out;
}

// The update's own devices and those inside the snapshot are converted separately, into peers and
// network_map->peers. They are not merged or compared, so a caller has to choose which to use.
SyncUpdate SyncUpdate::from(pb::DeviceStateUpdate&& u) {
  SyncUpdate out;
  if (u.has_service_endpoints())
    out.endpoints = OrvaneConfig::from(std::move(*u.mutable_service_endpoints()));
  if (u.has_device_config()) out.local_config = local_of(std::move(*u.mutable_device_config()));
  out.peers = convert_all<RemotePeer>(u.mutable_reachable_devices(), peer_of);
  if (u.has_snapshot()) out.network_map = NetworkMap::from(std::move(*u.mutable_snapshot()));
  out.device_requirements.reserve(static_cast<std::size_t>(u.device_requirements_size()));
  // Requirements stay protobuf messages and are moved over one by one, since they have no record
  // type of their own here.
  for (auto& r : *u.mutable_device_requirements()) out.device_requirements.push_back(std::move(r));
  out.no_other_devices = u.no_other_devices();
  return out;
}

// The address is put between quotes without escaping, so the text is meant for reading and can't
// be parsed back reliably.
std::string debug(const HostConfig& host) {
  return "HostConfig { uri: \"" + host.uri + "\", protocol: " + protocol_text(host.protocol) + " }";
}

// A missing host prints as None. An empty password is told apart from a set one by
// redacted_or_empty.
std::string debug(const TurnConfig& turn) {
  return "TurnConfig { host: " + (turn.host ? debug(*turn.host) : std::string("None")) +
         ", user: \"" + turn.user + "\", password: " + redacted_or_empty(turn.password) + " }";
}

std::string debug(const RelayConfig& relay) {
  std::string urls;
  // The accumulated text decides the separator. Even an empty URL adds two quotes, so the text is
  // non-empty after the first entry and each later one gets its comma: a and b give "a", "b".
  for (const auto& u : relay.urls) urls += (urls.empty() ? "\"" : ", \"") + u + "\"";
  // Both tokens print the marker whether or not they hold anything, so this text doesn't tell if
  // they were sent.
  return "RelayConfig { urls: [" + urls +
         "], token_payload: [redacted], token_signature: [redacted] }";
}

// An absent interval prints None, while a present zero prints seconds 0 and nanos 0. The tokens
// are shown as the marker even when empty.
std::string debug(const FlowConfig& flow) {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  std::string interval = "None";
  if (flow.interval) {
    interval = "ProtoDuration { seconds: " + std::to_string(flow.interval->seconds) +
               ", nanos: " + std::to_string(flow.interval->nanos) + " }";
  }
  return "FlowConfig { url: \"" + flow.url +
         "\", token_payload: [redacted], token_signature: [redacted], interval: " + interval +
         ", enabled: " + flag(flow.enabled) + ", counters: " + flag(flow.counters) +
         ", exit_node_collection: " + flag(flow.exit_node_collection) +
         ", dns_collection: " + flag(flow.dns_collection) + " }";
}

std::string debug(const SignalAuth&) {
  return "SignalAuth { token: [redacted] }";
}

// Nested records go through their own debug overloads, so their secrets are masked there; a secret
// field added directly to OrvaneConfig would need masking here. List entries are written in full,
// not counted.
std::string debug(const OrvaneConfig& c) {
  std::string out =
      "OrvaneConfig { flow_log: " + (c.flow_log ? debug(*c.flow_log) : std::string("None"));
  out += ", stun_hosts: [";
  for (std::size_t i = 0; i < c.stun_hosts.size(); ++i)
    out += (i ? ", " : "") + debug(c.stun_hosts[i]);
  out += "], turn_servers: [";
  for (std::size_t i = 0; i < c.turn_servers.size(); ++i)
    out += (i ? ", " : "") + debug(c.turn_servers[i]);
  out += "], signal_host: " + (c.signal_host ? debug(*c.signal_host) : std::string("None"));
  out += ", relay: " + (c.relay ? debug(*c.relay) : std::string("None"));
  out += ", signal_auth: " + (c.signal_auth ? debug(*c.signal_auth) : std::string("None")) + " }";
  return out;
}

// Prints list sizes and whether DNS settings exist. The local config and the no_ flags are left
// out, so two different maps can give the same text.
std::string debug(const NetworkMap& m) {
  return "NetworkMap { serial: " + std::to_string(m.serial) +
         ", peers: " + std::to_string(m.peers.size()) +
         ", routes: " + std::to_string(m.routes.size()) +
         ", offline_peers: " + std::to_string(m.offline_peers.size()) +
         ", firewall_rules: " + std::to_string(m.firewall_rules.size()) +
         ", route_firewall_rules: " + std::to_string(m.route_firewall_rules.size()) +
         ", port_forwards: " + std::to_string(m.port_forwards.size()) +
         ", dns_present: " + (m.dns ? "true" : "false") + " }";
}

// Endpoints and the map use their own overloads, while the local config shows only as present or
// not. The peers count is the update's own list; the snapshot's count appears inside network_map.
std::string debug(const SyncUpdate& u) {
  return "SyncUpdate { endpoints: " + (u.endpoints ? debug(*u.endpoints) : std::string("None")) +
         ", peers: " + std::to_string(u.peers.size()) +
         ", device_requirements: " + std::to_string(u.device_requirements.size()) +
         ", local_config_present: " + (u.local_config ? "true" : "false") +
         ", network_map: " + (u.network_map ? debug(*u.network_map) : std::string("None")) + " }";
}

}  // namespace orvane::mgmt_client::network_map

// What a peer may send through a network this device routes for others (a route or an exit
// node it serves): the management's routed-traffic rules compiled once per map, matched per
// packet without parsing. The networks they name are the ones this device serves; traffic for
// any other address that is not this device's own is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/mgmt_client/network_map.h"
#include "core/virarov/dataplane/prefix/ip_prefix.h"
#include "core/virarov/model/netmap/policy.h"

namespace orvane::virarov::dataplane::policy_filter {

struct RouteRule {
  std::vector<wg_data::ParsedPrefix> sources;
  wg_data::ParsedPrefix destination;
  std::optional<std::uint8_t> protocol;  // the IP protocol number; none: every protocol
  std::optional<model::netmap::PortRange> ports;  // TCP and UDP destination ports
  bool drop = false;
};
using RouteRules = std::vector<RouteRule>;

// Rules this device cannot enforce as written are left out, so what they would allow stays
// denied; a refusal it cannot read is kept as a refusal of everything it names.
RouteRules compile_route_rules(
    const std::vector<mgmt_client::network_map::RouteFirewallRule>& rules);

// Whether a flow from a peer's address (the tuple's source) may start towards a served address
// (its destination): a matching drop denies whatever else matches; otherwise a matching accept
// allows; nothing matching denies.
bool route_allows(const RouteRules& rules, const model::netmap::PolicyTuple& inbound);

// Whether some rule names a network holding the address.
bool names_network(const RouteRules& rules, const net::IpAddress& address);

}  // namespace orvane::virarov::dataplane::policy_filter

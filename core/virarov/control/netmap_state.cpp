/*
 * Folds a network map into NetmapState stage by stage and derives the tunnel configuration from
 * the result. apply_network_map turns away maps with an older serial, updates local settings, DNS,
 * routes, policy and peers, commits the serial and then calls assemble_tunnel_config; each stage
 * leaves a marker in the result. The deriving functions take the state as const, so they see just
 * what earlier stages stored. assemble_tunnel_config also reads the previous tunnel configuration,
 * which must therefore still be in the state when it runs.
 */
#include "core/virarov/control/netmap_state.h"

#include <algorithm>

#include "core/virarov/control/domain_match.h"
#include "core/virarov/control/policy_compiler.h"
#include "core/virarov/control/prefix.h"
#include "lib/log/log.h"

namespace orvane::virarov::control {

std::string_view log_form(ApplyStage stage) {
  // Indexed by the enumerator's value: the names must stay in the order of ApplyStage, and a new
  // stage needs its entry at the same position.
  static constexpr std::string_view kNames[] = {
      "PeerConfig", "SerialGate",        "LazyConnFlag", "FirewallLocalIps", "FirewallLegacyFlag",
      "Dns",        "Routes",            "AclHook",      "DnsForwarder",     "Ingress",
      "OfflinePeers", "Peers",           "LazyExcludeList", "SshAuthorizedKeys", "Flow",
      "SerialCommit", "TunnelConfig"};
  return kNames[static_cast<std::size_t>(stage)];
}

std::optional<stun::IpAddress> virtual_dns_address(std::string_view local_address) {
  const auto t = trim(local_address);
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = stun::IpAddress::parse(trim(t.substr(0, slash)));
  const auto length = parse_prefix_length(trim(t.substr(slash + 1)));
  // A /31 or /32 has no host address below a broadcast address, so lengths above 30 give no
  // virtual DNS address.
  if (!address || !length || !address->is_v4() || *length > 30) return std::nullopt;
  const auto o = address->v4_octets();
  std::uint32_t value = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) |
                        (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t host_mask = *length == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> *length);
  value = (value | host_mask) - 1;
  return stun::IpAddress::v4({static_cast<std::uint8_t>(value >> 24),
                              static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value)});
}

namespace {

void mark(NetmapApplyResult& r, ApplyStage stage, std::optional<std::string> detail,
          StageMarkerKind kind = StageMarkerKind::Handled) {
  r.markers.push_back(StageMarker{std::move(detail), kind, stage});
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Order does not count, so a map that merely shuffles a peer's prefixes raises no PeerUpdated.
// Lengths are compared before duplicates are dropped, so {a, a} and {a} differ.
bool same_prefix_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x(a), y(b);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  x.erase(std::unique(x.begin(), x.end()), x.end());
  y.erase(std::unique(y.begin(), y.end()), y.end());
  return x == y;
}

// Builds the new peer table beside the old one and records the differences in r.changes: removals
// first, then additions and updates in the order of the map. Only a different prefix set or agent
// release counts as an update.
void apply_peers(NetmapState& state, const model::netmap::MapInput& input, NetmapApplyResult& r) {
  std::map<std::string, TrackedPeer> next;
  if (input.no_other_peers) {
    for (const auto& [id, peer] : state.tracked_peers) r.changes.push_back(PeerRemoved{id});
  } else {
    std::unordered_set<std::string> incoming;
    for (const auto& p : input.peers) incoming.insert(p.public_key);
    for (const auto& [id, peer] : state.tracked_peers) {
      if (!incoming.contains(id)) r.changes.push_back(PeerRemoved{id});
    }
    // A key named twice yields one change, from its last entry, so the data plane, the tracked
    // peers and the snapshots agree on one record.
    std::unordered_map<std::string, std::size_t> last_index;
    for (std::size_t i = 0; i < input.peers.size(); ++i) last_index[input.peers[i].public_key] = i;
    for (std::size_t i = 0; i < input.peers.size(); ++i) {
      const auto& p = input.peers[i];
      // For keys A, B, A the last index of A is 2, so entry 0 is skipped and the changes name B
      // and then A.
      if (last_index[p.public_key] != i) continue;
      const auto it = state.tracked_peers.find(p.public_key);
      if (it == state.tracked_peers.end()) {
        auto added = TrackedPeer::from_input(p);
        r.changes.push_back(PeerAdded{added});
        next[p.public_key] = std::move(added);
      } else if (same_prefix_set(it->second.allowed_prefixes, p.allowed_prefixes) &&
                 it->second.agent_release == p.agent_release) {
        // The old table is replaced below and each key is visited once: its entry can move.
        TrackedPeer kept = std::move(it->second);
        // The name and presence are refreshed without a change record; the rest of the kept record
        // stays as it was.
        kept.fqdn = p.fqdn;
        kept.management_presence = p.management_presence;
        next[p.public_key] = std::move(kept);
      } else {
        auto updated = TrackedPeer::from_input(p);
        r.changes.push_back(PeerUpdated{updated});
        next[p.public_key] = std::move(updated);
      }
    }
  }
  state.tracked_peers = std::move(next);
  mark(r, ApplyStage::Peers,
       "changes=" + std::to_string(r.changes.size()) +
           " online=" + std::to_string(state.tracked_peers.size()));
}

}  // namespace

NetmapApplyResult apply_network_map(NetmapState& state, const model::netmap::MapInput& input) {
  NetmapApplyResult r;
  // The serial gate runs first: a stale map changes nothing, its local settings included, or
  // the next derivation would revert the tunnel to an older address.
  mark(r, ApplyStage::SerialGate,
       "incoming=" + std::to_string(input.serial) +
           " current=" + std::to_string(state.network_serial));
  // Only a strictly older serial is refused: with 7 stored, map 6 is stale, while another map 7
  // runs through all stages again. The stale result carries the stored configuration and serials,
  // so it still describes the state in force.
  if (state.network_serial > input.serial) {
    r.tunnel_config = state.tunnel_config;
    r.network_serial = state.network_serial;
    r.dns_serial = state.dns_serial;
    r.stale = true;
    return r;
  }
  // A map without a local peer keeps the stored local settings and virtual DNS address. With one,
  // the virtual address is derived anew and becomes empty when the new address is not a usable
  // IPv4 network.
  if (input.local_peer) {
    state.local_config = AppliedLocalConfig::from(*input.local_peer);
    state.vdns_address = virtual_dns_address(input.local_peer->address);
    if (!input.local_peer->dns.empty()) {
      logging::logger("Core")->debug("PeerConfig.dns is set but ignored; virtual DNS is client-derived");
    }
    // Put at the front so that the markers follow the order of ApplyStage, although this stage
    // runs after the serial gate.
    r.markers.insert(r.markers.begin(),
                     StageMarker{input.local_peer->address, StageMarkerKind::Handled,
                                 ApplyStage::PeerConfig});
  }
  // Unlike the local settings above, this flag is not carried over: a map without a local peer
  // switches it off.
  state.lazy_connection_enabled =
      input.local_peer ? input.local_peer->lazy_connection_enabled : false;
  mark(r, ApplyStage::LazyConnFlag,
       std::string("lazy_connection_enabled=") + flag(state.lazy_connection_enabled));
  mark(r, ApplyStage::FirewallLocalIps, std::nullopt, StageMarkerKind::Ignored);
  // Legacy management means no route firewall rules and no explicit statement that there are none.
  // The result goes into the marker only, not into the state.
  const bool legacy = input.route_firewall_rule_count == 0 && !input.no_route_firewall_rules;
  mark(r, ApplyStage::FirewallLegacyFlag, std::string("legacy_management=") + flag(legacy),
       StageMarkerKind::Ignored);

  // DNS has a serial of its own, which advances only when apply_dns accepts the input. On a
  // rejected input the previous DNS settings and serial stay, the error is recorded and the later
  // stages still run.
  if (input.serial < state.dns_serial) {
    mark(r, ApplyStage::Dns,
         "skipped stale dns serial " + std::to_string(input.serial) + " < " +
             std::to_string(state.dns_serial));
  } else if (auto dns = apply_dns(input.dns, input.serial)) {
    state.dns_serial = input.serial;
    state.applied_dns = std::move(*dns);
    mark(r, ApplyStage::Dns, "dns_serial=" + std::to_string(input.serial));
  } else {
    r.errors.push_back(StageError{dns.error(), ApplyStage::Dns});
    mark(r, ApplyStage::Dns, dns.error());
  }

  {
    // Collected aside and stored only when the whole list is good: a single route with neither
    // prefix nor domains discards the new list and leaves the previous routes in force.
    std::vector<AppliedRoute> routes;
    routes.reserve(input.routes.size());
    bool failed = false;
    for (const auto& in : input.routes) {
      if (in.prefix.empty() && in.domains.empty()) {
        r.errors.push_back(
            StageError{"route " + in.id + " has empty network and domains", ApplyStage::Routes});
        failed = true;
        break;
      }
      auto route = AppliedRoute::from_input(in);
      if (!route.is_domain) {
        if (auto canon = canonical_prefix(route.prefix)) {
          // The network text follows the prefix only where the two were equal, so a different
          // network text is preserved. The comparison and the copy must come before the next line,
          // which overwrites the prefix and moves the canonical text away.
          if (route.network == route.prefix) route.network = *canon;
          route.prefix = std::move(*canon);
        }
      }
      routes.push_back(std::move(route));
    }
    if (failed) {
      mark(r, ApplyStage::Routes, "error");
    } else {
      state.routes = std::move(routes);
      mark(r, ApplyStage::Routes, "count=" + std::to_string(state.routes.size()));
    }
  }

  {
    // The rules are compiled against the address of this map, or the stored one when the map has
    // no local peer.
    const std::string local = input.local_peer ? input.local_peer->address
                              : state.local_config ? state.local_config->address
                                                   : std::string();
    // Replaced on each applied map, failures included: a rule set that does not compile leaves an
    // error in the state, not the previous policy. This differs from DNS and routes, which keep
    // their last good value.
    state.policy = compile_policy(input.firewall_rules, input.no_firewall_rules, local);
    mark(r, ApplyStage::AclHook, state.policy->has_value() ? "compiled" : "blocked");
  }
  mark(r, ApplyStage::DnsForwarder, std::nullopt, StageMarkerKind::Ignored);
  mark(r, ApplyStage::Ingress, std::nullopt, StageMarkerKind::Ignored);

  // Rebuilt without change records. It has to be current before assemble_tunnel_config runs,
  // because a default route may qualify through an offline peer.
  state.offline_peers.clear();
  state.offline_peers.reserve(input.offline_peers.size());
  for (const auto& p : input.offline_peers) state.offline_peers.push_back(TrackedPeer::from_input(p));
  mark(r, ApplyStage::OfflinePeers, "count=" + std::to_string(state.offline_peers.size()));

  apply_peers(state, input, r);

  state.lazy_exclude.clear();
  mark(r, ApplyStage::LazyExcludeList, "count=0");
  mark(r, ApplyStage::SshAuthorizedKeys, std::nullopt, StageMarkerKind::Ignored);
  mark(r, ApplyStage::Flow, std::nullopt, StageMarkerKind::Ignored);

  // Committed even when the DNS or route stage reported an error, so an older map cannot follow; a
  // map with the same serial can still be applied.
  state.network_serial = input.serial;
  mark(r, ApplyStage::SerialCommit, "network_serial=" + std::to_string(input.serial));

  // Assembled before the stored configuration is overwritten, since it looks there for an existing
  // default route. The stored value is then compared with the new one: the first configuration, or
  // a different one, asks for a reconfigure.
  auto config = assemble_tunnel_config(state);
  r.reconfigure = !state.tunnel_config || *state.tunnel_config != config;
  state.tunnel_config = config;
  mark(r, ApplyStage::TunnelConfig, std::string("reconfigure=") + flag(r.reconfigure));

  r.tunnel_config = std::move(config);
  r.network_serial = state.network_serial;
  r.dns_serial = state.dns_serial;
  return r;
}

// Appends in order and leaves out empty names and the root ".", neither of which is a usable match
// suffix.
void push_unique_suffixes(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& t : more) {
    if (t.empty() || t == ".") continue;
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  }
}

namespace {
void add_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// Offline peers count as known, so an exit node that is offline can still hold the default route.
bool known_peer(const NetmapState& s, const std::string& id) {
  if (s.tracked_peers.contains(id)) return true;
  return std::any_of(s.offline_peers.begin(), s.offline_peers.end(),
                     [&](const TrackedPeer& p) { return p.public_key == id; });
}

std::optional<stun::IpAddress> first_ipv4_of(const TrackedPeer& peer) {
  for (const auto& prefix : peer.allowed_prefixes) {
    const auto ip = stun::IpAddress::parse(trim(std::string_view(prefix).substr(0, prefix.find('/'))));
    if (ip && ip->is_v4()) return ip;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::pair<stun::IpAddress, std::uint8_t>> local_ipv4(const NetmapState& state) {
  if (!state.local_config) return std::nullopt;
  const auto p = parse_cidr(state.local_config->address);
  if (!p || !p->address.is_v4()) return std::nullopt;
  return std::make_pair(p->address, p->length);
}

// The peer's own domain comes first, found by dropping the first label: "host.mesh.example." gives
// "mesh.example", while "host" alone gives nothing. The zones of the applied DNS settings follow,
// without repeats.
std::vector<std::string> local_dns_domains(const NetmapState& state) {
  std::vector<std::string> out;
  if (state.local_config) {
    auto name = trim(state.local_config->fqdn);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const auto dot = name.find('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
      out.emplace_back(name.substr(dot + 1));
    }
  }
  if (state.applied_dns) push_unique_suffixes(out, state.applied_dns->zones);
  return out;
}

// Binds each domain of the selected domain routes to the tunnel address of its router. It needs
// enabled DNS, a local peer with router_resolves_dns set, an IPv4 tunnel address and a virtual DNS
// address; if no binding results, there is no activation.
std::optional<model::event::DnsInterceptorActivation> active_dns_interceptor(
    const NetmapState& state) {
  const bool dns_on = state.applied_dns && state.applied_dns->enabled;
  if (!dns_on || !state.local_config || !state.local_config->router_resolves_dns ||
      !state.vdns_address) {
    return std::nullopt;
  }
  const auto address = trim(state.local_config->address);
  const auto local = stun::IpAddress::parse(trim(address.substr(0, address.find('/'))));
  if (!local || !local->is_v4()) return std::nullopt;
  if (state.routes.empty() || state.selector.all_deselected()) return std::nullopt;
  model::event::DnsInterceptorActivation activation;
  for (const auto& route : state.routes) {
    if (!route.is_domain || route.router_key.empty()) continue;
    if (state.selector.deselected().contains(route.selection_key())) continue;
    // Only tracked peers serve here: a router that is merely in the offline list, or has no IPv4
    // prefix, contributes no binding.
    const auto peer = state.tracked_peers.find(route.router_key);
    if (peer == state.tracked_peers.end()) continue;
    const auto router = first_ipv4_of(peer->second);
    if (!router) continue;
    for (const auto& domain : route.domains) {
      // A domain that cannot be normalised is left out alone; the route's other domains are still
      // bound.
      if (auto pattern = domain_match::canonicalize_pattern(domain)) {
        activation.bindings.push_back({std::move(*pattern), *router, route.router_key});
      }
    }
  }
  if (activation.bindings.empty()) return std::nullopt;
  activation.generation = 0;
  activation.intercept_ip = *state.vdns_address;
  activation.source_ip = *local;
  return activation;
}

namespace {
// Route lists reach thousands of entries: keep the first-seen order with a set beside it.
struct UniqueRoutes {
  // A reference to the caller's list, so this object must not outlive it. Additions have to go
  // through add, or the set would not know of them and let a duplicate in.
  std::vector<std::string>& list;
  std::unordered_set<std::string> seen;
  void add(std::string text) {
    if (seen.insert(text).second) list.push_back(std::move(text));
  }
};
}  // namespace

// Routes are added in a fixed order: those of the map, the IPv6 default, resolved answers, the
// tunnel's own network and the virtual DNS address. A route given by several sources keeps its
// first position.
model::platform::TunnelConfig assemble_tunnel_config(const NetmapState& state) {
  model::platform::TunnelConfig config;
  UniqueRoutes routes{config.routes, {}};
  config.address = state.local_config ? state.local_config->address : std::string();
  if (state.applied_dns) {
    for (const auto& d : state.applied_dns->search_domains) {
      if (!state.disabled_search_domains.contains(d)) config.search_domains.push_back(d);
    }
  }
  bool default_installed = false;
  if (!state.routes.empty() && !state.selector.all_deselected()) {
    // Once a default route is installed it stays qualified even if its router is in neither peer
    // list, so a map that briefly lacks the exit node does not by itself drop it.
    const bool had_default =
        state.tunnel_config &&
        std::find(state.tunnel_config->routes.begin(), state.tunnel_config->routes.end(),
                  "0.0.0.0/0") != state.tunnel_config->routes.end();
    for (const auto& route : state.routes) {
      if (state.selector.deselected().contains(route.network_id)) continue;
      if (route.is_domain) continue;
      const auto parsed = parse_cidr(route.prefix);
      if (!parsed) continue;
      if (parsed->length > 0) {
        // The Routes stage stored the canonical text of every prefix that parses.
        routes.add(route.prefix);
        continue;
      }
      // From here on the prefix has length 0. An IPv6 default from the map is not used directly;
      // it comes only with an IPv4 one, after the loop.
      if (parsed->address.is_v6() || !state.exit_node_routing_enabled) continue;
      // This peer cannot be its own exit node, so a default route that names it as router is
      // skipped.
      if (!state.local_peer_id.empty() && route.router_key == state.local_peer_id) continue;
      const bool qualifies = known_peer(state, route.router_key) || had_default;
      if (!qualifies) continue;
      if (is_self_owned_default_resource(route, state.routes, state.local_peer_id)) continue;
      routes.add("0.0.0.0/0");
      default_installed = true;
    }
  }
  // Follows the IPv4 default so that IPv6 traffic is routed into the tunnel as well.
  if (default_installed) routes.add("::/0");
  // An answer's route that the map or the tunnel's own networks also give is theirs.
  std::unordered_set<std::string> local_routes;
  if (state.local_config) {
    const auto p = parse_cidr(state.local_config->address);
    if (p && p->address.is_v4() && p->length > 0) {
      local_routes.insert(mask_address(p->address, p->length).to_string() + "/" +
                          std::to_string(p->length));
    }
  }
  const bool dns_on = state.applied_dns && state.applied_dns->enabled;
  if (dns_on && state.vdns_address) local_routes.insert(state.vdns_address->to_string() + "/32");
  for (const auto& r : state.resolved_global_routes) {
    // Has to be worked out before add, which puts the route into seen. A route that only an answer
    // gives lands in both lists; one that the map also gives stays out of resolved_routes.
    const bool own = !routes.seen.contains(r) && !local_routes.contains(r);
    routes.add(r);
    if (own) config.resolved_routes.push_back(r);
  }
  if (state.local_config) {
    const auto p = parse_cidr(state.local_config->address);
    if (p && p->address.is_v4() && p->length > 0) {
      routes.add(mask_address(p->address, p->length).to_string() + "/" +
                 std::to_string(p->length));
    }
  }
  // With a virtual address it becomes the only DNS server, and match_domains lists the names to
  // send to it. Otherwise the name servers are handed over directly and no match domains are set.
  if (dns_on && state.vdns_address) {
    config.match_domains = local_dns_domains(state);
    if (auto interceptor = active_dns_interceptor(state)) {
      for (const auto& b : interceptor->bindings) {
        std::string_view p = b.pattern;
        if (p.starts_with("*.")) p.remove_prefix(2);
        add_unique(config.match_domains, std::string(p));
      }
    }
    std::vector<std::string> group_domains;
    for (const auto& group : state.applied_dns->groups) {
      if (group.catch_all) continue;
      // A group's domains are claimed only if at least one of its servers can be used.
      const bool usable = std::any_of(group.nameservers.begin(), group.nameservers.end(),
                                      [](const auto& s) { return usable_udp_server(s).has_value(); });
      if (!usable) continue;
      for (const auto& d : group.domains) {
        // Disabled domains are compared before the "*." is cut off, so they must be spelled as in
        // the group.
        if (d.empty() || d == "." || state.disabled_match_domains.contains(d)) continue;
        std::string_view v = d;
        if (v.starts_with("*.")) v.remove_prefix(2);
        add_unique(group_domains, std::string(v));
      }
    }
    // Also filters again: a domain of just "*." is empty once its prefix is cut, and is dropped
    // here.
    push_unique_suffixes(config.match_domains, group_domains);
    // A host route, so that queries to the virtual address enter the tunnel.
    routes.add(state.vdns_address->to_string() + "/32");
    config.dns = {*state.vdns_address};
  } else {
    if (dns_on) config.dns = state.applied_dns->nameservers;
    if (state.local_config) {
      if (const auto ip = stun::IpAddress::parse(state.local_config->dns)) {
        // The local peer's DNS address goes to the front, ahead of the map's servers; if it is
        // already listed it keeps its place.
        if (std::find(config.dns.begin(), config.dns.end(), *ip) == config.dns.end()) {
          config.dns.insert(config.dns.begin(), *ip);
        }
      }
    }
  }
  config.mtu = kTunnelMtu;
  return config;
}

}  // namespace orvane::virarov::control

#include "core/virarov/dataplane/filter/filter_authority.h"

#include <set>
#include <utility>

#include "core/virarov/control/policy_compiler.h"
#include "core/virarov/engine/scheduler/fatal.h"

namespace orvane::virarov::dataplane::policy_filter {
namespace {

namespace ev = model::event::engine_event;

PolicyLock::Guard lock_policy(PolicyLock& policy) {
  try {
    return policy.lock();
  } catch (const async::PoisonedLock&) {
    engine::fatal("policy");
  }
}

std::string authority_for(const PolicyFilter& filter, const model::netmap::MapInput& map) {
  return map.local_peer ? map.local_peer->address : filter.authority_text;
}

// The parts of a map's authority that depend on the map alone: built before "policy" is
// taken, so the packet paths wait only for the swap and the flow re-examination.
struct MapAuthority {
  PeerAddresses peer_addresses;
  PrefixMap peer_networks;
  std::set<std::string, std::less<>> domain_route_peers;
  RouteRules route_rules;
};

MapAuthority derive_authority(const model::netmap::MapInput& map) {
  MapAuthority parts;
  // A later entry with the same id replaces an earlier one.
  PrefixMap peer_addresses;
  for (const auto& peer : map.peers) peer_addresses[peer.public_key] = peer.allowed_prefixes;
  parts.peer_addresses = std::move(peer_addresses);  // parsed here, before "policy" is taken
  for (const auto& route : map.routes) {
    if (!route.domains.empty() || route.route_kind == 3) {
      parts.domain_route_peers.insert(route.router_key);
    } else {
      parts.peer_networks[route.router_key].push_back(route.prefix);
    }
  }
  parts.route_rules = compile_route_rules(map.route_firewall_rules);
  return parts;
}

// What the filter gave up; freed once "policy" is released.
struct Retired {
  std::optional<PeerAddresses> peer_addresses;
  PrefixMap peer_networks;
  std::set<std::string, std::less<>> domain_route_peers;
  model::netmap::PolicyResult policy = tl::unexpected(model::netmap::PolicyError::MissingAuthority);
  RouteRules route_rules;
};

// `index` answers as `allows` on `result`, in constant time per flow.
void install_authority(PolicyFilter& filter, const model::netmap::MapInput& map, MapAuthority parts,
                       model::netmap::PolicyResult result, const control::PolicyIndex* index,
                       Retired& retired) {
  if (map.local_peer) filter.authority_text = map.local_peer->address;
  if (map.no_other_peers || !map.peers.empty() || !filter.peer_addresses) {
    std::erase_if(filter.route_owners,
                  [&](const auto& entry) { return !parts.peer_addresses.contains(entry.first); });
    retired.peer_addresses = std::exchange(filter.peer_addresses, std::move(parts.peer_addresses));
  }
  retired.peer_networks = std::exchange(filter.peer_networks, std::move(parts.peer_networks));
  retired.domain_route_peers =
      std::exchange(filter.domain_route_peers, std::move(parts.domain_route_peers));
  retired.route_rules = std::exchange(filter.route_rules, std::move(parts.route_rules));
  filter.retire_unowned_flows();
  if (!model::netmap::same_policy_result(result, filter.policy)) {
    for (auto& flow : filter.flows) {
      bool allowed = false;
      if (result) {
        if (flow.origin == FlowOrigin::Ingress) {
          // Flows into a served network answer to the routed-traffic rules, checked below.
          allowed = flow.tuple.dst != result->local_address || index->allows(flow.tuple, 0);
        } else if (flow.outbound_allowed) {
          allowed = index->allows(flow.tuple, 1);
        } else {
          allowed = flow.tuple.src == result->local_address;
        }
      }
      if (!allowed) flow.revoked = true;
    }
    retired.policy = std::exchange(filter.policy, std::move(result));
  }
  filter.recheck_routed_flows();
  filter.authority_serial = map.serial;
}

}  // namespace

FilterAuthority::FilterAuthority() : policy_(std::make_shared<PolicyLock>("policy")) {}

void FilterAuthority::block() {
  lock_policy(*policy_)->block();
}

void FilterAuthority::observe(const model::event::EngineEvent& event) {
  const auto* apply = event.get_if<ev::ApplyMap>();
  if (!apply) {
    if (model::event::is_authority_event(event)) block();
    return;
  }
  const auto& map = apply->map;
  // Compile outside "policy" so packet paths are not held up; recompile under the lock only
  // when the authority moved in between.
  std::string authority;
  {
    auto filter = lock_policy(*policy_);
    if (filter->blocked) return;
    if (filter->authority_serial && map.serial < *filter->authority_serial) return;
    authority = authority_for(*filter, map);
  }
  auto result = control::compile_policy(map.firewall_rules, map.no_firewall_rules, authority);
  std::optional<control::PolicyIndex> index;
  if (result) index.emplace(*result);
  auto parts = derive_authority(map);
  Retired retired;  // outlives the guard below
  auto filter = lock_policy(*policy_);
  if (filter->blocked) return;
  if (filter->authority_serial && map.serial < *filter->authority_serial) return;
  if (authority_for(*filter, map) != authority) {
    result = control::compile_policy(map.firewall_rules, map.no_firewall_rules,
                                     authority_for(*filter, map));
    index.reset();
    if (result) index.emplace(*result);
  }
  install_authority(*filter, map, std::move(parts), std::move(result), index ? &*index : nullptr,
                    retired);
}

}  // namespace orvane::virarov::dataplane::policy_filter

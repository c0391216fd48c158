/*
 * Keeps an index of claimed IPv4 addresses in three independent parts: the network map, the host's
 * surroundings and the peers' endpoints. Each setter compares its new input with what is held and
 * calls changed() only on a difference, so the version tells readers when an earlier verdict may
 * be out of date. claimed() consults the parts in a fixed order and the first match decides both
 * the reason and the withheld flag. Nothing here locks, so callers must keep setters and lookups
 * from overlapping.
 */
#include "core/virarov/control/address_claims.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

namespace {

constexpr const char* kPeerOwn = "it is a peer's own address";
constexpr const char* kGateway = "it is a gateway of this device's own networks";
constexpr const char* kService = "it is the address of a service this device uses";
constexpr const char* kOwnAddress = "it is one of this device's own addresses";
constexpr const char* kBroadcast =
    "it is the broadcast address of one of this device's own networks";

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined, and lengths above
// 32 are clamped so the shift count cannot go negative. A length of 24 gives 0xFFFFFF00.
std::uint32_t mask_of(std::uint8_t length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<std::uint8_t>(length, 32));
}

}  // namespace

std::optional<AddressClaims::Net> AddressClaims::net_of(std::string_view text) {
  // A prefix as the map gives it, or a bare address as a host.
  text = trim(text);
  std::optional<ParsedPrefix> p = parse_cidr(text);
  if (!p) {
    const auto ip = stun::IpAddress::parse(text);
    if (ip && ip->is_v4()) p = ParsedPrefix{*ip, 32};
  }
  if (!p || !p->address.is_v4()) return std::nullopt;
  const auto mask = mask_of(p->length);
  return Net{ipv4_value(p->address) & mask, mask};
}

void AddressClaims::changed() {
  // Throwing instead of wrapping keeps an old version number from ever matching a newer state.
  if (version_ == std::numeric_limits<std::uint64_t>::max())
    throw std::logic_error("address claims version exhausted");
  ++version_;
}

bool AddressClaims::set_map(const NetmapState& state) {
  MapPart next;
  const auto add_peer = [&](const TrackedPeer& peer) {
    for (const auto& text : peer.allowed_prefixes) {
      const auto net = net_of(text);
      if (!net) continue;
      if (net->mask == ~std::uint32_t{0}) {
        next.peer_hosts.insert(net->base);
      } else {
        next.peer_networks.push_back(*net);
      }
    }
  };
  for (const auto& [id, peer] : state.tracked_peers) add_peer(peer);
  // Offline peers count too, so their addresses stay claimed while they are away.
  for (const auto& peer : state.offline_peers) add_peer(peer);
  if (const auto local = local_ipv4(state)) {
    const auto mask = mask_of(local->second);
    next.overlay = Net{ipv4_value(local->first) & mask, mask};
  }
  for (const auto& route : state.routes) {
    if (route.is_domain) continue;
    const auto net = net_of(route.prefix);
    // A default route covers every address: an exit node claims none in particular.
    if (!net || net->mask == 0) continue;
    auto level = std::find_if(next.routed.begin(), next.routed.end(),
                              [&](const Level& l) { return l.mask == net->mask; });
    // The iterator is reassigned because the insertion may reallocate the vector.
    if (level == next.routed.end()) level = next.routed.insert(level, Level{net->mask, {}});
    auto& routers = level->networks[net->base];
    // Several peers may route the same prefix, so all distinct routers are kept; claimed() needs
    // to find any that is not the one asking.
    if (std::find(routers.begin(), routers.end(), route.router_key) == routers.end())
      routers.push_back(route.router_key);
  }
  // Vector comparison depends on order, so the same routes in another order count as a change.
  if (next == map_) return false;
  map_ = std::move(next);
  changed();
  return true;
}

bool AddressClaims::set_host(const HostClaims& host) {
  HostPart next;
  // The first reason for an address holds: the host's own addresses, its networks' broadcast
  // and its gateways before the services that may share them.
  for (const auto& n : host.networks) {
    if (n.address.is_v4()) next.hosts.try_emplace(ipv4_value(n.address), Claim{kOwnAddress, true});
  }
  for (const auto& n : host.networks) {
    // A network as wide as the default route would claim every answer: such a host has no
    // neighbourhood of its own to protect, only its gateway.
    if (!n.address.is_v4() || n.length == 0) continue;
    const auto mask = mask_of(n.length);
    const Net net{ipv4_value(n.address) & mask, mask};
    if (std::find(next.networks.begin(), next.networks.end(), net) == next.networks.end())
      next.networks.push_back(net);
    if (n.length <= 30) next.hosts.try_emplace(net.base | ~mask, Claim{kBroadcast, true});
  }
  for (const auto& ip : host.gateways) {
    if (ip.is_v4()) next.hosts.try_emplace(ipv4_value(ip), Claim{kGateway, true});
  }
  for (const auto& ip : host.services) {
    // A service that shares the gateway's address keeps the gateway's entry, and so stays
    // withheld.
    if (ip.is_v4()) next.hosts.try_emplace(ipv4_value(ip), Claim{kService, false});
  }
  if (next == host_) return false;
  host_ = std::move(next);
  changed();
  return true;
}

bool AddressClaims::set_endpoint(const std::string& peer, std::optional<stun::IpAddress> endpoint) {
  std::optional<std::uint32_t> next;
  // A missing, non-IPv4 or unspecified endpoint all mean the peer has none, which drops its
  // earlier entry.
  if (endpoint && endpoint->is_v4() && !endpoint->is_unspecified()) next = ipv4_value(*endpoint);
  const auto it = endpoint_of_.find(peer);
  const auto current =
      it == endpoint_of_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  if (current == next) return false;
  if (current) {
    // Peers can share an endpoint address, so it stays claimed until the last of them leaves. The
    // lookup cannot miss, since each endpoint_of_ entry was counted once when added.
    const auto ref = endpoint_refs_.find(*current);
    if (--ref->second == 0) endpoint_refs_.erase(ref);
    endpoint_of_.erase(it);
  }
  if (next) {
    endpoint_of_.emplace(peer, *next);
    ++endpoint_refs_[*next];
  }
  changed();
  return true;
}

AddressClaims::Claim AddressClaims::claimed(const std::string& router,
                                            const stun::IpAddress& ip) const {
  if (!ip.is_v4()) return {};
  const auto value = ipv4_value(ip);
  // The router is not compared here: even its own peer address is withheld from its answers.
  if (map_.peer_hosts.contains(value)) return {kPeerOwn, true};
  for (const auto& net : map_.peer_networks) {
    if (net.contains(value)) return {kPeerOwn, true};
  }
  if (map_.overlay && map_.overlay->contains(value))
    return {"it is inside the organisation's overlay network", true};
  // The host's own addresses before the routed networks: another peer's network holding one of
  // them is reached by the host itself.
  if (const auto it = host_.hosts.find(value); it != host_.hosts.end() && it->second.withheld)
    return it->second;
  for (const auto& level : map_.routed) {
    const auto it = level.networks.find(value & level.mask);
    if (it == level.networks.end()) continue;
    for (const auto& owner : it->second) {
      if (owner != router) return {"it is inside another peer's routed network"};
    }
  }
  // Withheld entries have already returned above, so only services can match here.
  if (const auto it = host_.hosts.find(value); it != host_.hosts.end()) return it->second;
  for (const auto& net : host_.networks) {
    if (net.contains(value)) return {"it is inside one of this device's own networks"};
  }
  if (endpoint_refs_.contains(value)) return {"it is a peer's underlay endpoint"};
  return {};
}

}  // namespace orvane::virarov::control

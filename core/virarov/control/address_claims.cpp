#include "core/virarov/control/address_claims.h"

#include <algorithm>

#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

namespace {

std::uint32_t v4_value(const stun::IpAddress& ip) {
  const auto o = ip.v4_octets();
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) |
         std::uint32_t{o[3]};
}

std::uint32_t mask_of(std::uint8_t length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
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
  return Net{v4_value(p->address) & mask, mask};
}

AddressClaims AddressClaims::of(const NetmapState& state) {
  AddressClaims out;
  const auto add_peer = [&](const TrackedPeer& peer) {
    for (const auto& text : peer.allowed_prefixes) {
      const auto net = net_of(text);
      if (!net) continue;
      if (net->mask == ~std::uint32_t{0}) {
        out.peer_hosts_.insert(net->base);
      } else {
        out.peer_networks_.push_back(*net);
      }
    }
  };
  for (const auto& [id, peer] : state.tracked_peers) add_peer(peer);
  for (const auto& peer : state.offline_peers) add_peer(peer);
  if (const auto local = local_ipv4(state)) {
    const auto mask = mask_of(local->second);
    out.overlay_ = Net{v4_value(local->first) & mask, mask};
  }
  for (const auto& route : state.routes) {
    if (route.is_domain) continue;
    const auto net = net_of(route.prefix);
    // A default route covers every address: an exit node claims none in particular.
    if (!net || net->mask == 0) continue;
    auto level = std::find_if(out.routed_.begin(), out.routed_.end(),
                              [&](const Level& l) { return l.mask == net->mask; });
    if (level == out.routed_.end()) level = out.routed_.insert(level, Level{net->mask, {}});
    auto& routers = level->networks[net->base];
    if (std::find(routers.begin(), routers.end(), route.router_key) == routers.end())
      routers.push_back(route.router_key);
  }
  return out;
}

const char* AddressClaims::claimed(const std::string& router, const stun::IpAddress& ip) const {
  if (!ip.is_v4()) return nullptr;
  const auto value = v4_value(ip);
  if (peer_hosts_.contains(value)) return "it is a peer's own address";
  for (const auto& net : peer_networks_) {
    if (net.contains(value)) return "it is a peer's own address";
  }
  if (overlay_ && overlay_->contains(value))
    return "it is inside the organisation's overlay network";
  for (const auto& level : routed_) {
    const auto it = level.networks.find(value & level.mask);
    if (it == level.networks.end()) continue;
    for (const auto& owner : it->second) {
      if (owner != router) return "it is inside another peer's routed network";
    }
  }
  return nullptr;
}

}  // namespace orvane::virarov::control

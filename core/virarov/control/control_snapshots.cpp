// The peer and network rows the platform shows, derived from the control plane's state.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/virarov/control/control_plane.h"
#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

// Builds one entry per slot in peers_, keyed by peer id, and leaves the optional fields unset when
// there is nothing to report. derive_peers_list, derive_networks and lookup read a map of this
// shape, and treat an id that is absent from it as "Idle".
std::map<std::string, PeerStatus> ControlPlane::status_map() const {
  std::map<std::string, PeerStatus> out;
  for (const auto& [id, slot] : peers_) {
    PeerStatus s;
    s.text = peer_status_text(slot);
    if (const auto it = status_changed_at_.find(id); it != status_changed_at_.end()) {
      s.changed_at = it->second;
    }
    switch (slot.driver.priority()) {
      case model::event::ConnPriority::IceTurn:
      case model::event::ConnPriority::IceP2p:
        s.transport = model::platform::ActiveTransport::Ice;
        break;
      case model::event::ConnPriority::Relay:
        s.transport = model::platform::ActiveTransport::CustomRelay;
        break;
      case model::event::ConnPriority::None:
        // With no priority chosen, an open driver that has ICE or relay up still has a path, so
        // the transport is Unknown. Otherwise it stays unset, which tells a peer without a path
        // from one whose path has no known kind.
        if (slot.driver.is_open() && (slot.driver.ice_up() || slot.driver.relay_up())) {
          s.transport = model::platform::ActiveTransport::Unknown;
        }
        break;
    }
    out.emplace(id, std::move(s));
  }
  return out;
}

namespace {
// Returns by value because the "Idle" fallback for an unknown id is a temporary, and a reference
// to it would dangle.
PeerStatus lookup(const std::map<std::string, PeerStatus>& status, const std::string& id) {
  const auto it = status.find(id);
  return it == status.end() ? PeerStatus{"Idle", std::nullopt, std::nullopt} : it->second;
}

model::platform::PeerInfo peer_info(const TrackedPeer& peer,
                                    const std::map<std::string, PeerStatus>& status,
                                    const std::map<std::string, std::vector<std::string>>& routed) {
  model::platform::PeerInfo info;
  info.public_key = peer.public_key;
  info.ip = peer.primary_ip();
  if (!peer.fqdn.empty()) info.fqdn = peer.fqdn;
  const auto it = status.find(peer.public_key);
  info.connection_status = it == status.end() ? "Idle" : it->second.text;
  info.management_presence = peer.management_presence;
  if (const auto r = routed.find(peer.public_key); r != routed.end()) info.routed_networks = r->second;
  if (it != status.end()) {
    info.conn_status_update_ms = it->second.changed_at;
    info.active_transport = it->second.transport;
  }
  return info;
}
}  // namespace

// Collects prefixes per router first, so that peer_info needs only one lookup per peer. Rows come
// out with tracked peers in key order, then offline peers in list order.
std::vector<model::platform::PeerInfo> ControlPlane::derive_peers_list(
    const std::map<std::string, PeerStatus>& status) const {
  std::map<std::string, std::vector<std::string>> routed;
  for (const auto& r : netmap_.routes) {
    if (r.router_key.empty() || r.prefix.empty()) continue;
    if (r.is_domain && r.prefix.find('.') != std::string::npos &&
        r.prefix.find('/') == std::string::npos) {
      continue;
    }
    if (const auto p = control::parse_cidr(r.prefix); p && p->length == 0) continue;
    routed[r.router_key].push_back(r.prefix);
  }
  // std::unique drops only adjacent repeats, so the sort has to come first. It also gives the list
  // a stable order whatever the order of the routes.
  for (auto& [peer, list] : routed) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::vector<model::platform::PeerInfo> out;
  out.reserve(netmap_.tracked_peers.size() + netmap_.offline_peers.size());
  for (const auto& [id, peer] : netmap_.tracked_peers) out.push_back(peer_info(peer, status, routed));
  for (const auto& peer : netmap_.offline_peers) {
    // A key present in both collections gets its row from the tracked entry alone.
    if (!netmap_.tracked_peers.contains(peer.public_key)) {
      out.push_back(peer_info(peer, status, routed));
    }
  }
  return out;
}

// Yields one row per network_id, filled from the first route that carries it, so the order of
// netmap_.routes decides which router and prefix a row shows.
std::vector<model::platform::NetworkInfo> ControlPlane::derive_networks(
    const std::map<std::string, PeerStatus>& status,
    const std::unordered_map<std::string, std::vector<std::string>>& resolved) const {
  std::vector<model::platform::NetworkInfo> out;
  std::set<std::string> seen;
  // Offline peers by key, the first entry of a key as a walk would find it: a map of thousands
  // of offline peers and routes would otherwise walk the list once per route.
  std::unordered_map<std::string_view, const TrackedPeer*> offline;
  if (!netmap_.routes.empty()) {
    offline.reserve(netmap_.offline_peers.size());
    // The map holds views and pointers into netmap_.offline_peers, so the loop must bind by
    // reference, and the map must not outlive this call or a change to that list.
    for (const auto& p : netmap_.offline_peers) offline.try_emplace(p.public_key, &p);
  }
  auto find_peer = [&](const std::string& id) -> const TrackedPeer* {
    if (const auto it = netmap_.tracked_peers.find(id); it != netmap_.tracked_peers.end()) {
      return &it->second;
    }
    const auto it = offline.find(id);
    return it == offline.end() ? nullptr : it->second;
  };
  for (const auto& route : netmap_.routes) {
    if (!seen.insert(route.network_id).second) continue;
    model::platform::NetworkInfo info;
    info.name = route.network_id;
    info.network = route.network;
    const TrackedPeer* router = route.router_key.empty() ? nullptr : find_peer(route.router_key);
    if (!route.router_key.empty()) {
      info.peer = router && !router->fqdn.empty() ? router->fqdn : route.router_key;
    }
    if (route.router_key.empty()) {
      info.status = "Unknown";
    } else {
      const auto p = control::parse_cidr(route.prefix);
      if (p && p->length == 0 && p->address.is_v6()) {
        info.status = "Unknown";
      } else if (p && p->length == 0) {
        // An IPv4 default shows its router's status only while exit routing is on, the router is
        // another peer, and find_peer knows it.
        const bool usable = netmap_.exit_node_routing_enabled &&
                            route.router_key != netmap_.local_peer_id && router != nullptr;
        info.status = usable ? lookup(status, route.router_key).text : "Unknown";
      } else {
        info.status = lookup(status, route.router_key).text;
      }
      // Runs after the prefix cases because it overrides whichever status they chose.
      if (control::is_self_owned_default_resource(route, netmap_.routes, netmap_.local_peer_id)) {
        info.status = "Unknown";
      }
    }
    info.selected = netmap_.selector.is_selected(route.network_id);
    for (const auto& d : route.domains) {
      // A domain with no resolved addresses is still listed, with an empty address list.
      const auto it = resolved.find(d);
      info.domains.push_back({d, it == resolved.end() ? std::vector<std::string>{} : it->second});
    }
    out.push_back(std::move(info));
  }
  return out;
}

void ControlPlane::project_exit_status(std::vector<model::platform::NetworkInfo>& networks) const {
  if (networks.empty() || !netmap_.exit_node_routing_enabled) return;
  for (auto& net : networks) {
    if (net.network != "0.0.0.0/0" || !net.selected) continue;
    if (route_owners_.empty()) {
      net.status = "Unknown";
      continue;
    }
    // Only the presence of an applied, non-domain default route for this network matters here;
    // without one the row is Unknown.
    const AppliedRoute* owner = nullptr;
    for (const auto& [key, route] : route_owners_) {
      if (!route.is_domain && route.prefix == "0.0.0.0/0" && route.network_id == net.name) {
        owner = &route;
        break;
      }
    }
    if (!owner) {
      net.status = "Unknown";
      continue;
    }
    // From here on the network does own an applied default route, so a missing link in the chain
    // (exit owner, route or peer slot) means Idle instead of Unknown.
    if (!exit_owner_ || netmap_.routes.empty()) {
      net.status = "Idle";
      continue;
    }
    const AppliedRoute* exit_route = nullptr;
    for (const auto& r : netmap_.routes) {
      // The exit owner must still offer a default route in the current netmap, one that is not
      // self-owned and that route_score accepts.
      if (r.router_key == *exit_owner_ && r.prefix == "0.0.0.0/0" && !r.is_domain &&
          !control::is_self_owned_default_resource(r, netmap_.routes, netmap_.local_peer_id) &&
          route_score(r)) {
        exit_route = &r;
        break;
      }
    }
    if (!exit_route) {
      net.status = "Idle";
      continue;
    }
    const auto slot = peers_.find(*exit_owner_);
    if (slot == peers_.end()) {
      net.status = "Idle";
      continue;
    }
    // The row now names the current exit owner by key, replacing the name it had before.
    net.peer = *exit_owner_;
    // Both configs must exist before they are dereferenced. The tunnel counts as ready once the
    // applied config equals the wanted one and carries the default route.
    const bool ready = applied_tunnel_ && netmap_.tunnel_config &&
                       *applied_tunnel_ == *netmap_.tunnel_config &&
                       std::find(applied_tunnel_->routes.begin(), applied_tunnel_->routes.end(),
                                 "0.0.0.0/0") != applied_tunnel_->routes.end();
    const auto& d = slot->second.driver;
    // A live path alone is not enough: with ICE up but the tunnel config not yet matching, the row
    // says Connecting.
    if (d.is_open() && (d.ice_up() || d.relay_up()) && ready) net.status = "Connected";
    else if (d.is_open()) net.status = "Connecting";
    else net.status = "Idle";
  }
}

}  // namespace orvane::virarov::control

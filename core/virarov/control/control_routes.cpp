// Route owners and scoring, peer routes, domain routes learnt from DNS answers, the DNS
// interceptor's bindings and the user's route selection.
#include <algorithm>
#include <limits>
#include <tuple>

#include "core/virarov/control/control_plane.h"
#include "core/virarov/control/domain_match.h"
#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

namespace cmd = model::event::engine_command;

namespace {

// A TTL with its top bit set is read as zero, as resolvers do.
std::uint32_t ttl_seconds(std::uint32_t ttl) {
  return ttl > 0x7FFFFFFFu ? 0 : ttl;
}
constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

bool is_exact_default(const AppliedRoute& r) {
  return !r.is_domain && r.prefix == kDefaultRoute;
}
}  // namespace

std::optional<__int128> ControlPlane::route_score(const AppliedRoute& route) const {
  const auto it = peers_.find(route.router_key);
  if (it == peers_.end()) return std::nullopt;
  const auto& slot = it->second;
  const auto& driver = slot.driver;
  if (driver.is_open()) {
    if (!driver.ice_up() && !driver.relay_up()) return std::nullopt;
  } else if (!(slot.lazy_capable && slot.parked)) {
    return std::nullopt;
  }
  const auto priority = driver.priority();
  __int128 latency = 999;
  if (priority == model::event::ConnPriority::IceTurn ||
      priority == model::event::ConnPriority::IceP2p) {
    const auto m = router_metrics_.find(route.router_key);
    if (m != router_metrics_.end() && m->second.last_rtt_ms && *m->second.last_rtt_ms >= 1 &&
        *m->second.last_rtt_ms <= 1000) {
      latency = static_cast<__int128>(*m->second.last_rtt_ms);
    }
  }
  const __int128 metric_term = std::max<__int128>(0, __int128{9999} - route.metric);
  __int128 base = (priority == model::event::ConnPriority::Relay ||
                   priority == model::event::ConnPriority::IceTurn)
                      ? 1000
                      : 2000;
  if (driver.is_open()) base += 100'000'000;
  return base + metric_term * 10'000 - latency;
}

void ControlPlane::reselect_route_owners() {
  const auto& routes = netmap_.routes;
  std::map<HaIdentity, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    if (r.router_key.empty() || r.router_key == netmap_.local_peer_id) continue;
    if (control::is_self_owned_default_resource(r, routes, netmap_.local_peer_id)) continue;
    if (netmap_.selector.all_deselected() || netmap_.selector.deselected().contains(r.network_id)) {
      continue;
    }
    if (!r.is_domain) {
      const auto p = control::parse_cidr(r.prefix);
      if (!p) continue;
      if (p->length == 0 && !(p->address.is_v4() && netmap_.exit_node_routing_enabled)) continue;
    }
    groups[route_identities_[i]].push_back(i);
  }

  std::map<HaIdentity, AppliedRoute> next;
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      if (routes[a].router_key != routes[b].router_key) {
        return routes[a].router_key < routes[b].router_key;
      }
      return routes[a].id < routes[b].id;
    });
    const auto old = route_owners_.find(key);
    std::optional<std::size_t> best, incumbent;
    __int128 best_score = 0, incumbent_score = 0;
    for (const auto i : members) {
      const auto score = route_score(routes[i]);
      if (!score) continue;
      if (!best || *score > best_score) {
        best = i;
        best_score = *score;
      }
      if (old != route_owners_.end() && old->second.id == routes[i].id &&
          old->second.router_key == routes[i].router_key) {
        incumbent = i;
        incumbent_score = *score;
      }
    }
    if (!best) continue;
    auto chosen = *best;
    // A challenger must beat the incumbent by 10 to take over: no flapping on RTT noise.
    if (incumbent && incumbent_score != 0 && best_score < incumbent_score + 10) chosen = *incumbent;
    next.emplace(key, routes[chosen]);
  }

  // Exit owner: counted per default-route group gained and lost.
  for (const auto& [key, route] : route_owners_) {
    if (!is_exact_default(route) || !exit_owner_) continue;
    const auto n = next.find(key);
    if (n == next.end() || n->second.router_key != route.router_key) {
      if (exit_owner_refs_ > 0) --exit_owner_refs_;
      if (exit_owner_refs_ == 0) exit_owner_.reset();
    }
  }
  std::set<HaIdentity> handled;
  std::optional<std::string> first_owned;
  bool exit_still_owns = false;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!is_exact_default(routes[i])) continue;
    const auto& key = route_identities_[i];
    const auto n = next.find(key);
    if (n == next.end() || !handled.insert(key).second) continue;
    if (!first_owned) first_owned = n->second.router_key;
    const auto o = route_owners_.find(key);
    if (o != route_owners_.end() && o->second.router_key == n->second.router_key) {
    } else if (!exit_owner_) {
      exit_owner_ = n->second.router_key;
      exit_owner_refs_ = 1;
    } else {
      ++exit_owner_refs_;
    }
  }
  for (const auto& key : handled) {
    if (exit_owner_ && next.at(key).router_key == *exit_owner_) exit_still_owns = true;
  }
  // An exit owner that no longer owns any default group hands over to the first owned one, so
  // the device keeps its exit while another routing peer serves the default route.
  if (exit_owner_ && !exit_still_owns && first_owned) exit_owner_ = first_owned;

  route_owners_ = std::move(next);
  refresh_domain_patterns();
}

model::event::ControlPlaneOutcome ControlPlane::update_router_metrics(
    const std::unordered_map<std::string, model::platform::PeerIceStats>& stats) {
  std::unordered_map<std::string, model::platform::PeerIceStats> kept;
  for (const auto& [id, s] : stats) {
    if (peers_.contains(id)) kept.emplace(id, s);
  }
  router_metrics_ = std::move(kept);
  model::event::ControlPlaneOutcome out;
  rederive_routes(out.commands, false, false);
  return out;
}

std::map<std::string, DomainOwner> ControlPlane::selected_domain_patterns() const {
  std::map<std::string, DomainOwner> out;
  for (const auto& [key, route] : route_owners_) {
    if (!route.is_domain || route.domains.empty()) continue;
    for (const auto& d : route.domains) {
      auto canon = control::domain_match::canonicalize_pattern(d);
      if (!canon) continue;
      out.try_emplace(std::move(*canon), DomainOwner{key, route.router_key});
    }
  }
  return out;
}

void ControlPlane::refresh_domain_patterns() {
  auto next = selected_domain_patterns();
  if (next != domain_patterns_) {
    domain_patterns_ = std::move(next);
    ++patterns_version_;
  }
}

std::optional<DomainOwner> ControlPlane::selected_domain_owner(std::string_view name) const {
  if (domain_patterns_.empty()) return std::nullopt;
  const auto normal = control::domain_match::normalize(name);
  if (!normal) return std::nullopt;
  // Exact beats every wildcard; among wildcards the longest suffix wins, and one suffix names
  // exactly one pattern, so probing suffixes from the longest is the ranked walk.
  if (const auto it = domain_patterns_.find(*normal); it != domain_patterns_.end()) {
    return it->second;
  }
  std::string_view rest = *normal;
  for (;;) {
    const auto it = domain_patterns_.find("*." + std::string(rest));
    if (it != domain_patterns_.end()) return it->second;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return std::nullopt;
  }
}

std::map<std::string, std::vector<std::string>> ControlPlane::desired_peer_routes() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [peer, list] : resolved_store_.peer_route_snapshot()) out[peer] = list;
  for (const auto& [key, route] : route_owners_) {
    if (route.is_domain || route.prefix == kDefaultRoute) continue;
    out[route.router_key].push_back(route.prefix);
  }
  // A kept address goes back to the router that answered it as soon as that router serves its
  // route again, with no new lookup; another router of the route takes it only by answering it.
  for (const auto& [identity, kept] : resolved_store_.kept()) {
    const auto owner = route_owners_.find(identity);
    if (owner == route_owners_.end()) continue;
    for (const auto& [ip, k] : kept) {
      if (k.router == owner->second.router_key) out[k.router].push_back(ip.to_string() + "/32");
    }
  }
  if (exit_owner_) {
    for (const auto& r : netmap_.routes) {
      if (r.router_key != *exit_owner_ || !is_exact_default(r)) continue;
      if (control::is_self_owned_default_resource(r, netmap_.routes, netmap_.local_peer_id))
        continue;
      if (!route_score(r)) continue;
      out[*exit_owner_].push_back(std::string(kDefaultRoute));
      break;
    }
  }
  for (auto& [peer, list] : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

void ControlPlane::emit_peer_routes(
    Commands& commands, bool force,
    std::optional<std::map<std::string, std::vector<std::string>>> precomputed) {
  auto desired = precomputed ? std::move(*precomputed) : desired_peer_routes();
  if (!force && published_peer_routes_ && *published_peer_routes_ == desired) return;
  published_peer_routes_ = desired;
  commands.emplace_back(cmd::SetPeerRoutes{std::move(desired)});
}

void ControlPlane::refresh_resolved_global_routes() {
  std::vector<std::string> routes;
  for (const auto& [peer, list] : resolved_store_.peer_route_snapshot()) {
    routes.insert(routes.end(), list.begin(), list.end());
  }
  for (const auto& [key, kept] : resolved_store_.kept()) {
    for (const auto& [ip, k] : kept) routes.push_back(ip.to_string() + "/32");
  }
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  netmap_.resolved_global_routes = std::move(routes);
}

void ControlPlane::reconcile_resolved_routes() {
  std::set<HaIdentity> live;
  std::vector<std::string_view> routers;
  for (std::size_t i = 0; i < netmap_.routes.size(); ++i) {
    const auto& r = netmap_.routes[i];
    if (!r.is_domain || !netmap_.selector.is_selected(r.network_id)) continue;
    live.insert(route_identities_[i]);
    if (!r.router_key.empty() && r.router_key != netmap_.local_peer_id) {
      routers.push_back(r.router_key);
    }
  }
  std::sort(routers.begin(), routers.end());
  routers.erase(std::unique(routers.begin(), routers.end()), routers.end());
  // At least one each: past 4,096 routers the total still bounds them all.
  resolved_share_ =
      std::max<std::size_t>(1, kMaxResolvedTotal / std::max<std::size_t>(1, routers.size()));
  trim_resolved_shares();
  // What is kept across fail-overs is shared by route in the same way, so that one route's
  // churn cannot push out what another keeps.
  const auto retained_share =
      std::max<std::size_t>(1, kMaxResolvedTotal / std::max<std::size_t>(1, live.size()));
  bool trim = retained_share < retained_share_;
  retained_share_ = retained_share;
  // Kept while the route is in the map and selected, whatever its routers' connectivity: a router
  // out of reach for a moment must not send the address out of the tunnel.
  resolved_store_.keep_only(live);
  // A name's validity depends only on the patterns and on the store: when neither changed since
  // every name was found valid, the walk would find nothing.
  const std::pair<std::uint64_t, std::uint64_t> versions{patterns_version_,
                                                         resolved_store_.version()};
  if (reconciled_at_ == versions) {
    if (trim) resolved_store_.trim_kept(retained_share_);
    refresh_resolved_global_routes();
    return;
  }
  // Collect first: withdrawing changes the store that the snapshot belongs to.
  std::vector<std::pair<std::string, std::vector<std::string>>> invalid;
  for (const auto& [domain, ips] : resolved_store_.domain_resolved_ips()) {
    const auto owner = selected_domain_owner(domain);
    const auto recorded = resolved_domain_owners_.find(domain);
    if (owner && recorded != resolved_domain_owners_.end() && recorded->second == owner->identity) {
      const auto* stored = resolved_store_.owner_of(domain);
      if (stored && *stored == owner->peer) continue;
    }
    invalid.emplace_back(domain, ips);
  }
  for (const auto& [domain, ips] : invalid) {
    const auto recorded = resolved_domain_owners_.find(domain);
    if (recorded != resolved_domain_owners_.end() && live.contains(recorded->second)) {
      // Kept in the tunnel no longer than the answers that gave them vouch for them, or their
      // traffic carries them.
      resolved_store_.keep_domain(domain, recorded->second);
    } else {
      resolved_store_.withdraw_domain(domain);
    }
    resolved_domain_owners_.erase(domain);
  }
  if (trim || !invalid.empty()) resolved_store_.trim_kept(retained_share_);
  reconciled_at_ =
      std::pair<std::uint64_t, std::uint64_t>{patterns_version_, resolved_store_.version()};
  refresh_resolved_global_routes();
}

void ControlPlane::trim_resolved_shares() {
  // A new router in the map shrinks everyone's share: a router past it keeps the addresses it
  // would keep longest, so that the newcomer finds room at once.
  for (const auto& [owner, count] : resolved_store_.owner_address_counts()) {
    if (count > resolved_share_) resolved_store_.trim_owner(owner, resolved_share_);
  }
}

std::optional<std::map<std::string, std::vector<std::string>>> ControlPlane::emit_route_withdrawals(
    Commands& commands) {
  if (!published_peer_routes_) return std::nullopt;
  auto desired = desired_peer_routes();
  bool needed = false;
  for (const auto& [peer, list] : *published_peer_routes_) {
    const auto d = desired.find(peer);
    for (const auto& r : list) {
      if (d == desired.end() || !std::binary_search(d->second.begin(), d->second.end(), r)) {
        needed = true;
        break;
      }
    }
    if (needed) break;
  }
  if (!needed) return desired;
  auto copy = *published_peer_routes_;
  for (auto it = copy.begin(); it != copy.end();) {
    const auto d = desired.find(it->first);
    std::erase_if(it->second, [&](const std::string& r) {
      return d == desired.end() || !std::binary_search(d->second.begin(), d->second.end(), r);
    });
    it = it->second.empty() ? copy.erase(it) : std::next(it);
  }
  published_peer_routes_ = copy;
  commands.emplace_back(cmd::SetPeerRoutes{std::move(copy)});
  return desired;
}

void ControlPlane::emit_dns_interceptor(Commands& commands, bool force) {
  auto activation = control::active_dns_interceptor(netmap_);
  std::map<std::string, DomainOwner> current;
  if (activation) {
    const auto& patterns = domain_patterns_;
    std::erase_if(activation->bindings, [&](const model::event::DnsInterceptorBinding& b) {
      const auto it = patterns.find(b.pattern);
      return it == patterns.end() || it->second.peer != b.peer;
    });
    std::sort(activation->bindings.begin(), activation->bindings.end(),
              [](const auto& a, const auto& b) {
                if (a.pattern != b.pattern) return a.pattern < b.pattern;
                if (a.dns_address != b.dns_address) return a.dns_address < b.dns_address;
                return a.peer < b.peer;
              });
    activation->bindings.erase(
        std::unique(activation->bindings.begin(), activation->bindings.end(),
                    [](const auto& a, const auto& b) { return a.pattern == b.pattern; }),
        activation->bindings.end());
    if (activation->bindings.empty()) {
      activation.reset();
    } else {
      activation->generation = binding_generation_;
      current = patterns;
    }
  }
  const auto& last = last_interceptor_.value;
  bool changed;
  if (activation) {
    const bool same = last_interceptor_.sent && last && last->generation == binding_generation_ &&
                      last->intercept_ip == activation->intercept_ip &&
                      last->source_ip == activation->source_ip &&
                      last->bindings == activation->bindings && last_domain_patterns_ == current;
    changed = !same;
  } else {
    changed = (last_interceptor_.sent && last.has_value()) || !last_domain_patterns_.empty();
  }
  if (changed) {
    binding_generation_ = binding_generation_ == std::numeric_limits<std::uint64_t>::max()
                              ? throw std::logic_error("DNS binding generation exhausted")
                              : binding_generation_ + 1;
    if (activation) activation->generation = binding_generation_;
  }
  last_domain_patterns_ = std::move(current);
  const bool emit = force || !last_interceptor_.sent ||
                    last.has_value() != activation.has_value() ||
                    (last && activation && *last != *activation);
  if (!emit) return;
  last_interceptor_ = {true, activation};
  commands.emplace_back(cmd::SetDnsInterceptor{std::move(activation)});
}

tl::expected<model::event::ControlPlaneOutcome, model::netmap::SelectionRejected>
ControlPlane::apply_selection(model::event::RouteSelectionOp op) {
  model::netmap::RouteSelector::IdSet known;
  for (const auto& r : netmap_.routes) known.insert(r.selection_key());
  std::uint32_t unknown = 0;
  const std::vector<std::string>* ids = nullptr;
  if (auto* s = op.get_if<model::event::selection_op::Select>()) ids = &s->ids;
  if (auto* d = op.get_if<model::event::selection_op::Deselect>()) ids = &d->ids;
  if (ids && !ids->empty()) {
    std::uint64_t count = 0;
    for (const auto& id : *ids) count += known.contains(id) ? 0 : 1;
    unknown = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    if (count == ids->size()) return tl::unexpected(model::netmap::SelectionRejected{unknown});
  }
  auto& selector = netmap_.selector;
  if (auto* s = op.get_if<model::event::selection_op::Select>()) {
    selector.select_routes(s->ids, s->append, known);
  } else if (auto* d = op.get_if<model::event::selection_op::Deselect>()) {
    selector.deselect_routes(d->ids, known);
  } else if (op.is<model::event::selection_op::SelectAll>()) {
    selector.select_all();
  } else {
    selector.deselect_all();
  }
  model::event::ControlPlaneOutcome out;
  rederive_routes(out.commands, true, true);
  const auto status = status_map();
  auto networks = derive_networks(status, resolved_store_.domain_resolved_ips());
  project_exit_status(networks);
  out.commands.emplace_back(cmd::NotifyNetworks{std::move(networks)});
  out.unrecognized_ids = unknown;
  return out;
}

namespace {

constexpr const char* kPastAnswerCount = "one answer routes at most 64 addresses";
constexpr const char* kLoopback = "it is a loopback address";
constexpr const char* kThisNetwork = "it is in the block that means this network";
constexpr const char* kLinkLocal = "it is a link-local address";
constexpr const char* kMulticast = "it is a multicast address";
constexpr const char* kReserved = "it is a reserved or broadcast address";
constexpr const char* kOwnTunnel = "it is this device's own tunnel address";
constexpr const char* kTunnelResolver = "it is the tunnel resolver's address";
constexpr const char* kNotTheNames =
    "the device routes only the IPv4 addresses an answer gives for its name";

// The blocks no host route may ever point at, whoever answers.
const char* special_block(const stun::IpAddress& ip) {
  const auto o = ip.v4_octets();
  if (o[0] == 127) return kLoopback;
  if (o[0] == 0) return kThisNetwork;
  if (o[0] == 169 && o[1] == 254) return kLinkLocal;
  if (o[0] >= 224 && o[0] < 240) return kMulticast;
  if (o[0] >= 240) return kReserved;
  return nullptr;
}
constexpr const char* kPastShare = "its router already holds its share of the routes from answers";
constexpr const char* kPastTotal = "the device already holds as many routes from answers as it may";

// One note for each reason addresses were refused for, naming the first of them: an answer or a
// map that claims many addresses at once writes a few lines, not one per address. Withheld
// addresses are taken out of the answer; the others reach the client unrouted.
class RefusedNotes {
 public:
  void add(const stun::IpAddress& ip, const std::string& router, const std::string& name,
           const char* why, bool withheld = false) {
    for (auto& r : reasons_) {
      if (std::string_view(r.why) == why) {
        ++r.more;
        return;
      }
    }
    reasons_.push_back({why, ip, router, name, 0, withheld});
  }
  void write(std::vector<std::string>& notes) const {
    for (const auto& r : reasons_) {
      std::string line =
          "The address " + r.ip.to_string() + " that router " + r.router + " gave for " + r.name;
      const char* what = r.withheld ? "removed from the answer: " : "not routed: ";
      if (r.more == 0) {
        line += std::string(" is ") + what;
      } else {
        line += " and " + std::to_string(r.more) + " more addresses are " + what;
      }
      notes.push_back(line + r.why + ".");
    }
  }

 private:
  struct Reason {
    const char* why;
    stun::IpAddress ip;
    std::string router;
    std::string name;
    std::size_t more;
    bool withheld;
  };
  std::vector<Reason> reasons_;
};

}  // namespace

model::event::ControlPlaneOutcome ControlPlane::set_host_neighbourhood(
    const model::event::platform_inbound::HostNeighbourhood& host) {
  HostClaims claims = host_;
  claims.networks.clear();
  for (const auto& n : host.networks) claims.networks.push_back({n.address, n.length});
  claims.gateways = host.gateways;
  return set_host_claims(claims);
}

model::event::ControlPlaneOutcome ControlPlane::set_host_claims(const HostClaims& host) {
  model::event::ControlPlaneOutcome out;
  host_ = host;
  if (!claims_.set_host(host)) return out;
  if (withdraw_claimed_resolved(out.errors)) {
    rederive_routes(out.commands, false, false);
    emit_platform_snapshots(out.commands);
  }
  return out;
}

bool ControlPlane::withdraw_claimed_resolved(std::vector<std::string>& notes) {
  // A map, the host or a peer's endpoint can claim an address already routed for a name, or
  // kept for a route while its routers are away: it leaves the router then, as it would not have
  // been installed now, and a kept one is never handed back to its router when it returns.
  if (resolved_store_.address_count() == 0 && resolved_store_.kept().empty()) return false;
  const auto& claims = this->claims();
  if (swept_claims_ == claims.version()) return false;
  swept_claims_ = claims.version();
  RefusedNotes refused;
  const auto before = resolved_store_.version();
  resolved_store_.withdraw_taken(
      [&](const std::string& router, const stun::IpAddress& ip, const std::string* domain) {
        const auto claim = claims.claimed(router, ip);
        if (!claim) return false;
        refused.add(ip, router, domain ? *domain : std::string("a name it answered"), claim.why);
        return true;
      });
  refused.write(notes);
  return resolved_store_.version() != before;
}

const control::AddressClaims& ControlPlane::claims() {
  if (map_claims_stale_) {
    claims_.set_map(netmap_);
    map_claims_stale_ = false;
  }
  return claims_;
}

control::AnswerHolders ControlPlane::answer_holders(
    const std::vector<stun::IpAddress>& wanted) const {
  control::AnswerHolders holders(wanted);
  if (wanted.empty()) return holders;
  resolved_store_.for_each_address(
      [&](const std::string& domain, const std::string& owner, const stun::IpAddress& ip) {
        if (!holders.wants(ip)) return;
        const auto identity = resolved_domain_owners_.find(domain);
        holders.add(ip, owner,
                    identity == resolved_domain_owners_.end() ? HaIdentity{} : identity->second);
      });
  for (const auto& [identity, kept] : resolved_store_.kept()) {
    if (kept.empty()) continue;
    // Another route's router may take a kept address once no router of its route is left in the
    // map: none could ever carry it again.
    std::optional<bool> in_map;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!kept.contains(wanted[i])) continue;
      if (!in_map) in_map = route_has_router_in_map(identity);
      if (!*in_map) break;
      holders.add(wanted[i], std::string(), identity);
    }
  }
  return holders;
}

bool ControlPlane::route_has_router_in_map(const HaIdentity& identity) const {
  for (std::size_t i = 0; i < netmap_.routes.size(); ++i) {
    const auto& key = netmap_.routes[i].router_key;
    if (route_identities_[i] != identity || key.empty() || key == netmap_.local_peer_id) continue;
    if (netmap_.tracked_peers.contains(key)) return true;
    for (const auto& p : netmap_.offline_peers) {
      if (p.public_key == key) return true;
    }
  }
  return false;
}

std::vector<stun::IpAddress> ControlPlane::admissible_resolved(
    const std::string& router, const HaIdentity& identity, const std::string& name,
    const std::vector<stun::IpAddress>& ips, std::vector<stun::IpAddress>& withheld,
    std::vector<std::string>& notes) {
  // A peer's DNS answer becomes host routes through the tunnel, and its addresses reach the
  // client: an address whose traffic would not go where the device means it to (the host's
  // loopback, own addresses and neighbourhood's broadcast, special blocks, the overlay's
  // addresses, or past what one answer may route, so out by the default route) is taken out of
  // the answer, or a router could bind the organisation's names to them. An address the host
  // itself reaches (its networks, its services, a peer's endpoint) or another router's answer
  // routes is delivered unrouted.
  const auto local = control::local_ipv4(netmap_);
  const auto& claims = this->claims();
  RefusedNotes refused;
  const auto withhold = [&](const stun::IpAddress& ip, const char* why) {
    refused.add(ip, router, name, why, true);
    withheld.push_back(ip);
  };
  std::vector<stun::IpAddress> unclaimed;
  std::set<stun::IpAddress> seen;
  for (const auto& ip : ips) {
    if (!seen.insert(ip).second) continue;
    if (!ip.is_v4()) {
      withhold(ip, kNotTheNames);
      continue;
    }
    if (const char* why = special_block(ip)) {
      withhold(ip, why);
      continue;
    }
    if (local && ip == local->first) {
      withhold(ip, kOwnTunnel);
      continue;
    }
    if (netmap_.vdns_address && ip == *netmap_.vdns_address) {
      withhold(ip, kTunnelResolver);
      continue;
    }
    if (const auto claim = claims.claimed(router, ip)) {
      if (claim.withheld) {
        withhold(ip, claim.why);
      } else {
        refused.add(ip, router, name, claim.why);
      }
      continue;
    }
    unclaimed.push_back(ip);
  }
  const auto holders = answer_holders(unclaimed);
  std::vector<stun::IpAddress> out;
  for (const auto& ip : unclaimed) {
    if (const char* why = holders.claimed(router, identity, ip)) {
      refused.add(ip, router, name, why);  // in the tunnel, through the router that answered it
      continue;
    }
    if (out.size() == kMaxResolvedPerDomain) {
      withhold(ip, kPastAnswerCount);
      continue;
    }
    out.push_back(ip);
  }
  refused.write(notes);
  return out;
}

model::event::ControlPlaneOutcome ControlPlane::resolve_domain(
    model::event::ResolvedDomainSignal signal) {
  model::event::ControlPlaneOutcome out;
  if (signal.generation != binding_generation_) {
    out.errors.push_back("resolved domain belongs to an obsolete binding generation");
    return out;
  }
  const auto owner = selected_domain_owner(signal.domain);
  if (!owner) {
    out.errors.push_back("resolved domain has no eligible selected owner");
    return out;
  }
  if (owner->peer != signal.peer) {
    out.errors.push_back("resolved domain belongs to an obsolete owner");
    return out;
  }
  bool persist = false;
  for (std::size_t i = 0; i < netmap_.routes.size(); ++i) {
    const auto& r = netmap_.routes[i];
    if (r.is_domain && r.router_key == owner->peer && route_identities_[i] == owner->identity &&
        r.persist_route) {
      persist = true;
      break;
    }
  }
  // What has run out goes first, so that its room, and the addresses it held for another
  // router, serve this answer; what ran out only just now may have been used since the last
  // report, and is left to the tick that brings it.
  const auto now = lifetime_clock_();
  const auto grace = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kUseReportGrace).count());
  if (now > grace) resolved_store_.expire(now - grace);
  std::vector<stun::IpAddress> withheld;
  auto ips = admissible_resolved(signal.peer, owner->identity, signal.domain, signal.ips, withheld,
                                 out.errors);
  if (!signal.others.empty()) {
    RefusedNotes others;
    for (const auto& ip : signal.others) {
      others.add(ip, signal.peer, signal.domain, kNotTheNames, true);
      withheld.push_back(ip);
    }
    others.write(out.errors);
  }
  // New addresses past the router's share or the total are taken out of the answer, each reason
  // with its note: their traffic would leave outside the tunnel. The rest of the answer still
  // goes out. The addresses the router already holds are refreshed whatever the share.
  const auto lifetime = persist ? kResolvedLifetimeCeiling
                                : std::clamp(std::chrono::seconds(ttl_seconds(signal.ttl)),
                                             lifetime_floor_, kResolvedLifetimeCeiling);
  const auto lifetime_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
  control::ResolveAdmission admission;
  admission.expires_at = now > std::numeric_limits<std::uint64_t>::max() - lifetime_ms
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + lifetime_ms;
  admission.span = lifetime_ms;
  admission.owner_limit = resolved_share_;
  admission.total_limit = kMaxResolvedTotal;
  // An answer with no address of its own name (only others, taken out) leaves what the name
  // holds as it was.
  if (!signal.ips.empty() || signal.others.empty()) {
    resolved_domain_owners_[signal.domain] = owner->identity;
    const auto delta =
        resolved_store_.resolve(signal.domain, signal.peer, std::move(ips), admission);
    RefusedNotes refused;
    for (const auto& ip : delta.over_owner_limit) {
      refused.add(ip, signal.peer, signal.domain, kPastShare, true);
      withheld.push_back(ip);
    }
    for (const auto& ip : delta.over_total_limit) {
      refused.add(ip, signal.peer, signal.domain, kPastTotal, true);
      withheld.push_back(ip);
    }
    refused.write(out.errors);
  }
  // The held answer waits for these only: whatever of it was refused goes out unrouted.
  std::vector<stun::IpAddress> routed;
  if (const auto* held = resolved_store_.addresses_of(signal.domain)) {
    for (const auto& ip : signal.ips) {
      if (held->contains(ip)) routed.push_back(ip);
    }
  }
  // Taken by this route: it is no longer kept for another, whose routers have all left the map.
  resolved_store_.release_kept_elsewhere(owner->identity, routed);
  refresh_resolved_global_routes();
  emit_peer_routes(out.commands, false);
  emit_tunnel_if_changed(out.commands, false);
  out.commands.emplace_back(cmd::ResolverCommitted{
      signal.generation, {signal.pending_key}, std::move(routed), std::move(withheld)});
  emit_platform_snapshots(out.commands);
  return out;
}

model::event::ControlPlaneOutcome ControlPlane::expire_resolved(
    const std::vector<stun::IpAddress>& used) {
  model::event::ControlPlaneOutcome out;
  const auto now = lifetime_clock_();
  const auto version = resolved_store_.version();
  // Traffic through an address, answered or kept (blackholed while its routers are away), carries
  // it on before anything is withdrawn.
  if (std::is_sorted(used.begin(), used.end())) {
    resolved_store_.expire(now, used);
  } else {
    auto sorted = used;
    std::sort(sorted.begin(), sorted.end());
    resolved_store_.expire(now, sorted);
  }
  if (resolved_store_.version() == version) return out;
  // Withdrawn as any other: the peers stop carrying the addresses before the tunnel drops them.
  refresh_resolved_global_routes();
  auto desired = emit_route_withdrawals(out.commands);
  emit_tunnel_if_changed(out.commands, false);
  emit_peer_routes(out.commands, false, std::move(desired));
  emit_platform_snapshots(out.commands);
  return out;
}

}  // namespace orvane::virarov::control

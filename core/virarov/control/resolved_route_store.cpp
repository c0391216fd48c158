/*
 * Keeps two books: answered addresses per domain, with reference counts per address and per owner,
 * and kept addresses per route, which carry no counts. Taking an answered address out lowers both
 * counts, and it enters a delta's removed list only when its count over the whole store reaches
 * zero. Adding or removing entries goes with a call to changed, which drops both cached snapshots.
 * expiry_bound_ is a lower estimate that answers can only bring down, until the walk in expire
 * sets it exactly again.
 */
#include "core/virarov/control/resolved_route_store.h"

#include <algorithm>

namespace orvane::virarov::control {

namespace {

// The test subtracts so that it cannot wrap itself. A wrapped sum would be a small number and
// could end an address that was meant to live almost forever.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

// Resetting the caches destroys the maps that the snapshot getters returned by reference, so a
// caller must not hold such a reference across a change.
void ResolvedRouteStore::changed() {
  ++version_;
  domain_ips_.reset();
  peer_routes_.reset();
}

void ResolvedRouteStore::lower_bound_to(std::uint64_t expiry) {
  // Removing the earliest address leaves the bound too early, which costs a needless walk in
  // expire but misses no due address.
  if (!expiry_bound_ || expiry < *expiry_bound_) expiry_bound_ = expiry;
}

RouteDelta ResolvedRouteStore::resolve(const std::string& domain, std::string owner,
                                       std::vector<stun::IpAddress> ips,
                                       const ResolveAdmission& admission) {
  RouteDelta delta;
  changed();
  auto& entry = domains_[domain];
  // A domain seen for the first time has an empty owner and no addresses, so for it this branch
  // does little more than set the owner.
  if (entry.owner != owner) {
    // A name that moved to another router keeps only what the new router repeats: the old
    // router's other answers vouch for nothing the new one serves.
    const std::set<stun::IpAddress> offered(ips.begin(), ips.end());
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      forget_owner(entry.owner, it->first);
      if (offered.contains(it->first)) {
        // The domain goes on holding the address, so only the owner's count moves and ip_refs_
        // stays as it is. The owner limit is not applied to addresses carried over this way.
        ++owner_refs_[owner][it->first];
        ++it;
        continue;
      }
      if (decrement(ip_refs_, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
    }
    entry.owner = std::move(owner);
  }
  auto& mine = owner_refs_[entry.owner];
  bool taken = false;
  for (const auto& ip : ips) {
    auto it = entry.ips.find(ip);
    if (it == entry.ips.end()) {
      // An address the owner already holds through another domain takes no new room. With an
      // owner_limit of 2 and A and B held that way, an answer of A and C takes in A and reports C.
      if (!mine.contains(ip) && mine.size() >= admission.owner_limit) {
        delta.over_owner_limit.push_back(ip);
        continue;
      }
      if (!ip_refs_.contains(ip) && ip_refs_.size() >= admission.total_limit) {
        delta.over_total_limit.push_back(ip);
        continue;
      }
      // Both counts rise once per domain holding the address. An address repeated within the
      // answer is found in the entry the second time and is not counted again.
      ++mine[ip];
      if (ip_refs_[ip]++ == 0) delta.added.push_back(ip);
      it = entry.ips.emplace(ip, AddressLife{admission.expires_at, admission.span}).first;
    }
    // A later answer cannot shorten a lifetime, but its span replaces the old one: an address held
    // until 5000 stays at 5000 after an answer that expires at 4000.
    it->second.expiry = std::max(it->second.expiry, admission.expires_at);
    it->second.span = admission.span;
    taken = true;
  }
  // Looking up mine creates an entry even when nothing is taken in; erasing the empty one keeps
  // owner_address_counts to owners that hold addresses.
  if (mine.empty()) owner_refs_.erase(entry.owner);
  // Addresses kept from before expire no earlier than the bound already says.
  if (taken) lower_bound_to(admission.expires_at);
  std::sort(delta.added.begin(), delta.added.end());
  std::sort(delta.removed.begin(), delta.removed.end());
  return delta;
}

// True only for the step from one to zero. An unknown address gives false, so a count cannot wrap
// below zero.
bool ResolvedRouteStore::decrement(RefCounts& refs, const stun::IpAddress& ip) {
  const auto it = refs.find(ip);
  if (it == refs.end()) return false;
  if (--it->second == 0) {
    refs.erase(it);
    return true;
  }
  return false;
}

void ResolvedRouteStore::forget_owner(const std::string& owner, const stun::IpAddress& ip) {
  const auto it = owner_refs_.find(owner);
  if (it == owner_refs_.end()) return;
  decrement(it->second, ip);
  if (it->second.empty()) owner_refs_.erase(it);
}

bool ResolvedRouteStore::release(const std::string& owner, const stun::IpAddress& ip) {
  // The owner's count falls whatever is returned: an address shared by domains of two routers
  // leaves one router's count and stays routed for the other.
  forget_owner(owner, ip);
  return decrement(ip_refs_, ip);
}

RouteDelta ResolvedRouteStore::withdraw_domain(const std::string& domain) {
  RouteDelta delta;
  const auto it = domains_.find(domain);
  if (it == domains_.end()) return delta;
  changed();
  // Moved out before the erase, which would otherwise destroy the owner and addresses the loop
  // reads.
  const auto entry = std::move(it->second);
  domains_.erase(it);
  for (const auto& [ip, expiry] : entry.ips) {
    if (release(entry.owner, ip)) delta.removed.push_back(ip);
  }
  return delta;
}

RouteDelta ResolvedRouteStore::expire(std::uint64_t now, const std::vector<stun::IpAddress>& used) {
  RouteDelta delta;
  if (used.empty() && (!expiry_bound_ || *expiry_bound_ > now)) return delta;
  const auto carry = [&](const stun::IpAddress& ip, AddressLife& life) {
    if (used.empty() || !std::binary_search(used.begin(), used.end(), ip)) return;
    life.expiry = std::max(life.expiry, saturating_add(now, life.span));
  };
  // The walk finds the exact earliest expiry of what stays, for the next bound.
  std::optional<std::uint64_t> earliest;
  const auto stays = [&](std::uint64_t expiry) {
    if (expiry <= now) return false;
    if (!earliest || expiry < *earliest) earliest = expiry;
    return true;
  };
  bool erased = false;
  for (auto& [domain, entry] : domains_) {
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      // Carrying comes before the expiry test, so a used address that has run out but was not yet
      // swept survives: with expiry 1000, span 500 and now 1200 it lives until 1700. With a span
      // of 0 it still goes.
      carry(it->first, it->second);
      if (stays(it->second.expiry)) {
        ++it;
        continue;
      }
      if (release(entry.owner, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
      erased = true;
    }
  }
  for (auto& [identity, kept] : kept_) {
    for (auto it = kept.begin(); it != kept.end();) {
      carry(it->first, it->second.life);
      if (stays(it->second.life.expiry)) {
        ++it;
        continue;
      }
      // Kept addresses hold no reference in ip_refs_, so dropping one adds nothing to the delta.
      it = kept.erase(it);
      erased = true;
    }
  }
  std::erase_if(kept_, [](const auto& e) { return e.second.empty(); });
  expiry_bound_ = earliest;
  // Lifetimes that merely moved forward leave the version and the snapshots alone, since the
  // snapshots show no lifetimes.
  if (erased) changed();
  std::sort(delta.removed.begin(), delta.removed.end());
  return delta;
}

RouteDelta ResolvedRouteStore::trim_owner(const std::string& owner, std::size_t limit) {
  RouteDelta delta;
  const auto refs = owner_refs_.find(owner);
  if (refs == owner_refs_.end() || refs->second.size() <= limit) return delta;
  // An address held by several of the owner's domains lives as long as the latest of them.
  std::map<stun::IpAddress, std::uint64_t> latest;
  for (const auto& [domain, entry] : domains_) {
    if (entry.owner != owner) continue;
    for (const auto& [ip, life] : entry.ips) latest[ip] = std::max(latest[ip], life.expiry);
  }
  std::vector<std::pair<std::uint64_t, stun::IpAddress>> order;
  order.reserve(latest.size());
  for (const auto& [ip, expiry] : latest) order.emplace_back(expiry, ip);
  std::sort(order.begin(), order.end());
  std::set<stun::IpAddress> drop;
  // The order runs from the earliest expiry, with ties by address: five addresses and a limit of 3
  // drop indexes 0 and 1.
  for (std::size_t i = 0; i + limit < order.size(); ++i) drop.insert(order[i].second);
  changed();
  for (auto& [domain, entry] : domains_) {
    if (entry.owner != owner) continue;
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      if (!drop.contains(it->first)) {
        ++it;
        continue;
      }
      // A dropped address leaves all of this owner's domains, but is reported as removed only if
      // no other owner's domain still holds it.
      if (release(owner, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
    }
  }
  std::sort(delta.removed.begin(), delta.removed.end());
  return delta;
}

RouteDelta ResolvedRouteStore::withdraw_taken(const Taken& taken, std::size_t* kept_removed) {
  RouteDelta delta;
  bool any = false;
  for (auto& [domain, entry] : domains_) {
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      // Asked once per domain and address, so the same address can leave one name and stay with
      // another.
      if (!taken(entry.owner, it->first, &domain)) {
        ++it;
        continue;
      }
      if (release(entry.owner, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
      any = true;
    }
  }
  std::size_t kept_out = 0;
  for (auto& [identity, kept] : kept_) {
    kept_out += std::erase_if(
        kept, [&](const auto& e) { return taken(e.second.router, e.first, nullptr); });
  }
  std::erase_if(kept_, [](const auto& e) { return e.second.empty(); });
  if (any || kept_out > 0) changed();
  if (kept_removed) *kept_removed = kept_out;
  std::sort(delta.removed.begin(), delta.removed.end());
  return delta;
}

std::size_t ResolvedRouteStore::kept_count() const {
  std::size_t n = 0;
  for (const auto& [identity, kept] : kept_) n += kept.size();
  return n;
}

RouteDelta ResolvedRouteStore::keep_domain(const std::string& domain, const HaIdentity& identity) {
  const auto it = domains_.find(domain);
  if (it == domains_.end()) return {};
  if (!it->second.ips.empty()) {
    auto& kept = kept_[identity];
    for (const auto& [ip, life] : it->second.ips) {
      auto& k = kept[ip];
      // Two domains of a route may hand over the same address: the later expiry and the longer
      // span win, and the router is that of the domain moved last.
      k.life.expiry = std::max(k.life.expiry, life.expiry);
      k.life.span = std::max(k.life.span, life.span);
      k.router = it->second.owner;
    }
  }
  // Must follow the copy, because it erases the entry; its call to changed covers the new kept
  // addresses too. Addresses no other domain holds come back as removed although they are now
  // kept.
  return withdraw_domain(domain);
}

bool ResolvedRouteStore::keep_only(const std::set<HaIdentity>& live) {
  if (std::erase_if(kept_, [&](const auto& e) { return !live.contains(e.first); }) == 0) {
    return false;
  }
  changed();
  return true;
}

void ResolvedRouteStore::release_kept_elsewhere(const HaIdentity& identity,
                                                const std::vector<stun::IpAddress>& ips) {
  if (ips.empty()) return;
  bool any = false;
  for (auto& [key, kept] : kept_) {
    if (key == identity) continue;
    // The |= runs the erase for each address even once any is true; a short-circuiting || would
    // leave the later ones kept.
    for (const auto& ip : ips) any |= kept.erase(ip) > 0;
  }
  if (!any) return;
  std::erase_if(kept_, [](const auto& e) { return e.second.empty(); });
  changed();
}

void ResolvedRouteStore::trim_kept(std::size_t share) {
  // Routers of a route that fail over again and again, answering new addresses each time they
  // serve, would otherwise grow what the route keeps past its share: those vouched for longest
  // stay.
  std::vector<std::pair<std::uint64_t, stun::IpAddress>> order;
  bool any = false;
  for (auto& [key, kept] : kept_) {
    if (kept.size() <= share) continue;
    order.clear();
    order.reserve(kept.size());
    for (const auto& [ip, k] : kept) order.emplace_back(k.life.expiry, ip);
    // Five kept addresses and a share of 3 put the cut at 2. nth_element then moves the two that
    // expire first in front of it, in no particular order, which is enough for erasing them.
    const auto cut = order.begin() + static_cast<std::ptrdiff_t>(kept.size() - share);
    // Ties at the cut go by address, so the same state always keeps the same addresses.
    std::nth_element(order.begin(), cut, order.end());
    for (auto it = order.begin(); it != cut; ++it) kept.erase(it->second);
    any = true;
  }
  if (any) changed();
}

std::size_t ResolvedRouteStore::owner_address_count(const std::string& owner) const {
  const auto it = owner_refs_.find(owner);
  return it == owner_refs_.end() ? 0 : it->second.size();
}

std::map<std::string, std::size_t> ResolvedRouteStore::owner_address_counts() const {
  std::map<std::string, std::size_t> out;
  for (const auto& [owner, refs] : owner_refs_) out.emplace(owner, refs.size());
  return out;
}

const std::unordered_map<std::string, std::vector<std::string>>&
ResolvedRouteStore::domain_resolved_ips() const {
  if (domain_ips_) return *domain_ips_;
  auto& out = domain_ips_.emplace();
  out.reserve(domains_.size());
  for (const auto& [domain, entry] : domains_) {
    // Created before its addresses are read, so a domain whose addresses have all run out still
    // appears, with an empty list.
    auto& list = out[domain];
    list.reserve(entry.ips.size());
    for (const auto& [ip, expiry] : entry.ips) list.push_back(ip.to_string());
  }
  return out;
}

const std::unordered_map<std::string, std::vector<std::string>>&
ResolvedRouteStore::peer_route_snapshot() const {
  if (peer_routes_) return *peer_routes_;
  auto& out = peer_routes_.emplace();
  // Every owner of a domain is listed, with an empty list when its domains hold no address.
  for (const auto& [domain, entry] : domains_) out.try_emplace(entry.owner);
  for (const auto& [owner, refs] : owner_refs_) {
    auto& list = out[owner];
    list.reserve(refs.size());
    // The counts are keyed by address, so one that several of the owner's domains share is listed
    // once.
    for (const auto& [ip, count] : refs) list.push_back(ip.to_string() + "/32");
  }
  return out;
}

}  // namespace orvane::virarov::control

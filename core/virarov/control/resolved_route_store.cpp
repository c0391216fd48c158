#include "core/virarov/control/resolved_route_store.h"

#include <algorithm>

namespace orvane::virarov::control {

void ResolvedRouteStore::changed() {
  ++version_;
  domain_ips_.reset();
  peer_routes_.reset();
}

RouteDelta ResolvedRouteStore::resolve(const std::string& domain, std::string owner,
                                       std::vector<stun::IpAddress> ips, bool persist,
                                       const ResolveAdmission& admission) {
  RouteDelta delta;
  changed();
  DomainEntry old;
  if (const auto it = domains_.find(domain); it != domains_.end()) {
    old = std::move(it->second);
    // The owner's count is rebuilt below from what the domain keeps: the owner may change.
    for (const auto& [ip, expiry] : old.ips) forget_owner(old.owner, ip);
  }
  const std::set<stun::IpAddress> offered(ips.begin(), ips.end());
  DomainEntry next{std::move(owner), {}};
  for (const auto& [ip, expiry] : old.ips) {
    if (persist || offered.contains(ip)) {
      next.ips.emplace(ip, expiry);
    } else if (decrement(ip_refs_, ip)) {
      delta.removed.push_back(ip);
    }
  }
  auto& mine = owner_refs_[next.owner];
  for (const auto& [ip, expiry] : next.ips) ++mine[ip];
  for (const auto& ip : ips) {
    auto it = next.ips.find(ip);
    if (it == next.ips.end()) {
      if (!mine.contains(ip) && mine.size() >= admission.owner_limit) {
        delta.over_owner_limit.push_back(ip);
        continue;
      }
      if (!ip_refs_.contains(ip) && ip_refs_.size() >= admission.total_limit) {
        delta.over_total_limit.push_back(ip);
        continue;
      }
      ++mine[ip];
      if (ip_refs_[ip]++ == 0) delta.added.push_back(ip);
      it = next.ips.emplace(ip, admission.expires_at).first;
    }
    it->second = std::max(it->second, admission.expires_at);
  }
  if (mine.empty()) owner_refs_.erase(next.owner);
  // Addresses kept from before expire no earlier than the bound already says.
  if (!next.ips.empty() && (!expiry_bound_ || admission.expires_at < *expiry_bound_)) {
    expiry_bound_ = admission.expires_at;
  }
  std::sort(delta.added.begin(), delta.added.end());
  domains_[domain] = std::move(next);
  return delta;
}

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
  forget_owner(owner, ip);
  return decrement(ip_refs_, ip);
}

RouteDelta ResolvedRouteStore::withdraw_domain(const std::string& domain) {
  RouteDelta delta;
  const auto it = domains_.find(domain);
  if (it == domains_.end()) return delta;
  changed();
  const auto entry = std::move(it->second);
  domains_.erase(it);
  for (const auto& [ip, expiry] : entry.ips) {
    if (release(entry.owner, ip)) delta.removed.push_back(ip);
  }
  return delta;
}

RouteDelta ResolvedRouteStore::expire(std::uint64_t now) {
  RouteDelta delta;
  if (!expiry_bound_ || *expiry_bound_ > now) return delta;
  // The walk finds the exact earliest expiry of what stays, for the next bound.
  std::optional<std::uint64_t> earliest;
  bool erased = false;
  for (auto& [domain, entry] : domains_) {
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      if (it->second > now) {
        if (!earliest || it->second < *earliest) earliest = it->second;
        ++it;
        continue;
      }
      if (release(entry.owner, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
      erased = true;
    }
  }
  expiry_bound_ = earliest;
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
    for (const auto& [ip, expiry] : entry.ips) latest[ip] = std::max(latest[ip], expiry);
  }
  std::vector<std::pair<std::uint64_t, stun::IpAddress>> order;
  order.reserve(latest.size());
  for (const auto& [ip, expiry] : latest) order.emplace_back(expiry, ip);
  std::sort(order.begin(), order.end());
  std::set<stun::IpAddress> drop;
  for (std::size_t i = 0; i + limit < order.size(); ++i) drop.insert(order[i].second);
  changed();
  for (auto& [domain, entry] : domains_) {
    if (entry.owner != owner) continue;
    for (auto it = entry.ips.begin(); it != entry.ips.end();) {
      if (!drop.contains(it->first)) {
        ++it;
        continue;
      }
      if (release(owner, it->first)) delta.removed.push_back(it->first);
      it = entry.ips.erase(it);
    }
  }
  std::sort(delta.removed.begin(), delta.removed.end());
  return delta;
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
    for (const auto& [ip, count] : refs) list.push_back(ip.to_string() + "/32");
  }
  return out;
}

}  // namespace orvane::virarov::control

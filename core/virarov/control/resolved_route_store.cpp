#include "core/virarov/control/resolved_route_store.h"

#include <algorithm>

namespace orvane::virarov::control {

RouteDelta ResolvedRouteStore::resolve(const std::string& domain, std::string owner,
                                       std::vector<stun::IpAddress> ips, bool persist) {
  RouteDelta delta;
  ++version_;
  domain_ips_.reset();
  peer_routes_.reset();
  std::set<stun::IpAddress> next(ips.begin(), ips.end());
  auto it = domains_.find(domain);
  const std::set<stun::IpAddress> old = it == domains_.end() ? std::set<stun::IpAddress>{}
                                                             : it->second.ips;
  for (const auto& ip : next) {
    if (old.contains(ip)) continue;
    if (ip_refs_[ip]++ == 0) delta.added.push_back(ip);
  }
  if (!persist) {
    for (const auto& ip : old) {
      if (!next.contains(ip) && decrement(ip)) delta.removed.push_back(ip);
    }
  } else {
    next.insert(old.begin(), old.end());
  }
  domains_[domain] = DomainEntry{std::move(owner), std::move(next)};
  return delta;
}

bool ResolvedRouteStore::decrement(const stun::IpAddress& ip) {
  const auto it = ip_refs_.find(ip);
  if (it == ip_refs_.end()) return false;
  if (--it->second == 0) {
    ip_refs_.erase(it);
    return true;
  }
  return false;
}

RouteDelta ResolvedRouteStore::withdraw_domain(const std::string& domain) {
  RouteDelta delta;
  const auto it = domains_.find(domain);
  if (it == domains_.end()) return delta;
  ++version_;
  domain_ips_.reset();
  peer_routes_.reset();
  const auto entry = std::move(it->second);
  domains_.erase(it);
  for (const auto& ip : entry.ips) {
    if (decrement(ip)) delta.removed.push_back(ip);
  }
  return delta;
}

const std::unordered_map<std::string, std::vector<std::string>>&
ResolvedRouteStore::domain_resolved_ips() const {
  if (domain_ips_) return *domain_ips_;
  auto& out = domain_ips_.emplace();
  out.reserve(domains_.size());
  for (const auto& [domain, entry] : domains_) {
    auto& list = out[domain];
    list.reserve(entry.ips.size());
    for (const auto& ip : entry.ips) list.push_back(ip.to_string());
  }
  return out;
}

const std::unordered_map<std::string, std::vector<std::string>>&
ResolvedRouteStore::peer_route_snapshot() const {
  if (peer_routes_) return *peer_routes_;
  std::unordered_map<std::string, std::set<stun::IpAddress>> grouped;
  for (const auto& [domain, entry] : domains_) {
    grouped[entry.owner].insert(entry.ips.begin(), entry.ips.end());
  }
  auto& out = peer_routes_.emplace();
  for (auto& [owner, ips] : grouped) {
    auto& list = out[owner];
    list.reserve(ips.size());
    for (const auto& ip : ips) list.push_back(ip.to_string() + "/32");
  }
  return out;
}

}  // namespace orvane::virarov::control

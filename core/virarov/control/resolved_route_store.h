// Addresses that routed domains resolved to, per domain and owner peer, with a reference count
// per address so that an address shared by several domains stays routed until the last one
// releases it. IPv4 only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/stun/address.h"

namespace orvane::virarov::control {

struct RouteDelta {
  std::vector<stun::IpAddress> added;
  std::vector<stun::IpAddress> removed;
  friend bool operator==(const RouteDelta&, const RouteDelta&) = default;
};

class ResolvedRouteStore {
 public:
  RouteDelta resolve(const std::string& domain, std::string owner,
                     std::vector<stun::IpAddress> ips, bool persist);
  RouteDelta withdraw_domain(const std::string& domain);
  // Both snapshots are cached until the next change: a re-derive chain reads them several times.
  const std::unordered_map<std::string, std::vector<std::string>>& domain_resolved_ips() const;
  const std::unordered_map<std::string, std::vector<std::string>>& peer_route_snapshot() const;
  std::size_t domain_count() const { return domains_.size(); }
  std::size_t address_count() const { return ip_refs_.size(); }
  bool contains(const std::string& domain) const { return domains_.contains(domain); }
  // Rises with every change of the store.
  std::uint64_t version() const { return version_; }
  const std::string* owner_of(const std::string& domain) const {
    const auto it = domains_.find(domain);
    return it == domains_.end() ? nullptr : &it->second.owner;
  }
  // Calls `visit(domain, owner, ip)` for every address of every name.
  template <typename F>
  void for_each_address(F&& visit) const {
    for (const auto& [domain, entry] : domains_) {
      for (const auto& ip : entry.ips) visit(domain, entry.owner, ip);
    }
  }

 private:
  struct DomainEntry {
    std::string owner;
    std::set<stun::IpAddress> ips;
  };
  bool decrement(const stun::IpAddress& ip);

  std::unordered_map<std::string, DomainEntry> domains_;
  std::map<stun::IpAddress, std::uint32_t> ip_refs_;
  std::uint64_t version_ = 0;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> domain_ips_;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> peer_routes_;
};

}  // namespace orvane::virarov::control

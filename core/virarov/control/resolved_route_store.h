// Addresses that routed domains resolved to, per domain and owner peer, with a reference count
// per address so that an address shared by several domains stays routed until the last one
// releases it. Each address of a domain carries the time its answer stops vouching for it, and
// each owner's distinct addresses are counted so that the caller can give every router a share
// of the routes. IPv4 only.
#pragma once

#include <cstdint>
#include <limits>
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
  // New addresses of an answer that the owner's limit or the store's total kept out, in answer
  // order: the answer still goes out, these unrouted.
  std::vector<stun::IpAddress> over_owner_limit;
  std::vector<stun::IpAddress> over_total_limit;
  friend bool operator==(const RouteDelta&, const RouteDelta&) = default;
};

// How an answer's new addresses are taken in. The addresses the domain already holds stay
// whatever the limits; each address of the answer expires at the later of its current expiry
// and `expires_at` (milliseconds on the caller's clock).
struct ResolveAdmission {
  std::uint64_t expires_at = 0;
  std::size_t owner_limit = std::numeric_limits<std::size_t>::max();  // distinct addresses
  std::size_t total_limit = std::numeric_limits<std::size_t>::max();
};

class ResolvedRouteStore {
 public:
  // New addresses are taken in answer order while the owner and the store have room.
  RouteDelta resolve(const std::string& domain, std::string owner, std::vector<stun::IpAddress> ips,
                     bool persist, const ResolveAdmission& admission = {});
  RouteDelta withdraw_domain(const std::string& domain);
  // Releases every address whose expiry is at or before `now`; the domains stay, perhaps empty.
  RouteDelta expire(std::uint64_t now);
  // Keeps at most `limit` of the owner's distinct addresses: the ones that expire first go.
  RouteDelta trim_owner(const std::string& owner, std::size_t limit);
  // No later than the earliest expiry of any address: `expire` has nothing to do before it.
  // Kept as a bound, so that an answer costs no walk over the store.
  std::optional<std::uint64_t> next_expiry() const { return expiry_bound_; }
  std::size_t owner_address_count(const std::string& owner) const;
  // Owners and their counts of distinct addresses.
  std::map<std::string, std::size_t> owner_address_counts() const;
  // Both snapshots are cached until the next change: a re-derive chain reads them several times.
  const std::unordered_map<std::string, std::vector<std::string>>& domain_resolved_ips() const;
  const std::unordered_map<std::string, std::vector<std::string>>& peer_route_snapshot() const;
  std::size_t domain_count() const { return domains_.size(); }
  std::size_t address_count() const { return ip_refs_.size(); }
  bool contains(const std::string& domain) const { return domains_.contains(domain); }
  // Rises with every change of the store.
  std::uint64_t version() const { return version_; }
  // The domain's addresses and their expiries; null for a domain without an entry.
  const std::map<stun::IpAddress, std::uint64_t>* addresses_of(const std::string& domain) const {
    const auto it = domains_.find(domain);
    return it == domains_.end() ? nullptr : &it->second.ips;
  }
  const std::string* owner_of(const std::string& domain) const {
    const auto it = domains_.find(domain);
    return it == domains_.end() ? nullptr : &it->second.owner;
  }
  // Calls `visit(domain, owner, ip)` for every address of every name.
  template <typename F>
  void for_each_address(F&& visit) const {
    for (const auto& [domain, entry] : domains_) {
      for (const auto& [ip, expiry] : entry.ips) visit(domain, entry.owner, ip);
    }
  }

 private:
  using RefCounts = std::map<stun::IpAddress, std::uint32_t>;
  struct DomainEntry {
    std::string owner;
    std::map<stun::IpAddress, std::uint64_t> ips;  // address -> expiry
  };
  void changed();
  static bool decrement(RefCounts& refs, const stun::IpAddress& ip);
  void forget_owner(const std::string& owner, const stun::IpAddress& ip);
  // Takes one address out of a domain of `owner`; true when no domain holds it any longer.
  bool release(const std::string& owner, const stun::IpAddress& ip);

  std::unordered_map<std::string, DomainEntry> domains_;
  RefCounts ip_refs_;
  std::unordered_map<std::string, RefCounts> owner_refs_;
  std::uint64_t version_ = 0;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> domain_ips_;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> peer_routes_;
  std::optional<std::uint64_t> expiry_bound_;
};

}  // namespace orvane::virarov::control

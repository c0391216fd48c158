// Every address the tunnel holds because a routed name's answer gave it, in one store that every
// sweep walks: a new answer, the end of a lifetime, the data plane's report of use, a claim, a map
// or selection change, and a router leaving and coming back.
//
// An address is either answered (held for a name, under the router that answered it) or kept
// (held for a route, blackholed while no router of the route serves it, carried again by the
// router that answered it once that router serves the route again). Each record carries its own
// lifetime: a later answer for the same name adds to what the name holds and never takes out an
// address it did not repeat, and traffic through an address carries its lifetime forward by the
// span its answer granted. A reference count per answered address keeps an address shared by
// several names routed until the last one releases it, and each owner's distinct addresses are
// counted so that the caller can give every router a share of the routes. IPv4 only.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/virarov/control/records.h"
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

// Milliseconds on the caller's clock.
struct AddressLife {
  std::uint64_t expiry = 0;  // when nothing vouches for the address any longer
  std::uint64_t span = 0;    // how far past a use the address lives on
  friend bool operator==(const AddressLife&, const AddressLife&) = default;
};

// How an answer's new addresses are taken in. The addresses the domain already holds stay
// whatever the limits; each address of the answer expires at the later of its current expiry
// and `expires_at`, and is carried `span` past each use from then on.
struct ResolveAdmission {
  std::uint64_t expires_at = 0;
  std::uint64_t span = 0;
  std::size_t owner_limit = std::numeric_limits<std::size_t>::max();  // distinct addresses
  std::size_t total_limit = std::numeric_limits<std::size_t>::max();
};

struct KeptAddress {
  AddressLife life;
  std::string router;  // the router whose answer gave it last
  friend bool operator==(const KeptAddress&, const KeptAddress&) = default;
};

class ResolvedRouteStore {
 public:
  using Kept = std::map<HaIdentity, std::map<stun::IpAddress, KeptAddress>>;
  // Whether the router `router` may no longer hold `ip`; `domain` is null for a kept address.
  using Taken = std::function<bool(const std::string& router, const stun::IpAddress& ip,
                                   const std::string* domain)>;

  // New addresses are taken in answer order while the owner and the store have room. The
  // addresses the domain holds from earlier answers of the same owner stay, each until its own
  // lifetime ends.
  RouteDelta resolve(const std::string& domain, std::string owner, std::vector<stun::IpAddress> ips,
                     const ResolveAdmission& admission = {});
  RouteDelta withdraw_domain(const std::string& domain);
  // Carries forward every address, answered or kept, that `used` (sorted) names, by its span
  // from `now`; then releases every address whose expiry is at or before `now`. The domains
  // stay, perhaps empty.
  RouteDelta expire(std::uint64_t now, const std::vector<stun::IpAddress>& used = {});
  // Keeps at most `limit` of the owner's distinct addresses: the ones that expire first go.
  RouteDelta trim_owner(const std::string& owner, std::size_t limit);
  // Takes out every answered and every kept address that `taken` gives to someone else; the
  // removed answered addresses no name holds any longer are in the delta. `kept_removed` counts
  // the kept ones.
  RouteDelta withdraw_taken(const Taken& taken, std::size_t* kept_removed = nullptr);
  // No later than the earliest expiry of any address: `expire` has nothing to do before it,
  // unless a use is reported. Kept as a bound, so that an answer costs no walk over the store.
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
  // Rises with every change of the store, answered or kept.
  std::uint64_t version() const { return version_; }
  // The domain's addresses and their lifetimes; null for a domain without an entry.
  const std::map<stun::IpAddress, AddressLife>* addresses_of(const std::string& domain) const {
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
      for (const auto& [ip, life] : entry.ips) visit(domain, entry.owner, ip);
    }
  }

  // The kept part: addresses held for a route while no router of it answers for them.
  const Kept& kept() const { return kept_; }
  std::size_t kept_count() const;
  // Moves the domain's addresses into what is kept for the route `identity`, under the router
  // that answered them, and withdraws the domain.
  RouteDelta keep_domain(const std::string& domain, const HaIdentity& identity);
  // Forgets what is kept for every route `live` does not name; true when any was.
  bool keep_only(const std::set<HaIdentity>& live);
  // Forgets `ips` from what is kept for every route but `identity`: that route's router now
  // answers them.
  void release_kept_elsewhere(const HaIdentity& identity, const std::vector<stun::IpAddress>& ips);
  // Keeps each route's kept addresses within `share`, those that run out first going.
  void trim_kept(std::size_t share);

 private:
  using RefCounts = std::map<stun::IpAddress, std::uint32_t>;
  struct DomainEntry {
    std::string owner;
    std::map<stun::IpAddress, AddressLife> ips;
  };
  void changed();
  void lower_bound_to(std::uint64_t expiry);
  static bool decrement(RefCounts& refs, const stun::IpAddress& ip);
  void forget_owner(const std::string& owner, const stun::IpAddress& ip);
  // Takes one address out of a domain of `owner`; true when no domain holds it any longer.
  bool release(const std::string& owner, const stun::IpAddress& ip);

  std::unordered_map<std::string, DomainEntry> domains_;
  RefCounts ip_refs_;
  std::unordered_map<std::string, RefCounts> owner_refs_;
  Kept kept_;
  std::uint64_t version_ = 0;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> domain_ips_;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> peer_routes_;
  std::optional<std::uint64_t> expiry_bound_;
};

}  // namespace orvane::virarov::control

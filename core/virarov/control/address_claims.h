// Who else holds an IPv4 address: the peers' own addresses, the organisation's overlay network
// and the networks peers route. A domain route's answer must not hand any of these to its router:
// installed, such an address would send another peer's traffic to the router and let the router
// speak with that peer's source address. Built once per map, so checking an address costs a few
// hash probes, not a walk over every peer and route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/virarov/control/netmap_state.h"

namespace orvane::virarov::control {

class AddressClaims {
 public:
  static AddressClaims of(const NetmapState& state);
  // Why `ip` belongs to someone other than `router`, as a clause; nullptr when it does not.
  const char* claimed(const std::string& router, const stun::IpAddress& ip) const;
  friend bool operator==(const AddressClaims&, const AddressClaims&) = default;

 private:
  struct Net {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t address) const { return (address & mask) == base; }
    friend bool operator==(const Net&, const Net&) = default;
  };
  static std::optional<Net> net_of(std::string_view text);

  // The routed networks of one prefix length, with their routers.
  struct Level {
    std::uint32_t mask = 0;
    std::unordered_map<std::uint32_t, std::vector<std::string>> networks;
    friend bool operator==(const Level&, const Level&) = default;
  };

  std::unordered_set<std::uint32_t> peer_hosts_;
  std::vector<Net> peer_networks_;  // own addresses wider than a host, rare
  std::optional<Net> overlay_;
  std::vector<Level> routed_;  // one probe per length present, however many networks
};

}  // namespace orvane::virarov::control

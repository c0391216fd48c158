// Who else holds an IPv4 address: the peers' own addresses, the organisation's overlay network
// and the networks peers route. A domain route's answer must not hand any of these to its router:
// installed, such an address would send another peer's traffic to the router and let the router
// speak with that peer's source address. Built once per map, so checking an answer costs one
// hash probe and a walk over the few wider networks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/virarov/control/netmap_state.h"

namespace orvane::virarov::control {

class AddressClaims {
 public:
  static AddressClaims of(const NetmapState& state);
  // Why `ip` belongs to someone other than `router`, as a clause; nullptr when it does not.
  const char* claimed(const std::string& router, const stun::IpAddress& ip) const;

 private:
  struct Net {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t address) const { return (address & mask) == base; }
  };
  static std::optional<Net> net_of(std::string_view text);

  std::unordered_set<std::uint32_t> peer_hosts_;
  std::vector<Net> peer_networks_;  // own addresses wider than a host, rare
  std::optional<Net> overlay_;
  std::vector<std::pair<Net, std::string>> routed_;  // with their routers
};

}  // namespace orvane::virarov::control

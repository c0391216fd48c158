// The host's own neighbourhood as the kernel has it when a generation starts: its interfaces'
// IPv4 networks and the gateways of its main routing table. A router's DNS answer naming them is
// refused with a note. The host's routes keep their traffic without this reading, then and later:
// the routes answers give are installed behind every route the host has (bar its default).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/virarov/control/address_claims.h"

namespace orvane::virarov::session {

// Enough for any real host; a table past it keeps its first entries.
inline constexpr std::size_t kMaxHostNetworks = 256;
inline constexpr std::size_t kMaxHostGateways = 256;

// The networks of the interfaces that are up (loopback left out) and the gateways; services
// empty. Nothing when the kernel does not answer.
control::HostClaims read_host_neighbourhood();

// The gateways of a /proc/net/route text, each once; a line that is not a route through a
// gateway is skipped.
std::vector<stun::IpAddress> gateways_in_route_table(std::string_view text);

}  // namespace orvane::virarov::session

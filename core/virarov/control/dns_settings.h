// The map's DNS settings, validated and normalised: name-server groups, search domains, custom
// zones and their address records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/netmap/map_input.h"
#include "lib/stun/address.h"

namespace orvane::virarov::control {

struct AppliedDns {
  std::vector<stun::IpAddress> nameservers;
  std::vector<std::string> search_domains;
  std::vector<model::netmap::NameServerGroupInput> groups;
  std::vector<std::pair<std::string, stun::IpAddress>> records;
  std::vector<std::string> zones;
  std::uint64_t serial = 0;
  bool enabled = false;
  friend bool operator==(const AppliedDns&, const AppliedDns&) = default;
};

// The accepted configuration, or the text of the first invalid group.
tl::expected<AppliedDns, std::string> apply_dns(const std::optional<model::netmap::DnsInput>& input,
                                                std::uint64_t serial);

// A name server the tunnel can use: UDP, an address that parses, a port of at most 65535.
std::optional<stun::SocketAddress> usable_udp_server(const model::netmap::NameServerInput& server);

}  // namespace orvane::virarov::control

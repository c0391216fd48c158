// A name-server group as the control plane configures it and as the data plane reports its
// health back. A group's identity is its domain with its servers sorted, so a reordered server
// list still names the same group.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/stun/address.h"

namespace orvane::virarov::model::platform {

// Socket addresses carry no IPv6 flow information or scope here: the network map gives none.
struct NsGroupConfig {
  std::string domain;
  std::vector<stun::SocketAddress> servers;  // asked in this order
  bool search_domain = false;
  friend bool operator==(const NsGroupConfig&, const NsGroupConfig&) = default;
};
std::string log_form(const NsGroupConfig& value);

struct NsGroupHealth {
  std::string domain;  // normalised
  std::vector<stun::SocketAddress> servers;
  std::uint32_t failures = 0;
  bool search_domain = false;
  bool disabled = false;
  friend bool operator==(const NsGroupHealth&, const NsGroupHealth&) = default;
};
std::string log_form(const NsGroupHealth& value);

using NsGroupIdentity = std::pair<std::string, std::vector<stun::SocketAddress>>;

// The domain unchanged and the servers in ascending socket-address order: every IPv4 address
// before every IPv6 address, then by address, then by port.
NsGroupIdentity identity_key(std::string domain, std::vector<stun::SocketAddress> servers);

}  // namespace orvane::virarov::model::platform

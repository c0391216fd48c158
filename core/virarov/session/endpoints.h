// The strict text forms of the service endpoints a generation reaches: the management URL, the
// rendezvous URL, STUN servers and relays. Anything that does not match is refused, never
// repaired. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/mgmt_client/network_map.h"
#include "core/virarov/model/events/error.h"

namespace orvane::virarov::session::connected {

struct HostPort {
  std::string host;  // a name or an IP text, IPv6 without brackets
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "https://" authority, with an optional path, query or fragment; port 443 when absent.
std::optional<HostPort> https_host_port(std::string_view url);
// "stun:" host and a required port; nothing else.
std::optional<HostPort> stun_host_port(std::string_view uri);
// "rels://" host with an optional port (443), no path.
std::optional<HostPort> relay_host_port(std::string_view url);
// At most 4 of the first 16 entries, usable and distinct, in order.
std::vector<std::string> accepted_relay_urls(const std::vector<std::string>& urls);
// The rendezvous URL from the management's service endpoints.
tl::expected<std::string, model::error::Error> signal_url_from(
    const mgmt_client::network_map::OrvaneConfig& config);

}  // namespace orvane::virarov::session::connected

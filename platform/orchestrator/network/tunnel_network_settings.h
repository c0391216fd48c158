// The tunnel's network settings built from the core's tunnel configuration. Pure and stateless.
// Default routes pass only when the gateway qualification admits them; IPv6 routes never do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "host/tunnel/network_settings.h"
#include "platform/provider/core/api_records.h"
#include "platform/provider/core/errors.h"

namespace orvane::provider {

// (address, prefix length), or Configuration "tunnel address is not IPv4" / "tunnel address
// prefix out of range".
tl::expected<std::pair<std::string, int>, CoreError> splitAddress(std::string_view text);
bool isIPv4(std::string_view text);
// Prefix 0 to 32; anything else is a programming fault.
std::string subnetMask(int prefixLength);
std::optional<host::IPv4Route> ipv4Route(std::string_view route, bool admitGateway);

namespace TunnelDNSPolicy {
std::vector<std::string> matchDomains(const std::vector<std::string>& configMatchDomains);
}

tl::expected<host::NetworkSettings, CoreError> networkSettings(const api::TunnelConfig& config, bool admitGateway);


}  // namespace orvane::provider

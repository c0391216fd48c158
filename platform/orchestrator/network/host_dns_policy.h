// The host's DNS servers the core may use, from one resolver snapshot: canonical addresses only,
// none equal to a resolver of the tunnel itself, no unusable or link-local ones, no duplicates,
// one to four servers. The snapshot itself is the host's (host/dns reads it on Linux).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "host/dns/host_dns_reader.h"

namespace orvane::provider {

using host::HostDNSError;
using host::HostDNSResolverSnapshot;

namespace HostDNSPolicy {
std::optional<std::string> canonicalAddress(std::string_view text);
tl::expected<std::vector<std::string>, HostDNSError> servers(const HostDNSResolverSnapshot& snapshot,
                                                             const std::vector<std::string>& tunnelDNS);
}  // namespace HostDNSPolicy

// The error as the operating system sees it for a failed start: domain
// "OrvaneTunnel.HostDNSError", code = case position, its text.
int code(HostDNSError error);

}  // namespace orvane::provider

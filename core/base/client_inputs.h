// Checks of host inputs shared by the core client and the authentication client, and the deep
// copy of an error that is handed to a host callback and returned as well.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/orvane_error.h"
#include "lib/stun/address.h"

namespace orvane::client {

inline constexpr std::size_t kMaxHostDnsEntries = 64;

// IPv4 or IPv6 literals exactly as given (no trimming, brackets or port), in input order with
// repeats kept. More than 64 entries, or the first entry that is no literal, is a Configuration
// error; an empty list is not.
tl::expected<std::vector<stun::IpAddress>, OrvaneError> parse_dns_servers(
    std::span<const std::string> entries);

OrvaneError copy_error(const OrvaneError& error);

OrvaneError configuration_error(std::string_view message);

// The 32 bytes, or Configuration with `message` when the length differs.
tl::expected<std::array<std::uint8_t, 32>, OrvaneError> fixed_key(
    std::span<const std::uint8_t> bytes, std::string_view message);

}  // namespace orvane::client

// Prefix texts ("address/length") as the data plane matches them. The lenient parse (white space
// around both parts, an optional "+" before the length, host bits ignored) is the one every
// matcher shares, so a route, an allowed address and a filter rule agree on what a text means.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/net/address.h"

namespace orvane::virarov::dataplane::wg_data {

struct ParsedPrefix {
  net::IpAddress address;
  std::uint8_t length = 0;  // may exceed the family's width: such a prefix matches nothing
};

struct PrefixMatch {
  bool matched = false;
  std::optional<std::uint8_t> length;  // present whenever the length parsed
};

// The length part alone: decimal 0..255 with an optional leading "+".
std::optional<std::uint8_t> parse_length(std::string_view text);
// Both parts; nullopt when either does not parse.
std::optional<ParsedPrefix> parse_prefix(std::string_view text);
// The first `length` bits agree and the families match; a length beyond the family never does.
bool prefix_contains(const ParsedPrefix& prefix, const net::IpAddress& address);
PrefixMatch ip_in_prefix(const net::IpAddress& address, std::string_view prefix);

}  // namespace orvane::virarov::dataplane::wg_data

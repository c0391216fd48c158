// Prefix texts: an address, a "/" and a prefix length. Route installation, owner selection and
// the snapshots all parse and print prefixes by these two rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/stun/address.h"

namespace orvane::virarov::control {

using IpAddr = stun::IpAddress;

struct ParsedPrefix {
  IpAddr address;
  std::uint8_t length = 0;
};

// A length of 0 to 255 with one optional "+" and leading zeros allowed; not "+" or "-" alone.
std::optional<std::uint8_t> parse_prefix_length(std::string_view text);
std::optional<ParsedPrefix> parse_cidr(std::string_view text);
// Host bits cleared, "{address}/{length}".
std::optional<std::string> canonical_prefix(std::string_view text);
// The address with every bit past `length` cleared.
IpAddr mask_address(const IpAddr& address, std::uint8_t length);
std::string_view trim(std::string_view text);
// An IPv4 address as a number, for masks and hash keys.
inline std::uint32_t ipv4_value(const IpAddr& ip) {
  const auto o = ip.v4_octets();
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) |
         std::uint32_t{o[3]};
}

}  // namespace orvane::virarov::control

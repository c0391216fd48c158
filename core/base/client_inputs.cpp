/*
 * Turns host-supplied DNS entries and key bytes into typed values, reporting each rejected input
 * as a Configuration error built in one place.
 */
#include "core/base/client_inputs.h"

#include <algorithm>

namespace orvane::client {

tl::expected<std::vector<stun::IpAddress>, OrvaneError> parse_dns_servers(
    std::span<const std::string> entries) {
  // Checked before the reserve, so the host's count cannot drive the allocation: 64 entries pass,
  // 65 fail.
  if (entries.size() > kMaxHostDnsEntries) {
    return tl::unexpected(configuration_error("host DNS input exceeds the accepted bound"));
  }
  std::vector<stun::IpAddress> servers;
  servers.reserve(entries.size());
  for (const auto& entry : entries) {
    auto address = stun::IpAddress::parse(entry);
    if (!address) {
      // Addresses parsed so far are dropped, and the message leaves out the entry's text.
      return tl::unexpected(configuration_error("host DNS entries must be IP addresses"));
    }
    servers.push_back(*address);
  }
  return servers;
}

OrvaneError copy_error(const OrvaneError& error) {
  // The type holds only values, so a copy is already deep; the copy says so at the call sites.
  return OrvaneError(error);
}

OrvaneError configuration_error(std::string_view message) {
  return OrvaneError::Configuration(std::string(message));
}

tl::expected<std::array<std::uint8_t, 32>, OrvaneError> fixed_key(
    std::span<const std::uint8_t> bytes, std::string_view message) {
  // Guards the copy below, which writes bytes.size() elements into a 32-byte array.
  if (bytes.size() != 32) return tl::unexpected(configuration_error(message));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace orvane::client

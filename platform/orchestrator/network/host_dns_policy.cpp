/*
 * Reduces a resolver snapshot to the short list of servers the core may use, or to one error.
 * Every address is first brought to a canonical text, so comparing strings is enough to find
 * duplicates and the tunnel's own resolvers. The snapshot's order is kept, and callers that
 * compare lists see a reordering as a change.
 */
#include "platform/orchestrator/network/host_dns_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace orvane::provider {

std::optional<std::string> HostDNSPolicy::canonicalAddress(std::string_view text) {
  // A zone suffix is refused, and so is an embedded NUL, at which c_str() would end the text and
  // let the rest pass unread.
  if (text.find('%') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  char buffer[46] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped IPv6 address becomes plain dotted IPv4, so both spellings compare equal.
  if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
    const auto* b = v6.s6_addr + 12;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  if (!::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer)) return std::nullopt;
  return std::string(buffer);
}

tl::expected<std::vector<std::string>, HostDNSError> HostDNSPolicy::servers(
    const HostDNSResolverSnapshot& snapshot, const std::vector<std::string>& tunnelDNS) {
  if (snapshot.failure) return tl::unexpected(*snapshot.failure);
  std::set<std::string> tunnel;
  for (const auto& address : tunnelDNS)
    if (auto canonical = canonicalAddress(address)) tunnel.insert(*canonical);
  std::vector<std::string> result;
  for (const auto& address : snapshot.addresses) {
    auto canonical = canonicalAddress(address);
    if (!canonical) continue;
    // One match rejects the whole snapshot, not just this entry, and it is tested before the
    // filters below.
    if (tunnel.count(*canonical)) return tl::unexpected(HostDNSError::tunnel);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, canonical->c_str(), &v4) == 1) {
      auto first = reinterpret_cast<const unsigned char*>(&v4.s_addr)[0];
      // Drops 0.x and everything from 224 up, which is multicast and reserved space.
      if (first == 0 || first >= 224) continue;
    } else if (::inet_pton(AF_INET6, canonical->c_str(), &v6) == 1) {
      static const in6_addr any = IN6ADDR_ANY_INIT;
      const auto* b = v6.s6_addr;
      // Drops the unspecified address, multicast (ff) and link-local fe80 to febf.
      if (std::memcmp(b, &any, 16) == 0 || b[0] == 0xff || (b[0] == 0xfe && b[1] >= 0x80 && b[1] <= 0xbf)) continue;
    }
    if (std::find(result.begin(), result.end(), *canonical) != result.end()) continue;
    result.push_back(*canonical);
  }
  if (result.empty()) return tl::unexpected(HostDNSError::empty);
  // Counted after filtering: six entries with two duplicates leave four and pass, while five
  // distinct ones are refused rather than cut.
  if (result.size() >= 5) return tl::unexpected(HostDNSError::unsupported);
  return result;
}

int code(HostDNSError error) { return static_cast<int>(error); }

}  // namespace orvane::provider

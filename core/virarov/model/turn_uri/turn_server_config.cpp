/*
 * Joins a parsed TURN URL with the addresses its host resolved to, and prints configurations
 * without their host, server address or credentials.
 */
#include "core/virarov/model/turn_uri/turn_server_config.h"

#include <algorithm>
#include <ostream>

namespace orvane::virarov::model {

std::ostream& operator<<(std::ostream& os, const TurnTlsRoots& roots) {
  if (const auto* custom = std::get_if<TurnTlsRoots::Custom>(&roots.roots)) {
    // A Custom list may hold a null pointer, which prints as zero certificates instead of being
    // dereferenced.
    return os << "Custom(" << (*custom ? (*custom)->size() : 0) << ")";
  }
  return os << "WebPki";
}

std::ostream& operator<<(std::ostream& os, const TurnServerConfig& config) {
  return os << "TurnServerConfig { url_id: " << config.url_id << ", transport: " << config.transport
            << ", host: \"[redacted]\", server: \"[redacted]\", username: \"[redacted]\", "
               "password: \"[redacted]\", tls_roots: "
            << config.tls_roots << " }";
}

std::optional<TurnServerConfig> server_config_for(const TurnUrl& url,
                                                  std::span<const stun::IpAddress> resolved) {
  // The resolver's order decides: from one IPv6 and then two IPv4 addresses the first IPv4 one is
  // taken, and no other is kept as a fallback.
  const auto v4 = std::find_if(resolved.begin(), resolved.end(),
                               [](const stun::IpAddress& ip) { return ip.is_v4(); });
  if (v4 == resolved.end()) return std::nullopt;
  return TurnServerConfig{url.url_id,
                          url.transport,
                          url.host,
                          stun::SocketAddress{*v4, url.port},
                          url.username,
                          url.password,
                          TurnTlsRoots::web_pki()};
}

}  // namespace orvane::virarov::model

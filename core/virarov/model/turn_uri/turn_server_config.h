// What one TURN allocation is configured with: a parsed TURN URL whose host has been resolved.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/virarov/model/turn_uri/turn_uri.h"
#include "lib/secret/secret.h"
#include "lib/stun/address.h"

namespace orvane::virarov::model {

// Trust setting of a TLS or DTLS TURN server: the public web-PKI roots, or a shared list of
// DER certificates.
struct TurnTlsRoots {
  struct WebPki {};
  using Custom = std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>;
  std::variant<WebPki, Custom> roots = WebPki{};

  static TurnTlsRoots web_pki() { return {}; }
  static TurnTlsRoots custom(std::vector<std::vector<std::uint8_t>> der) {
    return {std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(der))};
  }
  bool is_web_pki() const { return std::holds_alternative<WebPki>(roots); }
};
// "WebPki", or "Custom" with the number of certificates in parentheses.
std::ostream& operator<<(std::ostream& os, const TurnTlsRoots& roots);

struct TurnServerConfig {
  TurnUrlId url_id;
  TurnTransport transport = TurnTransport::Udp;
  std::string host;  // kept for the TLS server-name check
  stun::SocketAddress server;
  std::string username;
  secret::String password;
  TurnTlsRoots tls_roots;
};
// Host, server and credentials print as "[redacted]".
std::ostream& operator<<(std::ostream& os, const TurnServerConfig& config);

// The server configuration of a URL from the addresses its host resolved to: the first IPv4
// address with the URL's port, and the web-PKI roots. Nothing when no IPv4 address is among them.
std::optional<TurnServerConfig> server_config_for(const TurnUrl& url,
                                                  std::span<const stun::IpAddress> resolved);

}  // namespace orvane::virarov::model

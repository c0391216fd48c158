// Relay addresses ("rel://", "rels://", or already "ws://", "wss://") as the WebSocket URLs the
// client dials, path "/relay", by the WHATWG URL rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::relay_client::url {

struct UrlError {
  enum class Kind { UnsupportedScheme, InvalidUrl };
  Kind kind;
  std::string text;  // UnsupportedScheme: the whole input; InvalidUrl: the parser's error text

  std::string message() const;
};

tl::expected<std::string, UrlError> relay_to_ws_url(std::string_view relay_address);

// What the client needs of a converted URL to dial it.
struct WsTarget {
  bool tls = false;          // "wss"
  std::string host;          // as serialised (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;    // given, or the scheme's default
  std::string host_header;   // host, and ":port" when the URL gives one
  std::string target;        // path and query
};

// Splits a URL that relay_to_ws_url produced; fails when it has no host.
tl::expected<WsTarget, UrlError> ws_target(std::string_view ws_url);

}  // namespace orvane::relay_client::url

// The endpoint URIs of the transport: "scheme://authority/path", a bare authority
// ("host:port"), or a bare path. Only what the connectors need is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/grpc_transport/errors.h"

namespace orvane::grpc_transport {

struct Uri {
  std::optional<std::string> scheme;  // as written
  // The authority as written (without user information), e.g. "[2001:db8::1]:8443".
  std::optional<std::string> authority;
  std::string host;  // the authority's host text as written (brackets kept)
  std::optional<std::uint16_t> port;
  std::string path;

  bool is_https() const;
  // The port to name the target: explicit, else 443 for "https" in any letter case, else 80.
  std::uint16_t port_or_default() const;
};

struct UriError {
  std::string message() const { return "invalid uri character or structure"; }
};

tl::expected<Uri, UriError> parse_uri(std::string_view text);

// The authority's host with the brackets of an IPv6 literal removed; MissingHost without one.
tl::expected<std::string, ConnectorError> normalized_uri_host(const Uri& uri);

}  // namespace orvane::grpc_transport

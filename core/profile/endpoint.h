// Which stored URL values name an endpoint the core may connect to, the stored form the core
// writes for a URL text, and the canonical authority by which two endpoints are the same service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/profile/orvane_error.h"
#include "core/profile/url_object.h"

namespace orvane::profile {

// An unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text);

// The eleven-member object for a URL text that passes the runtime endpoint rule.
tl::expected<Json, OrvaneError> url_object_value(std::string_view text);

// The validated text form; missing or null give the empty text.
tl::expected<std::string, OrvaneError> durable_endpoint(const Json* value);

// "host:port" with the host in lower case and one trailing "." removed, or "[v6]:port" with the
// address in its RFC 5952 form.
tl::expected<std::string, OrvaneError> canonical_authority(const Json* value);

tl::expected<std::string, OrvaneError> management_authority(std::string_view text);

// Host (as written, IPv6 without brackets) and non-zero port of an "https://" text.
std::optional<std::pair<std::string, std::uint16_t>> runtime_https_authority(std::string_view text);

// True when `host` (without IPv6 brackets) is a syntactically valid DNS name or an IP literal.
bool accepts_tls_server_name(std::string_view host);

// RFC 5952 text of an IPv6 address in RFC 4291 text form; nothing when it does not parse.
std::optional<std::string> canonical_ipv6(std::string_view text);

}  // namespace orvane::profile

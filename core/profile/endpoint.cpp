/*
 * Decides whether a URL is usable as an endpoint and reduces usable ones to a comparable
 * "host:port". Texts enter through url_object_value and stored values through runtime_object, and
 * both must pass require_runtime_endpoint. That rule checks the URL's fields, then prints the URL
 * and checks the text again with two independent readers, runtime_https_authority and the URI
 * parser. canonical_authority builds on a validated URL, and management_authority chains both
 * paths so that a typed text and a stored value compare equal.
 */
#include "core/profile/endpoint.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace orvane::profile {
namespace {

// Plain ranges rather than the library's character functions, whose answers depend on the locale
// and which must not be given negative char values.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Labels of letters, digits, "_" and inner "-", at most 63 bytes each and 253 in all; an
// optional trailing "."; the last label not all digits (that would be an address).
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  bool last_numeric = false;
  std::size_t start = 0;
  // Uses <= so that an empty label after a final dot is still seen: "a.." loses one dot, and the
  // empty label after the other fails. After the last label, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    bool numeric = true;
    for (char c : label) {
      if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_') return false;
      if (!ascii_digit(c)) numeric = false;
    }
    // Overwritten for each label, so only the last one counts: "10.example" passes and "1.2.3"
    // does not.
    last_numeric = numeric;
    start = end + 1;
  }
  return !last_numeric;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(host);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

// The authority of the text form must parse as an absolute RFC 3986 URI with an explicit port.
// Only the scheme and authority are parsed: a stored query is kept verbatim and may hold
// characters RFC 3986 does not allow, which does not concern the endpoint.
bool authority_parses_as_uri(std::string_view text) {
  const std::size_t start = text.find("://");
  if (start == std::string_view::npos) return false;
  const std::size_t end = text.find_first_of("/?#", start + 3);
  // When nothing follows the authority, end is npos and substr keeps the whole text.
  auto uri = boost::urls::parse_absolute_uri(text.substr(0, end));
  if (!uri) return false;
  if (uri->scheme() != "https" || !uri->has_authority() || !uri->has_port() ||
      uri->port().empty()) {
    return false;
  }
  switch (uri->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      return accepts_tls_server_name(uri->host());
    // Covers the host kinds not listed, such as an absent host or a future IP version.
    default:
      return false;
  }
}

// Common gate for stored values: the URL it returns has passed the runtime endpoint rule, so
// callers may take host and port from it.
tl::expected<UrlObject, OrvaneError> runtime_object(const Json* value) {
  if (value == nullptr || !value->is_object()) return tl::unexpected(endpoint_error());
  auto url = UrlObject::from_fields(*value);
  if (!url) return tl::unexpected(url.error());
  if (auto ok = url->require_runtime_endpoint(); !ok) return tl::unexpected(ok.error());
  return url;
}

}  // namespace

// Leading zeros are accepted, so "+0443" gives 443. Zero is returned as a valid number; callers
// that need a usable port must reject it themselves.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::string, std::uint16_t>> runtime_https_authority(
    std::string_view text) {
  constexpr std::string_view kPrefix = "https://";
  // The comparison is exact, so an upper-case scheme is refused.
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  // An "@" would put user information before the host, so such an authority is refused instead of
  // being split.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::optional<std::uint16_t> port;
  // Brackets mark an IPv6 host, whose own colons would hide the port separator: "[::1]:8443" gives
  // "::1" and 8443. An address with a "%" zone is refused.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return std::nullopt;
    port = parse_port(after.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    // A colon left in the host means an IPv6 address without brackets. "::1:443" would split into
    // "::1" and 443, but could equally be one address, so it is refused.
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    port = parse_port(authority.substr(colon + 1));
  }
  // The port must be written out; a missing one is not taken as 443.
  if (!port || *port == 0) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

bool accepts_tls_server_name(std::string_view host) {
  return is_ip_literal(host) || valid_dns_name(host);
}

std::optional<std::string> canonical_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> groups{};
  // Joins byte pairs in network order: 0x20 and 0x01 become group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  char buf[64];
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return std::string(buf);
  }
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is written as "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i adds the last step, so i lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // No separator straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", groups[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

// The field checks come first because they are what the later text is compared with. An empty
// error-free result means the URL can be used to connect.
tl::expected<void, OrvaneError> UrlObject::require_runtime_endpoint() const {
  if (scheme != "https" || !opaque.empty() || omit_host || user) {
    return tl::unexpected(endpoint_error());
  }
  const auto port = parse_port(go_port(host));
  if (!port || *port == 0) return tl::unexpected(endpoint_error());
  const std::string hostname = go_hostname(host);
  if (hostname.empty() || hostname.find('%') != std::string::npos) {
    return tl::unexpected(endpoint_error());
  }
  const std::string text = to_go_string();
  const auto authority = runtime_https_authority(text);
  // The printed text must read back to the same host and port as the fields. Otherwise the stored
  // object could be validated as one endpoint while its text names another.
  if (!authority || authority->first != hostname || authority->second != *port) {
    return tl::unexpected(endpoint_error());
  }
  if (!authority_parses_as_uri(text)) return tl::unexpected(endpoint_error());
  return {};
}

// Parses, validates and only then converts, so a text that cannot be used never becomes a stored
// value.
tl::expected<Json, OrvaneError> url_object_value(std::string_view text) {
  auto url = go_profile_url(text);
  if (!url) return tl::unexpected(url.error());
  if (auto ok = url->require_runtime_endpoint(); !ok) return tl::unexpected(ok.error());
  return url->to_json();
}

tl::expected<std::string, OrvaneError> durable_endpoint(const Json* value) {
  if (value == nullptr || value->is_null()) return std::string();
  // Tested before runtime_object so that a wrong JSON type gets its own error, distinct from that
  // of an unusable endpoint.
  if (!value->is_object()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
  auto url = runtime_object(value);
  if (!url) return tl::unexpected(url.error());
  return url->to_go_string();
}

// Unlike durable_endpoint, a missing or null value is an error here, since there is no service to
// compare.
tl::expected<std::string, OrvaneError> canonical_authority(const Json* value) {
  auto url = runtime_object(value);
  if (!url) return tl::unexpected(url.error());
  std::string hostname = go_hostname(url->host);
  const auto port = parse_port(go_port(url->host));
  if (!port) return tl::unexpected(endpoint_error());
  // Printing the parsed number drops a "+" and leading zeros, so different spellings of one port
  // compare equal.
  const std::string port_text = std::to_string(*port);
  // Only an IPv6 host can contain a colon here. canonical_ipv6 already writes lower-case digits,
  // so this branch skips the steps below.
  if (hostname.find(':') != std::string::npos) {
    auto address = canonical_ipv6(hostname);
    if (!address) return tl::unexpected(endpoint_error());
    return "[" + *address + "]:" + port_text;
  }
  // "Host.Example." and "host.example" name the same host, so the dot and the letter case must not
  // make them differ.
  if (!hostname.empty() && hostname.back() == '.') hostname.pop_back();
  for (char& c : hostname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return hostname + ":" + port_text;
}

// Goes through the stored form, so a text passes the same checks as a configured value before its
// authority is built.
tl::expected<std::string, OrvaneError> management_authority(std::string_view text) {
  auto value = url_object_value(text);
  if (!value) return tl::unexpected(value.error());
  return canonical_authority(&*value);
}

}  // namespace orvane::profile

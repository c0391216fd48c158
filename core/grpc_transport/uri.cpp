/*
 * Splits endpoint text into scheme, authority, host, port and path by plain string search, and
 * answers host and port questions about the result. The parser rejects spaces, control and
 * non-ASCII characters first, then chooses between a bare path, a bare authority and a full URI.
 * Both authority forms go through one helper that fills the Uri; nothing is percent-decoded.
 */
#include "core/grpc_transport/uri.h"

#include <algorithm>
#include <cctype>

namespace orvane::grpc_transport {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool authority_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]%").find(c) != std::string_view::npos;
}

// "user@[::1]:8443" gives authority "[::1]:8443", host "[::1]" and port 8443. On false the Uri may
// be partly filled, so callers must drop it.
bool parse_authority(std::string_view text, Uri& uri) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), authority_char)) return false;
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  uri.authority = std::string(text);
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 literal without brackets, such as "::1", where host and port
    // cannot be told apart.
    if (port.find(':') != std::string_view::npos) return false;
  }
  if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') return false;
  uri.host = std::string(host);
  // An empty port, as in "host:", is accepted and leaves port unset, so the scheme's default
  // applies.
  if (!port.empty()) {
    // At most five digits reach std::stoul, so it cannot overflow or throw; 65536 to 99999 are
    // caught by the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return false;
    uri.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

}  // namespace

bool Uri::is_https() const {
  if (!scheme || scheme->size() != 5) return false;
  return std::equal(scheme->begin(), scheme->end(), "https", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::uint16_t Uri::port_or_default() const {
  if (port) return *port;
  // Schemes are case-insensitive: "HTTPS://h" speaks TLS, so it defaults to the TLS port too.
  return is_https() ? 443 : 80;
}

tl::expected<Uri, UriError> parse_uri(std::string_view text) {
  Uri uri;
  if (text.empty() || text.size() > 8192) return tl::unexpected(UriError{});
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return tl::unexpected(UriError{});
    }
  }
  if (text.front() == '/') {
    uri.path = std::string(text);
    return uri;
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    // A bare authority such as "host:443".
    if (!parse_authority(text, uri)) return tl::unexpected(UriError{});
    return uri;
  }
  auto scheme = text.substr(0, sep);
  if (!valid_scheme(scheme)) return tl::unexpected(UriError{});
  uri.scheme = std::string(scheme);
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (!parse_authority(authority, uri)) return tl::unexpected(UriError{});
  if (end != std::string_view::npos) uri.path = std::string(rest.substr(end));
  return uri;
}

tl::expected<std::string, ConnectorError> normalized_uri_host(const Uri& uri) {
  if (!uri.authority) return tl::unexpected(ConnectorError{});
  std::string host = uri.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace orvane::grpc_transport

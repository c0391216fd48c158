/*
 * Turns endpoint text into host and port pairs, and picks the relay and rendezvous URLs a session
 * may use. Each URL parser strips its scheme, refuses characters it does not accept, and hands the
 * remaining authority to one shared splitter, which passes the digits to one port reader. The
 * relay filter runs on top of the relay parser, so an entry it keeps also splits into a host and
 * port. A refusal is an empty optional or, for the rendezvous URL, a transient error.
 */
#include "core/virarov/session/endpoints.h"

#include <algorithm>

#include "core/relay_client/url.h"

namespace orvane::virarov::session::connected {
namespace {

// Decimal digits with one optional leading "+", 1 to 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  // Only one sign is dropped: "+443" gives 443, a lone "+" becomes empty and is refused, and
  // "++443" fails in the digit loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the next step computes at most 65535 * 10 + 9 = 655359 and
    // cannot overflow 32 bits, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A bracketed or plain host with an optional port; `default_port` absent means required.
std::optional<HostPort> split_authority(std::string_view authority,
                                        std::optional<std::uint16_t> default_port) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // `close == 1` is the text "[]", which has no host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    HostPort out{std::string(authority.substr(1, close - 1)), 0};
    const auto rest = authority.substr(close + 1);
    if (rest.empty()) {
      if (!default_port) return std::nullopt;
      out.port = *default_port;
      return out;
    }
    // After the bracket only a port may follow, so "[::1]443" is refused.
    if (rest.front() != ':') return std::nullopt;
    auto port = port_text(rest.substr(1));
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    if (!default_port) return std::nullopt;
    return HostPort{std::string(authority), *default_port};
  }
  const auto host = authority.substr(0, colon);
  // A second colon means an IPv6 address without brackets. "::1" splits at its last colon, leaves
  // ":" as the host and is refused, so its tail is not read as a port.
  if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  auto port = port_text(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
  // With `<=` a text that is only the prefix is refused too, so a returned view has at least one
  // character.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  return text.substr(prefix.size());
}

}  // namespace

std::optional<HostPort> https_host_port(std::string_view url) {
  auto rest = after_prefix(trim(url), "https://");
  if (!rest) return std::nullopt;
  // Without a path, query or fragment `end` is npos, and substr then takes all that is left.
  const auto end = rest->find_first_of("/?#");
  const auto authority = rest->substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return split_authority(authority, 443);
}

std::optional<HostPort> stun_host_port(std::string_view uri) {
  auto rest = after_prefix(uri, "stun:");
  if (!rest || has_any(*rest, "/?#@")) return std::nullopt;
  // No default port is passed, so "stun:host" alone is refused.
  return split_authority(*rest, std::nullopt);
}

std::optional<HostPort> relay_host_port(std::string_view url) {
  auto rest = after_prefix(url, "rels://");
  if (!rest || has_any(*rest, "/?#@")) return std::nullopt;
  return split_authority(*rest, 443);
}

std::vector<std::string> accepted_relay_urls(const std::vector<std::string>& urls) {
  constexpr std::size_t kExamined = 16;
  constexpr std::size_t kAccepted = 4;
  constexpr std::size_t kMaxBytes = 512;
  std::vector<std::string> out;
  const auto n = std::min(urls.size(), kExamined);
  // Skipped entries count towards the examined ones: if the first 16 are refused, a usable 17th is
  // not reached.
  for (std::size_t i = 0; i < n && out.size() < kAccepted; ++i) {
    const auto& url = urls[i];
    if (url.empty() || url.size() > kMaxBytes) continue;
    if (is_space(url.front()) || is_space(url.back())) continue;
    if (url.rfind("rels://", 0) != 0) continue;
    if (!relay_client::url::relay_to_ws_url(url)) continue;
    if (!relay_host_port(url)) continue;
    // Compares the exact text, so two spellings of one host count as distinct.
    if (std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(url);
  }
  return out;
}

tl::expected<std::string, model::error::Error> signal_url_from(
    const mgmt_client::network_map::OrvaneConfig& config) {
  using Kind = mgmt_client::network_map::HostProtocol::Kind;
  if (!config.signal_host) {
    return tl::unexpected(model::error::Transient{"management config has no signal endpoint"});
  }
  if (config.signal_host->protocol.kind != Kind::Https) {
    return tl::unexpected(
        model::error::Transient{"management config selected an unsupported signal transport"});
  }
  const auto uri = trim(config.signal_host->uri);
  if (uri.empty()) {
    return tl::unexpected(
        model::error::Transient{"management config has an empty signal endpoint"});
  }
  if (uri.find("://") != std::string_view::npos) return std::string(uri);
  return "https://" + std::string(uri);
}

}  // namespace orvane::virarov::session::connected

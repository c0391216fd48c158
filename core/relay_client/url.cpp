/*
 * Turns a relay address into the WebSocket URL to dial, and splits such a URL into the parts a
 * connection needs. relay_to_ws_url swaps the scheme by a prefix table, lets the URL parser judge
 * the rest and then sets the path; ws_target parses that result again and picks out its fields.
 * Both report failure as a UrlError, and neither keeps any state.
 */
#include "core/relay_client/url.h"

#include <array>

#include "lib/url/url.h"

namespace orvane::relay_client::url {
namespace {

struct Rewrite {
  std::string_view from;
  std::string_view to;
};

// Exact, case-sensitive prefixes, in this order.
constexpr std::array<Rewrite, 4> kRewrites{{
    {"rels://", "wss://"},
    {"rel://", "ws://"},
    {"ws://", "ws://"},
    {"wss://", "wss://"},
}};

tl::unexpected<UrlError> invalid(::url::ParseError error) {
  return tl::unexpected(UrlError{UrlError::Kind::InvalidUrl, std::string(::url::to_string(error))});
}

}  // namespace

std::string UrlError::message() const {
  switch (kind) {
    case Kind::UnsupportedScheme:
      return "unsupported scheme: " + text;
    case Kind::InvalidUrl:
      return "invalid relay url: " + text;
  }
  return "invalid relay url";
}

tl::expected<std::string, UrlError> relay_to_ws_url(std::string_view relay_address) {
  std::string rewritten;
  for (const auto& rule : kRewrites) {
    if (relay_address.starts_with(rule.from)) {
      rewritten = std::string(rule.to);
      rewritten += relay_address.substr(rule.from.size());
      break;
    }
  }
  // Every replacement in the table is non-empty, so an empty string here means that no prefix
  // matched.
  if (rewritten.empty()) {
    return tl::unexpected(UrlError{UrlError::Kind::UnsupportedScheme, std::string(relay_address)});
  }
  auto parsed = ::url::Url::parse(rewritten);
  if (!parsed) return invalid(parsed.error());
  parsed->set_pathname("/relay");
  return parsed->href();
}

tl::expected<WsTarget, UrlError> ws_target(std::string_view ws_url) {
  auto parsed = ::url::Url::parse(ws_url);
  if (!parsed) return invalid(parsed.error());
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss") {
    return tl::unexpected(UrlError{UrlError::Kind::UnsupportedScheme, std::string(ws_url)});
  }
  WsTarget target;
  target.tls = parsed->scheme() == "wss";
  target.host = parsed->hostname();
  if (target.host.empty()) return invalid(::url::ParseError::EmptyHost);
  target.port = parsed->port_or_default();
  target.host_header = parsed->host_and_port();
  target.target = parsed->pathname();
  // The fragment is left out; /relay with the query a=1 gives /relay?a=1.
  if (parsed->query()) target.target += "?" + *parsed->query();
  return target;
}

}  // namespace orvane::relay_client::url

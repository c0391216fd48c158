/*
 * Turns the STUN and TURN entries of a server list into TURN URLs ready for use. Each entry goes
 * through parse_turn_entry, which cuts the URI into scheme, host, port and query and fills in the
 * default port and transport. turn_urls first parses the complete list, so one malformed entry
 * fails it as a whole, and only then drops STUN entries and checks credentials. The helpers work
 * on string views into the caller's text, which must stay alive while they are in use.
 */
#include "core/virarov/model/turn_uri/turn_uri.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include <spdlog/spdlog.h>

namespace orvane::virarov::model {
namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast prevents that.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Letter case does not matter, so "TURNS" gives Turns. A well-formed scheme outside the four known
// ones is refused just like a malformed one.
std::optional<UriScheme> parse_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::string lower;
  for (char c : text) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    lower.push_back(ascii_lower(c));
  }
  if (lower == "stun") return UriScheme::Stun;
  if (lower == "stuns") return UriScheme::Stuns;
  if (lower == "turn") return UriScheme::Turn;
  if (lower == "turns") return UriScheme::Turns;
  return std::nullopt;
}

bool is_stun(UriScheme scheme) {
  return scheme == UriScheme::Stun || scheme == UriScheme::Stuns;
}
bool is_secure(UriScheme scheme) {
  return scheme == UriScheme::Stuns || scheme == UriScheme::Turns;
}

// A decimal with one optional sign that fits a signed 64-bit value, then within 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap round: 18446744073709551617, which is
    // 2^64 + 1, would otherwise come out as port 1.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // Of the negative numbers only "-0" is within the port range, and it gives port 0.
    if (magnitude != 0) return std::nullopt;
    return std::uint16_t{0};
  }
  if (magnitude > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(magnitude);
}

// The scheme decides on encryption and proto on the carrier: Turns over Udp is Dtls, Turn over Udp
// is plain Udp. turn_urls skips STUN entries before calling this.
TurnTransport transport_for(UriScheme scheme, TransportProto proto) {
  if (scheme == UriScheme::Turns) {
    return proto == TransportProto::Udp ? TurnTransport::Dtls : TurnTransport::Tls;
  }
  return proto == TransportProto::Udp ? TurnTransport::Udp : TurnTransport::Tcp;
}

// Splits with the bracket rules for IPv6 literals; the caller handles a missing port.
tl::expected<std::pair<std::string_view, std::string_view>, SplitError> split_bracketed(
    std::string_view text, std::size_t last_colon) {
  const std::size_t close = text.find(']', 1);
  if (close == std::string_view::npos) return tl::unexpected(SplitError::BadHost);
  // MissingPort lets the caller append the default port and split again. Text after the bracket,
  // as in "[a]x", also reports it, but fails the second split and ends as InvalidHost.
  if (close + 1 == text.size()) return tl::unexpected(SplitError::MissingPort);
  if (text[close + 1] != ':') return tl::unexpected(SplitError::MissingPort);
  // The colon after the bracket must be the last one, so "[a]:1:2" is refused.
  if (close + 1 != last_colon) return tl::unexpected(SplitError::BadHost);
  if (text.find('[', 1) != std::string_view::npos) return tl::unexpected(SplitError::BadHost);
  if (text.find(']', last_colon) != std::string_view::npos)
    return tl::unexpected(SplitError::BadHost);
  // For "[a:b]:9" close is 4 and last_colon is 5, which gives host "a:b" and port "9" without the
  // brackets.
  return std::pair{text.substr(1, close - 1), text.substr(last_colon + 1)};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, TurnUrlId id) {
  return os << "TurnUrlId(" << id.value << ")";
}

std::string_view to_string(TurnTransport transport) {
  switch (transport) {
    case TurnTransport::Udp:
      return "Udp";
    case TurnTransport::Tcp:
      return "Tcp";
    case TurnTransport::Tls:
      return "Tls";
    case TurnTransport::Dtls:
      return "Dtls";
  }
  return "Udp";
}

std::ostream& operator<<(std::ostream& os, TurnTransport transport) {
  return os << to_string(transport);
}

// Leaves out host, port, username and password; the ".." stands for them.
std::ostream& operator<<(std::ostream& os, const TurnUrl& url) {
  return os << "TurnUrl { url_id: " << url.url_id << ", transport: " << url.transport << ", .. }";
}

std::string_view to_string(TurnUriError error) {
  switch (error) {
    case TurnUriError::NoHostConfig:
      return "TURN entry has no host config";
    case TurnUriError::ControlCharacter:
      return "URI contains a control character";
    case TurnUriError::UnknownScheme:
      return "unknown URI scheme";
    case TurnUriError::InvalidHost:
      return "invalid URI host";
    case TurnUriError::InvalidPort:
      return "invalid URI port";
    case TurnUriError::InvalidQuery:
      return "invalid TURN URI query";
    case TurnUriError::UnsupportedTransport:
      return "unsupported TURN transport";
    case TurnUriError::StunQuery:
      return "STUN URI carries a query";
  }
  return "invalid URI";
}

std::ostream& operator<<(std::ostream& os, TurnUriError error) {
  return os << to_string(error);
}

tl::expected<std::pair<std::string_view, std::string_view>, SplitError> split_host_port(
    std::string_view text) {
  // Splitting at the last colon leaves extra colons in the host, where they are refused: "a:b:1"
  // is BadHost, since an IPv6 literal needs brackets. "a:" splits well with an empty port, which
  // parse_port then refuses.
  const std::size_t last_colon = text.rfind(':');
  if (last_colon == std::string_view::npos) return tl::unexpected(SplitError::MissingPort);
  if (!text.empty() && text.front() == '[') return split_bracketed(text, last_colon);
  const std::string_view host = text.substr(0, last_colon);
  if (host.find(':') != std::string_view::npos ||
      text.find_first_of("[]") != std::string_view::npos) {
    return tl::unexpected(SplitError::BadHost);
  }
  return std::pair{host, text.substr(last_colon + 1)};
}

tl::expected<std::string, QueryRefused> query_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The percent sign and its two digits need three characters, counted from i; this check
      // keeps both reads below inside the text.
      if (text.size() - i < 3) return tl::unexpected(QueryRefused{});
      const char a = text[i + 1];
      const char b = text[i + 2];
      int value = -1;
      // A plus sign in the first place is taken as a sign before a single digit, so "%+a" decodes
      // to 10.
      if (a == '+') {
        value = hex_value(b);
      } else if (hex_value(a) >= 0 && hex_value(b) >= 0) {
        // "%4a" gives 4 * 16 + 10 = 74, the letter J.
        value = hex_value(a) * 16 + hex_value(b);
      }
      if (value < 0) return tl::unexpected(QueryRefused{});
      out.push_back(static_cast<char>(value));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Groups values by key, with keys in order of first appearance and values in text order. Once an
// item is refused the result is an error, though the remaining items are still read.
tl::expected<QueryPairs, QueryRefused> parse_query(std::string_view text) {
  QueryPairs pairs;
  bool refused = false;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty items are no error, so "&&" yields no pairs at all.
    if (item.empty()) continue;
    if (item.find(';') != std::string_view::npos) {
      refused = true;
      continue;
    }
    const std::size_t eq = item.find('=');
    auto key = query_unescape(item.substr(0, eq));
    // A key without an equals sign gets an empty value, the same as "key=".
    auto value =
        query_unescape(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
    if (!key || !value) {
      refused = true;
      continue;
    }
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](auto& p) { return p.first == *key; });
    if (it == pairs.end()) {
      pairs.emplace_back(std::move(*key), std::vector<std::string>{std::move(*value)});
    } else {
      it->second.push_back(std::move(*value));
    }
  }
  if (refused) return tl::unexpected(QueryRefused{});
  return pairs;
}

tl::expected<std::optional<TransportProto>, TurnUriError> parse_proto(std::string_view query) {
  auto pairs = parse_query(query);
  if (!pairs) return tl::unexpected(TurnUriError::InvalidQuery);
  // No pairs means that no transport was named, and the caller chooses the default for the scheme.
  if (pairs->empty()) return std::optional<TransportProto>{};
  if (pairs->size() > 1 || pairs->front().first != "transport") {
    return tl::unexpected(TurnUriError::InvalidQuery);
  }
  // parse_query creates each pair with one value, so front() exists. When transport is repeated
  // the first value counts and later ones are ignored.
  const std::string& first = pairs->front().second.front();
  if (first.empty()) return tl::unexpected(TurnUriError::InvalidQuery);
  if (first == "udp") return std::optional{TransportProto::Udp};
  if (first == "tcp") return std::optional{TransportProto::Tcp};
  return tl::unexpected(TurnUriError::UnsupportedTransport);
}

tl::expected<ParsedTurnEntry, TurnUriError> parse_turn_entry(const TurnEntryView& entry) {
  if (!entry.uri) return tl::unexpected(TurnUriError::NoHostConfig);
  std::string_view uri = *entry.uri;
  if (has_control_character(uri)) return tl::unexpected(TurnUriError::ControlCharacter);
  // The fragment is cut off after the control character check, so such a character in the fragment
  // still refuses the URI.
  uri = uri.substr(0, uri.find('#'));

  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return tl::unexpected(TurnUriError::UnknownScheme);
  const auto scheme = parse_scheme(uri.substr(0, colon));
  if (!scheme) return tl::unexpected(TurnUriError::UnknownScheme);

  const std::string_view rest = uri.substr(colon + 1);
  const std::size_t question = rest.find('?');
  std::string_view authority = rest.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional{rest.substr(question + 1)};
  if (!authority.empty() && authority.front() == '/') authority = {};

  // Declared outside the branch below because host and port_text may point into it until the
  // function returns.
  std::string with_port;
  auto split = split_host_port(authority);
  if (!split && split.error() == SplitError::BadHost)
    return tl::unexpected(TurnUriError::InvalidHost);
  if (!split) {
    // The authority keeps its brackets here, so "turn:[a:b]" becomes "[a:b]:3478" and splits like
    // an address with an explicit port.
    with_port = std::string(authority) + (is_secure(*scheme) ? ":5349" : ":3478");
    split = split_host_port(with_port);
    if (!split) return tl::unexpected(TurnUriError::InvalidHost);
  }
  const auto [host, port_text] = *split;
  if (host.empty()) return tl::unexpected(TurnUriError::InvalidHost);
  const auto port = parse_port(port_text);
  if (!port) return tl::unexpected(TurnUriError::InvalidPort);

  ParsedTurnEntry parsed{std::string(host), *port, *scheme, std::nullopt};
  if (is_stun(*scheme)) {
    if (query) {
      auto pairs = parse_query(*query);
      // A bare "?" is accepted, as it holds no pairs. An unreadable query gives StunQuery too, not
      // InvalidQuery.
      if (!pairs || !pairs->empty()) return tl::unexpected(TurnUriError::StunQuery);
    }
    return parsed;
  }
  auto proto = parse_proto(query.value_or(std::string_view{}));
  if (!proto) return tl::unexpected(proto.error());
  // Without a transport in the query, Turn uses Udp and Turns uses Tcp, which transport_for later
  // maps to Tls.
  parsed.proto =
      proto->value_or(*scheme == UriScheme::Turn ? TransportProto::Udp : TransportProto::Tcp);
  return parsed;
}

tl::expected<std::vector<TurnUrl>, TurnUriError> turn_urls(std::span<const TurnEntryView> entries) {
  std::vector<ParsedTurnEntry> parsed;
  parsed.reserve(entries.size());
  for (const auto& entry : entries) {
    auto one = parse_turn_entry(entry);
    if (!one) return tl::unexpected(one.error());
    parsed.push_back(std::move(*one));
  }
  std::vector<TurnUrl> urls;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // Skipped before the credentials check, so a STUN entry without credentials does not end the
    // list. It still takes up an index: a TURN entry after one STUN entry has url_id 1.
    if (is_stun(parsed[i].scheme)) continue;
    const auto& entry = entries[i];
    if (entry.user.empty() || entry.password.empty()) {
      spdlog::warn("TURN URL has no credentials; ignoring it and every later TURN URL url_id={}",
                   i);
      // URLs collected so far are still returned, so missing credentials shorten the list and do
      // not fail it.
      break;
    }
    // proto can be dereferenced because parse_turn_entry sets it for each entry that is not STUN.
    urls.push_back(TurnUrl{TurnUrlId{i}, transport_for(parsed[i].scheme, *parsed[i].proto),
                           std::move(parsed[i].host), parsed[i].port, std::string(entry.user),
                           secret::String(entry.password)});
  }
  return urls;
}

}  // namespace orvane::virarov::model

/*
 * Converts ICE candidates, related addresses and credentials between typed values and the bare
 * text that peers exchange, and builds local candidates once their addresses pass a check.
 * Candidate text goes through strip_candidate_prefix in both directions, so a peer may send it
 * with or without the attribute prefixes. Related addresses are read by splitting that same text
 * into tokens rather than through the ICE parser. No state is kept between calls, and bad input
 * comes back as a SignalEncodingError or as the Malformed kind.
 */
#include "core/virarov/peer/candidates/signal_encoding.h"

#include <charconv>
#include <vector>

namespace orvane::virarov::peer::tunnel {
namespace {

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is simply
// not a space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The returned views point into the text behind `s`, which must outlive them. Runs of whitespace
// count as one separator.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing whitespace ends the scan with i == start; without this test it would add an empty
    // token.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// std::from_chars takes no leading plus sign, so one is dropped first: "+3478" gives 3478, while
// "+" and "++1" are refused. The whole text must be digits and at most 65535. Zero is accepted
// here and left to the caller to interpret.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool usable(const stun::IpAddress& ip) {
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
    const bool link_local = o[0] == 169 && o[1] == 254;
    // The mask keeps the top four bits, so first octets 224 to 239 match.
    const bool multicast = (o[0] & 0xF0) == 224;
    return !ip.is_unspecified() && !broadcast && !link_local && !multicast;
  }
  return !ip.is_unspecified() && ip.v6_octets()[0] != 0xFF;
}

SignalEncodingError bad_candidate(std::string detail) {
  return SignalEncodingError::invalid_candidate(::ice::CandidateError{std::move(detail)}.text());
}

}  // namespace

std::string SignalEncodingError::text() const {
  switch (kind_) {
    case Kind::InvalidCredential:
      return "invalid credential payload (expected ufrag:pwd): " + detail_;
    case Kind::EmptyCredentialField:
      return "empty ice credential field";
    case Kind::CredentialFieldHasColon:
      return "ice credential field must not contain ':'";
    case Kind::InvalidCandidate:
      return "invalid candidate payload: " + detail_;
  }
  return {};
}

std::string SignalEncodingError::redacted() const {
  switch (kind_) {
    case Kind::InvalidCredential:
      return "invalid credential payload (expected ufrag:pwd): [redacted]";
    case Kind::InvalidCandidate:
      return "invalid candidate payload: [redacted]";
    // The remaining kinds carry no input text, so their full message can be shown.
    default:
      return text();
  }
}

// Each prefix is removed at most once and in this order, with a trim after each step: "
// a=candidate:1 1 udp" becomes "1 1 udp". Text without prefixes is only trimmed.
std::string strip_candidate_prefix(std::string_view text) {
  auto s = trim(text);
  if (s.size() > 1 && s.substr(0, 2) == "a=") s = trim(s.substr(2));
  if (s.size() > 9 && s.substr(0, 10) == "candidate:") s = trim(s.substr(10));
  return std::string(s);
}

std::string encode_peer_candidate(const IceCandidate& candidate) {
  return strip_candidate_prefix(::ice::print_candidate(candidate));
}

tl::expected<IceCandidate, SignalEncodingError> decode_peer_candidate(std::string_view text) {
  // Stripping first and then adding the prefix gives the parser exactly one "candidate:",
  // whichever form the peer sent.
  auto parsed = ::ice::parse_candidate("candidate:" + strip_candidate_prefix(text));
  if (!parsed) {
    return tl::unexpected(
        SignalEncodingError::invalid_candidate(std::string(text) + ": " + parsed.error().text()));
  }
  return *parsed;
}

RelatedAddr candidate_related_addr(const IceCandidate& candidate) {
  return parse_peer_related_addr(encode_peer_candidate(candidate));
}

RelatedAddr parse_peer_related_addr(std::string_view text) {
  const auto stripped = strip_candidate_prefix(text);
  const auto t = tokens(stripped);
  auto after = [&t](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == name) return i;
    }
    return std::nullopt;
  };
  // Checked first, so a host candidate reports Host even if raddr and rport follow.
  if (auto typ = after("typ"); typ && *typ + 1 < t.size() && t[*typ + 1] == "host") {
    return {RelatedAddr::Kind::Host, std::nullopt};
  }
  std::optional<std::string_view> raddr;
  if (auto i = after("raddr"); i && *i + 1 < t.size()) raddr = t[*i + 1];
  auto rport_at = after("rport");
  if (!rport_at || *rport_at + 1 >= t.size()) {
    return {raddr ? RelatedAddr::Kind::Malformed : RelatedAddr::Kind::NoRelated, std::nullopt};
  }
  if (!raddr) return {RelatedAddr::Kind::Malformed, std::nullopt};
  auto ip = stun::IpAddress::parse(*raddr);
  auto port = parse_port(t[*rport_at + 1]);
  if (!ip || !port) return {RelatedAddr::Kind::Malformed, std::nullopt};
  // An unspecified address or port 0 is well formed but names no endpoint, so it is reported as
  // NoRelated, not Malformed.
  if (ip->is_unspecified() || *port == 0) return {RelatedAddr::Kind::NoRelated, std::nullopt};
  return {RelatedAddr::Kind::Addr, SocketAddress{*ip, *port}};
}

tl::expected<IceCandidate, SignalEncodingError> host_candidate(const SocketAddress& address) {
  if (!usable(address.ip))
    return tl::unexpected(bad_candidate("invalid ip " + address.ip.to_string()));
  return IceCandidate::host(address);
}

tl::expected<IceCandidate, SignalEncodingError> server_reflexive_candidate(
    const SocketAddress& mapped, const SocketAddress& base,
    const std::optional<SocketAddress>& server) {
  // Only the mapped address is checked for use; of the base, only the address family matters here.
  if (!usable(mapped.ip))
    return tl::unexpected(bad_candidate("invalid ip " + mapped.ip.to_string()));
  if (mapped.ip.family() != base.ip.family()) {
    return tl::unexpected(bad_candidate("addr and base are different IP versions"));
  }
  return IceCandidate::server_reflexive(mapped, base,
                                        server ? std::optional(server->ip) : std::nullopt);
}

std::string encode_credential(const IceCredentials& c) {
  // The result holds the password in plain text.
  return c.ufrag + ":" + std::string(c.pwd.reveal());
}

tl::expected<IceCredentials, SignalEncodingError> decode_credential(std::string_view text) {
  const auto colon = text.find(':');
  // Exactly one colon is required, so the split is unambiguous: "ab:cd" passes, while "abcd" and
  // "a:b:c" are refused. The error carries the whole input, which may include the password, so
  // logs need redacted() rather than text().
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return tl::unexpected(SignalEncodingError::invalid_credential(std::string(text)));
  }
  const auto ufrag = text.substr(0, colon);
  const auto pwd = text.substr(colon + 1);
  if (auto ok = validate_credential_field(ufrag); !ok) return tl::unexpected(ok.error());
  if (auto ok = validate_credential_field(pwd); !ok) return tl::unexpected(ok.error());
  return IceCredentials{std::string(ufrag), secret::String(pwd)};
}

tl::expected<void, SignalEncodingError> validate_credential_field(std::string_view field) {
  if (field.empty()) return tl::unexpected(SignalEncodingError::empty_credential_field());
  if (field.find(':') != std::string_view::npos) {
    return tl::unexpected(SignalEncodingError::credential_field_has_colon());
  }
  return {};
}

}  // namespace orvane::virarov::peer::tunnel

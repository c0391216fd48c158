/*
 * Builds local ICE candidates and converts candidates to and from their SDP attribute text. The
 * factories for host, server-reflexive and relayed candidates derive priority and foundation from
 * addresses alone, so equal inputs give equal results on each run. Parsing checks length and
 * prefix, splits the rest into tokens, reads eight positional fields and then name/value
 * extensions, and stops at the first failure with an error. Printing writes the same field order
 * back. Apart from constants there is no shared state, so calls may come in any order.
 */
#include "lib/ice/candidate.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace ice {
namespace {

// Checked before splitting, so an oversized attribute costs no token list.
constexpr std::size_t kMaxAttributeLength = 1024;

// Becomes the top byte of a priority, so kind outweighs address: a host candidate beats a relayed
// one whatever their local preferences.
std::uint8_t type_preference(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return 126;
    case CandidateKind::PeerReflexive:
      return 110;
    case CandidateKind::ServerReflexive:
      return 100;
    case CandidateKind::Relayed:
      return 0;
  }
  return 0;
}

// Passing an earlier result as `h` continues that hash, as if the inputs were one string; no
// separator is mixed in between. The multiplication wraps modulo 2^32.
std::uint32_t fnv1a(std::string_view s, std::uint32_t h = 2166136261u) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

template <typename T>
bool parse_uint(std::string_view s, T max, T& out) {
  // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit value below. Length is
  // counted before value, so a 1 padded with zeros to eleven digits is refused.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// Runs of spaces and tabs act as one separator. The tokens are views into `s`, so its storage must
// outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave `i` equal to `start`; without this test they would add an empty token.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
bool ice_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool ice_chars(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), ice_char);
}

// Up to 32 ice-chars. A "-" is taken as well: peers of this system announce their extra
// server-reflexive candidate with the foundation "extra-srflx-wg".
bool valid_foundation(std::string_view f) {
  return !f.empty() && f.size() <= 32 &&
         std::all_of(f.begin(), f.end(), [](unsigned char c) { return ice_char(c) || c == '-'; });
}

// RFC 8839 non-ws-string: visible ASCII or bytes above 0x7F; no NUL, CR, LF or other control.
bool non_ws_string(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c != 0x7F; });
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

tl::unexpected<CandidateError> fail(std::string detail) {
  return tl::unexpected(CandidateError{std::move(detail)});
}

}  // namespace

std::string_view to_string(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return "Host";
    case CandidateKind::ServerReflexive:
      return "ServerReflexive";
    case CandidateKind::PeerReflexive:
      return "PeerReflexive";
    case CandidateKind::Relayed:
      return "Relayed";
  }
  return "Host";
}

// These tokens are both the wire form and an input to compute_foundation, so changing one also
// changes the foundations of that kind.
std::string_view type_token(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::ServerReflexive:
      return "srflx";
    case CandidateKind::PeerReflexive:
      return "prflx";
    case CandidateKind::Relayed:
      return "relay";
  }
  return "host";
}

// Packs kind, local preference and component into 8, 16 and 8 bits. Host with preference 65535 and
// component 1 gives 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431. The component must be at least 1,
// since 0 would yield 256 and reach into the preference bits; values above 256 are clamped so the
// subtraction cannot wrap.
std::uint32_t candidate_priority(CandidateKind kind, std::uint16_t local_pref,
                                 std::uint16_t component) {
  return (std::uint32_t(type_preference(kind)) << 24) | (std::uint32_t(local_pref) << 8) |
         (256u - std::min<std::uint32_t>(component, 256u));
}

// Subtracting one hash byte gives IPv6 the range 0xFF00 to 0xFFFF and IPv4 0xFE00 to 0xFEFF, so
// IPv6 wins within a kind. Two addresses of one family can still tie.
std::uint16_t local_preference(const IpAddress& ip) {
  const std::string_view bytes(reinterpret_cast<const char*>(ip.data()), ip.size());
  const auto spread = static_cast<std::uint16_t>(fnv1a(bytes) & 0xFF);
  return static_cast<std::uint16_t>((ip.is_v6() ? 0xFFFF : 0xFEFF) - spread);
}

std::string compute_foundation(CandidateKind kind, const IpAddress& base,
                               std::string_view transport, const std::optional<IpAddress>& server) {
  std::uint32_t h = fnv1a(type_token(kind));
  h = fnv1a(std::string_view(reinterpret_cast<const char*>(base.data()), base.size()), h);
  h = fnv1a(transport, h);
  if (server) {
    // The family too, so that no IPv4 server hashes like an IPv6 one with the same bytes.
    h = fnv1a(server->is_v4() ? "4" : "6", h);
    h = fnv1a(std::string_view(reinterpret_cast<const char*>(server->data()), server->size()), h);
  }
  return std::to_string(h);
}

Candidate Candidate::host(const SocketAddress& address) {
  Candidate c;
  c.kind = CandidateKind::Host;
  c.address = address;
  c.base = address;
  c.priority = candidate_priority(c.kind, local_preference(address.ip));
  c.foundation = compute_foundation(c.kind, address.ip, c.transport);
  return c;
}

// Priority and foundation come from the base, not the mapped address, so a new mapping on the same
// base and server keeps both.
Candidate Candidate::server_reflexive(const SocketAddress& mapped, const SocketAddress& base,
                                      const std::optional<IpAddress>& server) {
  Candidate c;
  c.kind = CandidateKind::ServerReflexive;
  c.address = mapped;
  c.base = base;
  c.related = base;
  c.priority = candidate_priority(c.kind, local_preference(base.ip));
  c.foundation = compute_foundation(c.kind, base.ip, c.transport, server);
  return c;
}

// A relayed candidate is its own base, because its checks leave from the relayed address.
Candidate Candidate::relayed(const SocketAddress& relayed, const std::optional<IpAddress>& server) {
  Candidate c;
  c.kind = CandidateKind::Relayed;
  c.address = relayed;
  c.base = relayed;
  c.priority = candidate_priority(c.kind, local_preference(relayed.ip));
  c.foundation = compute_foundation(c.kind, relayed.ip, c.transport, server);
  return c;
}

tl::expected<Candidate, CandidateError> parse_candidate(std::string_view attribute) {
  if (attribute.size() > kMaxAttributeLength) return fail("candidate too long");
  constexpr std::string_view kPrefix = "candidate:";
  if (attribute.substr(0, kPrefix.size()) != kPrefix) return fail("missing candidate prefix");
  const auto t = split(attribute.substr(kPrefix.size()));
  // Indices 0 to 7 are read below without further bounds checks.
  if (t.size() < 8) return fail("too few fields");
  // Every field, known or not, so that nothing read here prints differently than it came.
  if (!std::all_of(t.begin(), t.end(), non_ws_string)) return fail("control character");
  Candidate c;
  if (!valid_foundation(t[0])) return fail("invalid foundation");
  c.foundation = std::string(t[0]);
  if (!parse_uint<std::uint16_t>(t[1], 256, c.component) || c.component == 0) {
    return fail("invalid component id");
  }
  c.transport = lower(t[2]);
  if (c.transport != "udp" && c.transport != "tcp") return fail("unsupported transport");
  if (!parse_uint<std::uint32_t>(t[3], UINT32_MAX, c.priority)) return fail("invalid priority");
  auto ip = IpAddress::parse(t[4]);
  // The echoed token is cut to 64 characters to keep the error short.
  if (!ip) return fail("invalid ip " + std::string(t[4].substr(0, 64)));
  c.address.ip = *ip;
  if (!parse_uint<std::uint16_t>(t[5], 65535, c.address.port)) return fail("invalid port");
  if (t[6] != "typ") return fail("missing typ");
  if (t[7] == "host")
    c.kind = CandidateKind::Host;
  else if (t[7] == "srflx")
    c.kind = CandidateKind::ServerReflexive;
  else if (t[7] == "prflx")
    c.kind = CandidateKind::PeerReflexive;
  else if (t[7] == "relay")
    c.kind = CandidateKind::Relayed;
  else
    return fail("unknown candidate type");
  // Guards the `t[i + 1]` read in the loop: eleven tokens leave three after the fixed eight, and
  // the last name would have no value.
  if ((t.size() - 8) % 2 != 0) return fail("extension without value");
  std::optional<IpAddress> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i < t.size(); i += 2) {
    const auto name = t[i];
    const auto value = t[i + 1];
    if (name == "raddr") {
      if (raddr) return fail("duplicate raddr");
      raddr = IpAddress::parse(value);
      if (!raddr) return fail("invalid raddr");
    } else if (name == "rport") {
      std::uint16_t p = 0;
      if (rport || !parse_uint<std::uint16_t>(value, 65535, p)) return fail("invalid rport");
      rport = p;
    } else if (name == "tcptype") {
      if (c.tcptype) return fail("duplicate tcptype");
      if (value == "active")
        c.tcptype = TcpType::Active;
      else if (value == "passive")
        c.tcptype = TcpType::Passive;
      else if (value == "so")
        c.tcptype = TcpType::So;
      else
        return fail("invalid tcptype");
    } else if (name == "ufrag") {
      if (c.ufrag) return fail("duplicate ufrag");
      if (!ice_chars(value, 256)) return fail("invalid ufrag");
      c.ufrag = std::string(value);
    }
    // Other extensions (generation, network-id, ...) carry nothing this agent uses.
  }
  // Either one alone is half an address, and the next line dereferences both.
  if (raddr.has_value() != rport.has_value()) return fail("raddr and rport must come together");
  if (raddr) c.related = SocketAddress{*raddr, *rport};
  // The text has no field for the base, so the candidate's own address stands in; raddr and rport
  // are kept in `related`.
  c.base = c.address;
  return c;
}

// Ignored extensions are not stored and the transport was lowercased, so a parsed candidate may
// print differently from its source text.
std::string print_candidate(const Candidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                    c.transport + " " + std::to_string(c.priority) + " " +
                    c.address.ip.to_string() + " " + std::to_string(c.address.port) + " typ " +
                    std::string(type_token(c.kind));
  if (c.related) {
    out += " raddr " + c.related->ip.to_string() + " rport " + std::to_string(c.related->port);
  }
  if (c.tcptype) {
    // Indexed by the enum's numeric value, so the order must match TcpType.
    static constexpr std::string_view kNames[] = {"active", "passive", "so"};
    out += " tcptype ";
    out += kNames[static_cast<int>(*c.tcptype)];
  }
  if (c.ufrag) out += " ufrag " + *c.ufrag;
  return out;
}

}  // namespace ice

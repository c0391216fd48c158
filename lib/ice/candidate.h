// ICE candidates (RFC 8445) and their SDP attribute form (RFC 8839, with the tcptype of
// RFC 6544 and a ufrag extension).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/stun/address.h"

namespace ice {

using stun::IpAddress;
using stun::SocketAddress;

enum class CandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
enum class TcpType : std::uint8_t { Active, Passive, So };

// "Host", "ServerReflexive", "PeerReflexive", "Relayed".
std::string_view to_string(CandidateKind kind);
// The SDP type token: "host", "srflx", "prflx", "relay".
std::string_view type_token(CandidateKind kind);

// A refused candidate. The text never holds a secret; it may name the offending address.
struct CandidateError {
  std::string detail;
  std::string text() const { return "bad candidate: " + detail; }
};

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  // Lower case transport token; this agent checks "udp" candidates only.
  std::string transport = "udp";
  std::uint32_t priority = 0;
  SocketAddress address;
  CandidateKind kind = CandidateKind::Host;
  std::optional<SocketAddress> related;
  std::optional<TcpType> tcptype;
  std::optional<std::string> ufrag;
  // Where checks of a local candidate leave from: the address itself for host and relayed
  // candidates, the local socket for reflexive ones. Not part of the text form.
  SocketAddress base;

  // `server`: the STUN or TURN server the candidate was learnt from; it takes part in the
  // foundation (RFC 8445 5.1.1.3), so candidates from different servers are checked apart.
  static Candidate host(const SocketAddress& address);
  static Candidate server_reflexive(const SocketAddress& mapped, const SocketAddress& base,
                                    const std::optional<IpAddress>& server = std::nullopt);
  static Candidate relayed(const SocketAddress& relayed,
                           const std::optional<IpAddress>& server = std::nullopt);
  bool is_udp() const { return transport == "udp"; }

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// RFC 8445 section 5.1.2.1: (2^24)*type preference + (2^8)*local preference + 256 - component.
std::uint32_t candidate_priority(CandidateKind kind, std::uint16_t local_preference,
                                 std::uint16_t component = 1);
// Local preference that ranks IPv6 above IPv4 and keeps distinct addresses apart.
std::uint16_t local_preference(const IpAddress& ip);
// Same kind, base address, transport and STUN or TURN server address give the same foundation.
std::string compute_foundation(CandidateKind kind, const IpAddress& base,
                               std::string_view transport,
                               const std::optional<IpAddress>& server = std::nullopt);

// Parses "candidate:..." (the attribute value with its name, without "a="). Fields hold no
// control characters; the foundation and a ufrag are ice-chars, so a parsed candidate prints
// back to text that parses to the same candidate.
tl::expected<Candidate, CandidateError> parse_candidate(std::string_view attribute);
// Prints "candidate:<foundation> <component> <transport> <priority> <address> <port> typ
// <type>[ raddr <ip> rport <port>][ tcptype <type>][ ufrag <ufrag>]".
std::string print_candidate(const Candidate& candidate);

}  // namespace ice

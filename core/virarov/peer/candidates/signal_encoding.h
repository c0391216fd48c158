// The text forms in which peers exchange ICE candidates and credentials over the rendezvous
// channel: a candidate attribute without its "a=" and "candidate:" prefixes, and "ufrag:pwd".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/virarov/peer/candidates/signal_encoding_error.h"
#include "lib/ice/agent.h"
#include "lib/ice/candidate.h"

namespace orvane::virarov::peer::tunnel {

using IceCandidate = ::ice::Candidate;
using IceCredentials = ::ice::Credentials;
using SocketAddress = ::stun::SocketAddress;

struct RelatedAddr {
  enum class Kind { Addr, Host, NoRelated, Malformed };
  Kind kind;
  std::optional<SocketAddress> addr;  // present for Addr only

  friend bool operator==(const RelatedAddr&, const RelatedAddr&) = default;
};

std::string strip_candidate_prefix(std::string_view text);
std::string encode_peer_candidate(const IceCandidate& candidate);
tl::expected<IceCandidate, SignalEncodingError> decode_peer_candidate(std::string_view text);
RelatedAddr candidate_related_addr(const IceCandidate& candidate);
RelatedAddr parse_peer_related_addr(std::string_view text);

tl::expected<IceCandidate, SignalEncodingError> host_candidate(const SocketAddress& address);
// `server`, the STUN server that reported `mapped`, takes part in the candidate's foundation.
tl::expected<IceCandidate, SignalEncodingError> server_reflexive_candidate(
    const SocketAddress& mapped, const SocketAddress& base,
    const std::optional<SocketAddress>& server = std::nullopt);

std::string encode_credential(const IceCredentials& credentials);
tl::expected<IceCredentials, SignalEncodingError> decode_credential(std::string_view text);
tl::expected<void, SignalEncodingError> validate_credential_field(std::string_view field);

}  // namespace orvane::virarov::peer::tunnel

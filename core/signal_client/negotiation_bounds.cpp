/*
 * Compares the field sizes of a decoded negotiation with the limits in the header and reports the
 * first one exceeded, in a fixed order. It copies and changes nothing.
 */
#include "core/signal_client/negotiation_bounds.h"

namespace orvane::signal_client::bounds {

namespace {

// Kind has a fixed underlying type, so casting an unknown number is well defined and lands in the
// default case.
std::optional<std::size_t> content_bound(std::int32_t kind) {
  switch (static_cast<proto::negotiation::Kind>(kind)) {
    case proto::negotiation::Kind::Offer:
    case proto::negotiation::Kind::Answer:
      return kMaxCredentialBytes;
    case proto::negotiation::Kind::Candidate:
      return kMaxCandidateBytes;
    default:
      // Read by no one: the message's own cap is enough.
      return std::nullopt;
  }
}

}  // namespace

std::optional<PastBound> field_past_bound(const proto::Negotiation& n) {
  // An offer's content may have 256 + 1 + 256 = 513 bytes; with 514 it is reported.
  if (const auto bound = content_bound(n.kind); bound && n.content.size() > *bound)
    return PastBound{"content", *bound};
  if (n.agent_release.size() > kMaxReleaseBytes)
    return PastBound{"agent_release", kMaxReleaseBytes};
  if (n.relay_url.size() > kMaxRelayUrlBytes) return PastBound{"relay_url", kMaxRelayUrlBytes};
  // The decoder stops storing at 65 entries, so a list sent with 1000 arrives as 65 and still
  // exceeds 64.
  if (n.supported_features.size() > kMaxSupportedFeatures)
    return PastBound{"supported_features", kMaxSupportedFeatures};
  if (n.post_quantum) {
    // Unlike the other limits this is an exact size, so a key that is too short is reported as
    // well.
    const auto& key = n.post_quantum->handshake_key;
    // Empty means none; any other size is not a key.
    if (!key.empty() && key.size() != kPostQuantumKeyBytes)
      return PastBound{"post_quantum.handshake_key", kPostQuantumKeyBytes};
    if (n.post_quantum->server_address.size() > kMaxAddressBytes)
      return PastBound{"post_quantum.server_address", kMaxAddressBytes};
  }
  return std::nullopt;
}

}  // namespace orvane::signal_client::bounds

// What a received negotiation may carry, field by field, and the largest message the rendezvous
// stream takes. A peer chooses every byte of its negotiations, and an offer's fields are copied
// through the engine, the peer's driver and the pump: each is bounded to what it can hold when
// sent by a sound peer, so that nothing larger is copied anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/signal_client/proto.h"

namespace orvane::signal_client::bounds {

// A post-quantum handshake key is a Classic McEliece-460896 public key, of exactly this size.
inline constexpr std::size_t kPostQuantumKeyBytes = 524'160;
// The post-quantum server's address and the relay URL: a host name and port, or a URL.
inline constexpr std::size_t kMaxAddressBytes = 512;
inline constexpr std::size_t kMaxRelayUrlBytes = 512;
// The sender's release text ("0.41.2", a build's tag).
inline constexpr std::size_t kMaxReleaseBytes = 64;
// An offer's or answer's "ufrag:pwd", each side at most 256 ICE characters.
inline constexpr std::size_t kMaxCredentialBytes = 256 + 1 + 256;
// One candidate line, with a host name for its address and its related address.
inline constexpr std::size_t kMaxCandidateBytes = 1024;
inline constexpr std::size_t kMaxSupportedFeatures = 64;
static_assert(proto::kMaxDecodedFeatures > kMaxSupportedFeatures,
              "a decoded list past the bound must still show as past it");

// The largest message the rendezvous stream reads: an offer with every field at its bound, sealed
// and wrapped with both key texts, with room to spare. Anything larger is skipped at the
// transport by its length prefix, never held whole, and the stream goes on.
inline constexpr std::size_t kMaxIncomingMessageBytes = 640 * 1024;

struct PastBound {
  std::string_view field;  // "post_quantum.handshake_key", "relay_url", ...
  std::size_t bound;       // bytes, or entries for "supported_features"
};

// The first field of a received negotiation past its bound, or none. Reads sizes only.
std::optional<PastBound> field_past_bound(const proto::Negotiation& negotiation);

}  // namespace orvane::signal_client::bounds

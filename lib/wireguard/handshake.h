// The Noise_IKpsk2 handshake between this device's static key and one peer's static key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "lib/async/clock.h"
#include "lib/wireguard/aead.h"
#include "lib/wireguard/blake2s.h"
#include "lib/wireguard/error.h"
#include "lib/wireguard/keys.h"

namespace wg {

// Transport keys of a completed handshake.
struct SessionKeys {
  Key send;
  Key receive;
  std::uint32_t local_index = 0;
  std::uint32_t peer_index = 0;
  bool initiator = false;
};

using Tai64n = std::array<std::uint8_t, 12>;
Tai64n tai64n(async::WallTime now);

class Handshake {
 public:
  Handshake(const PrivateKey& own_private, const PublicKey& peer_public,
            const std::optional<Key>& preshared);

  // Writes an initiation up to (not including) its MAC fields and remembers its state.
  void create_initiation(std::uint32_t local_index, async::WallTime now,
                         std::span<std::uint8_t> out);
  // Completes our pending initiation with the peer's response; nothing changes on failure.
  tl::expected<SessionKeys, Error> consume_response(std::span<const std::uint8_t> message);

  // Checks an initiation from the peer; on success it is held for `create_response`.
  tl::expected<void, Error> consume_initiation(std::span<const std::uint8_t> message);
  // Answers the held initiation (MAC fields left to the caller).
  SessionKeys create_response(std::uint32_t local_index, std::span<std::uint8_t> out);

  bool initiation_pending() const { return initiator_.has_value(); }
  std::optional<std::uint32_t> pending_index() const;
  void clear();

  // The peer's static key as carried by an initiation addressed to `own_private`.
  static std::optional<PublicKey> initiator_static(const PrivateKey& own_private,
                                                   std::span<const std::uint8_t> message);

 private:
  struct State {
    Key chaining;
    Key hash;
    PrivateKey ephemeral;           // ours (initiator)
    PublicKey peer_ephemeral{};     // theirs (responder side)
    std::uint32_t local_index = 0;  // initiator side
    std::uint32_t peer_index = 0;   // responder side
  };

  PrivateKey own_private_;
  PublicKey own_public_{};
  PublicKey peer_public_{};
  Key preshared_;
  Key static_static_;
  bool static_static_valid_ = false;
  Key initial_hash_;  // HASH(HASH(HASH(construction) || identifier) || responder static)
  Key peer_initial_hash_;
  Tai64n last_timestamp_{};
  std::optional<State> initiator_;
  std::optional<State> responder_;
};

}  // namespace wg

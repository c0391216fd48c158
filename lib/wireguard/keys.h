// X25519 static and ephemeral keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lib/secret/secret.h"

namespace wg {

using PublicKey = std::array<std::uint8_t, 32>;
using PrivateKey = secret::Array<32>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key{};
};

// A clamped private key from the system's secure random source, and its public key.
KeyPair generate_keypair();
PublicKey public_key_of(const PrivateKey& private_key);
// X25519(private, public) into out; false when the result is all zero (a low-order point),
// which the handshake must refuse.
[[nodiscard]] bool dh(const PrivateKey& private_key, std::span<const std::uint8_t, 32> public_key,
                      std::span<std::uint8_t, 32> out);

}  // namespace wg

// The authenticated NaCl box (X25519, XSalsa20, Poly1305) between the device's private key and
// the other party's public key, framed as nonce (24) || tag (16) || ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "lib/secret/secret.h"

namespace orvane::encryption {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

struct EnvelopeError {
  enum class Kind { Encrypt = 0, InvalidLength = 1, Decrypt = 2 };
  Kind kind = Kind::Decrypt;
  // For InvalidLength: always 40, and the received length.
  std::size_t expected = 0;
  std::size_t actual = 0;

  static EnvelopeError encrypt() { return {Kind::Encrypt, 0, 0}; }
  static EnvelopeError invalid_length(std::size_t actual) {
    return {Kind::InvalidLength, kSealOverhead, actual};
  }
  static EnvelopeError decrypt() { return {Kind::Decrypt, 0, 0}; }

  std::string message() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Seals `plaintext` for `receiver`. Fails with Encrypt when the shared secret is all zeros (a
// low-order receiver key): such a box could be forged by anyone.
tl::expected<std::vector<std::uint8_t>, EnvelopeError> encrypt(
    std::span<const std::uint8_t> plaintext, const PublicKey& receiver, const PrivateKey& own);

// Opens a message sealed by `sender` for the holder of `own`. A wrong key, a wrong sender and a
// damaged message all give the same Decrypt.
tl::expected<secret::Bytes, EnvelopeError> decrypt(std::span<const std::uint8_t> sealed,
                                                   const PublicKey& sender, const PrivateKey& own);

}  // namespace orvane::encryption

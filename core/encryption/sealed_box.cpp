#include "core/encryption/sealed_box.h"

#include <sodium.h>

#include <stdexcept>

namespace orvane::encryption {
namespace {

// The precomputed key of NaCl's box: HSalsa20 of the X25519 shared secret. Both intermediate
// values live in wiping storage so every path out of seal and open zeroes them.
bool derive_box_key(const PublicKey& other, const PrivateKey& own,
                    secret::Array<crypto_box_BEFORENMBYTES>& key) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
  secret::Array<crypto_scalarmult_BYTES> shared;
  // Fails for an all-zero result, i.e. a low-order public key.
  if (crypto_scalarmult(shared.data(), own.scalar().data(), other.bytes().data()) != 0)
    return false;
  static const unsigned char kZero[16] = {};
  return crypto_core_hsalsa20(key.data(), kZero, shared.data(), nullptr) == 0;
}

}  // namespace

std::string EnvelopeError::message() const {
  switch (kind) {
    case Kind::Encrypt:
      return "failed to encrypt NaCl box envelope";
    case Kind::InvalidLength:
      return "invalid encrypted message length: expected at least " + std::to_string(expected) +
             ", got " + std::to_string(actual);
    case Kind::Decrypt:
      break;
  }
  return "failed to decrypt NaCl box envelope";
}

tl::expected<std::vector<std::uint8_t>, EnvelopeError> encrypt(
    std::span<const std::uint8_t> plaintext, const PublicKey& receiver, const PrivateKey& own) {
  secret::Array<crypto_box_BEFORENMBYTES> key;
  if (!derive_box_key(receiver, own, key)) return tl::unexpected(EnvelopeError::encrypt());
  std::vector<std::uint8_t> out(plaintext.size() + kSealOverhead);
  randombytes_buf(out.data(), kNonceSize);
  if (crypto_box_easy_afternm(out.data() + kNonceSize, plaintext.data(), plaintext.size(),
                              out.data(), key.data()) != 0) {
    return tl::unexpected(EnvelopeError::encrypt());
  }
  return out;
}

tl::expected<secret::Bytes, EnvelopeError> decrypt(std::span<const std::uint8_t> sealed,
                                                   const PublicKey& sender, const PrivateKey& own) {
  if (sealed.size() < kSealOverhead)
    return tl::unexpected(EnvelopeError::invalid_length(sealed.size()));
  secret::Array<crypto_box_BEFORENMBYTES> key;
  if (!derive_box_key(sender, own, key)) return tl::unexpected(EnvelopeError::decrypt());
  secret::Bytes plain(sealed.size() - kSealOverhead);
  // Verifies the tag in constant time before anything is decrypted.
  if (crypto_box_open_easy_afternm(plain.data(), sealed.data() + kNonceSize,
                                   sealed.size() - kNonceSize, sealed.data(), key.data()) != 0) {
    return tl::unexpected(EnvelopeError::decrypt());
  }
  return plain;
}

}  // namespace orvane::encryption

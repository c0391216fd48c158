/*
 * Wraps libsodium's X25519 for key generation, public key derivation and key agreement, each entry
 * point making sure the library is initialised first.
 */
#include "lib/wireguard/keys.h"

#include <sodium.h>

#include <stdexcept>

namespace wg {
namespace {

void init_sodium() {
  // The static makes the call happen once, even with several threads; a failure is remembered and
  // throws on each use.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium initialisation failed");
}

}  // namespace

KeyPair generate_keypair() {
  init_sodium();
  KeyPair pair;
  randombytes_buf(pair.private_key.data(), 32);
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and bit 254 is set.
  pair.private_key.data()[0] &= 248;
  pair.private_key.data()[31] = (pair.private_key.data()[31] & 127) | 64;
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

PublicKey public_key_of(const PrivateKey& private_key) {
  init_sodium();
  PublicKey pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

bool dh(const PrivateKey& private_key, std::span<const std::uint8_t, 32> public_key,
        std::span<std::uint8_t, 32> out) {
  init_sodium();
  return crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) == 0;
}

}  // namespace wg

// ChaCha20-Poly1305 (IETF) with the 96-bit nonce of four zero bytes and a 64-bit little-endian
// counter, and XChaCha20-Poly1305 for cookies. Two backends for the transport cipher exist so
// that the benchmark can compare them on the same buffers; `TransportAead` is the faster one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/secret/secret.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wg {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;

using Key = secret::Array<kKeyLen>;

// libsodium's crypto_aead_chacha20poly1305_ietf.
class SodiumAead {
 public:
  explicit SodiumAead(std::span<const std::uint8_t, kKeyLen> key) : key_(key) {}
  // out holds plain.size() + kTagLen bytes; out may equal plain.data().
  void seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> ad, std::uint8_t* out);
  // sealed = ciphertext || tag; out holds sealed.size() - kTagLen bytes; false on a bad tag.
  [[nodiscard]] bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> ad, std::uint8_t* out);

 private:
  Key key_;
};

// OpenSSL's EVP ChaCha20-Poly1305, with one keyed context per direction made once.
class OpensslAead {
 public:
  explicit OpensslAead(std::span<const std::uint8_t, kKeyLen> key);
  ~OpensslAead();
  OpensslAead(const OpensslAead&) = delete;
  OpensslAead& operator=(const OpensslAead&) = delete;
  void seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> ad, std::uint8_t* out);
  [[nodiscard]] bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> ad, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Measured on the same buffers (bench/wireguard): OpenSSL's wide assembly is about twice as
// fast on full-size packets, but its EVP layer costs about 0.4 us per call, so libsodium is
// slightly faster on the smallest messages (keepalives, bare TCP ACKs). Both give identical
// bytes.
class HybridAead {
 public:
  static constexpr std::size_t kOpensslFrom = 96;

  explicit HybridAead(std::span<const std::uint8_t, kKeyLen> key) : small_(key), large_(key) {}
  void seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> ad, std::uint8_t* out) {
    if (plain.size() < kOpensslFrom) {
      small_.seal(counter, plain, ad, out);
    } else {
      large_.seal(counter, plain, ad, out);
    }
  }
  [[nodiscard]] bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> ad, std::uint8_t* out) {
    return sealed.size() < kOpensslFrom + kTagLen ? small_.open(counter, sealed, ad, out)
                                                  : large_.open(counter, sealed, ad, out);
  }

 private:
  SodiumAead small_;
  OpensslAead large_;
};

using TransportAead = HybridAead;

// One-shot forms for the handshake.
void aead_seal(std::span<const std::uint8_t, kKeyLen> key, std::uint64_t counter,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
               std::uint8_t* out);
[[nodiscard]] bool aead_open(std::span<const std::uint8_t, kKeyLen> key, std::uint64_t counter,
                             std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                             std::uint8_t* out);

inline constexpr std::size_t kXNonceLen = 24;
void xaead_seal(std::span<const std::uint8_t, kKeyLen> key,
                std::span<const std::uint8_t, kXNonceLen> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
                std::uint8_t* out);
[[nodiscard]] bool xaead_open(std::span<const std::uint8_t, kKeyLen> key,
                              std::span<const std::uint8_t, kXNonceLen> nonce,
                              std::span<const std::uint8_t> sealed,
                              std::span<const std::uint8_t> ad, std::uint8_t* out);

}  // namespace wg

/*
 * Encrypts and authenticates messages with ChaCha20-Poly1305, writing the ciphertext followed by
 * its 16-byte tag. Both transport backends turn the counter into the same nonce, so what one seals
 * the other can open. A counter must not repeat under one key for different messages, since that
 * would reuse the keystream. Opening checks that a tag is present, then splits it off the end.
 */
#include "lib/wireguard/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <new>

namespace wg {
namespace {

// Puts the counter's lowest byte first, whatever the host's byte order: counter 0x0102 gives
// nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere.
void make_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
}

// Sets cipher, key and direction but no nonce, which seal and open supply for each message. The
// caller owns the returned context; a failed setup frees it before throwing.
EVP_CIPHER_CTX* keyed_ctx(std::span<const std::uint8_t, kKeyLen> key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

}  // namespace

void SodiumAead::seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
                      std::span<const std::uint8_t> ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr,
                                                     nonce, key_.data());
}

bool SodiumAead::open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                      std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  // The check above keeps this subtraction from wrapping. A 16-byte input gives n = 0: an empty
  // message whose tag is still verified.
  const std::size_t n = sealed.size() - kTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n,
                                                            sealed.data() + n, ad.data(), ad.size(),
                                                            nonce, key_.data()) == 0;
}

OpensslAead::OpensslAead(std::span<const std::uint8_t, kKeyLen> key)
    : enc_(keyed_ctx(key, 1)), dec_(nullptr) {
  // A constructor that throws does not get its destructor run, so enc_ has to be freed here.
  try {
    dec_ = keyed_ctx(key, 0);
  } catch (...) {
    EVP_CIPHER_CTX_free(enc_);
    throw;
  }
}

OpensslAead::~OpensslAead() {
  // EVP_CIPHER_CTX_free clears the key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void OpensslAead::seal(std::uint64_t counter, std::span<const std::uint8_t> plain,
                       std::span<const std::uint8_t> ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  int len = 0;
  // Null cipher and key keep those set by the constructor; the new nonce starts a new message.
  EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, nonce, 1);
  // A null output pointer marks the bytes as associated data: authenticated, not encrypted. They
  // must go in before the payload.
  if (!ad.empty()) EVP_CipherUpdate(enc_, nullptr, &len, ad.data(), int(ad.size()));
  if (!plain.empty()) EVP_CipherUpdate(enc_, out, &len, plain.data(), int(plain.size()));
  // A stream cipher has no bytes left to write here, but this call completes the tag that the next
  // line reads.
  EVP_CipherFinal_ex(enc_, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), out + plain.size());
}

bool OpensslAead::open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  const std::size_t n = sealed.size() - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + n, kTagLen);
  int len = 0;
  EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, nonce, 0);
  if (!ad.empty()) EVP_CipherUpdate(dec_, nullptr, &len, ad.data(), int(ad.size()));
  if (n > 0) EVP_CipherUpdate(dec_, out, &len, sealed.data(), int(n));
  // The expected tag has to be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), tag);
  std::uint8_t scratch[16];
  const bool ok = EVP_CipherFinal_ex(dec_, scratch, &len) == 1;
  // The plaintext was written to out before the tag was checked, so it is erased when the message
  // is rejected.
  if (!ok && n > 0) sodium_memzero(out, n);
  return ok;
}

void aead_seal(std::span<const std::uint8_t, kKeyLen> key, std::uint64_t counter,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
               std::uint8_t* out) {
  SodiumAead(key).seal(counter, plain, ad, out);
}

bool aead_open(std::span<const std::uint8_t, kKeyLen> key, std::uint64_t counter,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
               std::uint8_t* out) {
  return SodiumAead(key).open(counter, sealed, ad, out);
}

void xaead_seal(std::span<const std::uint8_t, kKeyLen> key,
                std::span<const std::uint8_t, kXNonceLen> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
                std::uint8_t* out) {
  // The 24-byte nonce comes whole from the caller, with no counter involved.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr,
                                                      plain.data(), plain.size(), ad.data(),
                                                      ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(std::span<const std::uint8_t, kKeyLen> key,
                std::span<const std::uint8_t, kXNonceLen> nonce,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  const std::size_t n = sealed.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             out, nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(), nonce.data(),
             key.data()) == 0;
}

}  // namespace wg

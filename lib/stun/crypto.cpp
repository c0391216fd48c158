/*
 * Wraps OpenSSL for the keyed hashes, key derivation and random bytes STUN needs, and computes
 * CRC-32 itself from lookup tables. An HMAC call duplicates a per-digest template context, keys
 * the copy, feeds it one or two spans and frees it. The templates and the CRC table are
 * function-local statics, built on first use and then shared. Failures in OpenSSL surface as
 * std::runtime_error.
 */
#include "lib/stun/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace stun {
namespace {

// A keyless HMAC context per digest, made once: duplicating it spares the provider look-ups
// that dominate the cost of one short HMAC.
EVP_MAC_CTX* make_template(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The context holds its own reference to the algorithm, so this one can be dropped now.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Hashes a followed by b as if they were one buffer, so Message::verify_hmac() can pass a patched
// header and the untouched body without joining them. N must equal the digest's output size or the
// call throws. The key goes only into the duplicate, never into the shared template.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MAC_CTX* tmpl, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, N> out{};
  EVP_MAC_CTX* ctx = tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr;
  if (ctx == nullptr) throw std::runtime_error("HMAC unavailable");
  std::size_t len = 0;
  // An empty key is legal for HMAC but OpenSSL wants a non-null pointer.
  static const std::uint8_t kNoKey = 0;
  const bool ok = EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1 &&
                  EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
                  (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  // Freed before the check so that a throw does not leak it.
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != N) throw std::runtime_error("HMAC failed");
  return out;
}

// t[0] is the bytewise table for the reflected polynomial: entry 128 shifts down to 1 in seven
// steps and the eighth yields 0xEDB88320. t[s][i] carries byte i past s further zero bytes, which
// lets crc32() combine eight bytes at once.
struct CrcTable {
  std::uint32_t t[8][256];
  CrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const CrcTable& crc_table() {
  static const CrcTable table;
  return table;
}

}  // namespace

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
  static const EVP_MAC_CTX* const tmpl = make_template("SHA1");
  return hmac<20>(tmpl, key, a, b);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) {
  static const EVP_MAC_CTX* const tmpl = make_template("SHA256");
  return hmac<32>(tmpl, key, a, b);
}

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // Slicing by eight: FINGERPRINT is checked on every datagram.
  const auto& t = crc_table().t;
  // Inverting on entry and exit lets a CRC be continued: passing one piece's result as crc for the
  // next gives the CRC of both joined. Empty data returns crc unchanged.
  std::uint32_t c = ~crc;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    // Assembled byte by byte, so host byte order and alignment do not matter. p[0] has seven bytes
    // after it and so uses t[7], while p[7] uses t[0].
    const std::uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

secret::Array<16> long_term_key(std::string_view username, std::string_view realm,
                                const secret::String& password) {
  secret::Array<16> key;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  // The parts are fed one by one, so no joined string holding the password is built here.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, username.data(), username.size()) == 1 &&
                  EVP_DigestUpdate(ctx, ":", 1) == 1 &&
                  EVP_DigestUpdate(ctx, realm.data(), realm.size()) == 1 &&
                  EVP_DigestUpdate(ctx, ":", 1) == 1 &&
                  EVP_DigestUpdate(ctx, password.reveal().data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, key.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("MD5 unavailable");
  return key;
}

secret::Bytes short_term_key(const secret::String& password) {
  auto v = password.reveal();
  return secret::Bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

void random_bytes(std::span<std::uint8_t> out) {
  // Throwing keeps a caller from going on with an unfilled buffer, such as a predictable
  // transaction id.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
}

TransactionId random_transaction_id() {
  TransactionId id;
  random_bytes(id);
  return id;
}

}  // namespace stun

// The primitives against independent implementations: OpenSSL's BLAKE2s, keyed BLAKE2s and
// HMAC, and libsodium's AEAD for the OpenSSL backend.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <vector>

#include "lib/secret/encoding.h"
#include "lib/wireguard/aead.h"
#include "lib/wireguard/blake2s.h"
#include "lib/wireguard/keys.h"

namespace wg {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (n > 0) randombytes_buf(v.data(), n);
  return v;
}

std::vector<std::uint8_t> openssl_blake2s(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr), 1);
  return out;
}

std::vector<std::uint8_t> openssl_keyed(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> data, std::size_t outlen) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outlen),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, data.data(), data.size());
  std::vector<std::uint8_t> out(outlen);
  std::size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(m);
  return out;
}

TEST(Blake2s, KnownAnswerAndAgreesWithOpenssl) {
  const std::string abc = "abc";
  const Hash h = hash({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(secret::hex_encode(h),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Block boundaries are where a streaming hash goes wrong.
  for (std::size_t n : {0, 1, 63, 64, 65, 127, 128, 129, 1000}) {
    const auto data = random_bytes(n);
    const Hash mine = hash(std::span(data).first(n / 2), std::span(data).subspan(n / 2));
    EXPECT_EQ(std::vector<std::uint8_t>(mine.begin(), mine.end()), openssl_blake2s(data)) << n;
  }
}

TEST(Blake2s, KeyedMacAndHmacAgreeWithOpenssl) {
  for (std::size_t n : {0, 16, 64, 116, 132, 200}) {
    const auto key = random_bytes(32);
    const auto data = random_bytes(n);
    const auto m = mac(key, data);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()), openssl_keyed(key, data, 16)) << n;

    std::vector<std::uint8_t> expected(32);
    unsigned len = 0;
    HMAC(EVP_blake2s256(), key.data(), int(key.size()), data.data(), data.size(), expected.data(),
         &len);
    const Hash mine = hmac(key, data);
    EXPECT_EQ(std::vector<std::uint8_t>(mine.begin(), mine.end()), expected) << n;
  }
}

TEST(Blake2s, KdfChainsHmac) {
  const auto ck = random_bytes(32);
  const auto input = random_bytes(32);
  Hash a, b, c;
  Hash* outs[] = {&a, &b, &c};
  kdf(ck, input, outs);
  const Hash prk = hmac(ck, input);
  std::uint8_t one = 1;
  EXPECT_EQ(a, hmac(prk, {&one, 1}));
  std::vector<std::uint8_t> second(a.begin(), a.end());
  second.push_back(2);
  EXPECT_EQ(b, hmac(prk, second));
  std::vector<std::uint8_t> third(b.begin(), b.end());
  third.push_back(3);
  EXPECT_EQ(c, hmac(prk, third));
}

TEST(Aead, BackendsAgreeAndRefuseTampering) {
  const auto key = random_bytes(32);
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  SodiumAead sodium(k);
  OpensslAead openssl(k);
  HybridAead hybrid(k);
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, HybridAead::kOpensslFrom - 1,
        HybridAead::kOpensslFrom, std::size_t{1420}, std::size_t{1500}}) {
    const auto plain = random_bytes(n);
    const auto ad = random_bytes(n % 7);
    const std::uint64_t counter = 0x0102030405060708ull + n;
    std::vector<std::uint8_t> a(n + 16), b(n + 16), back(n);
    sodium.seal(counter, plain, ad, a.data());
    openssl.seal(counter, plain, ad, b.data());
    EXPECT_EQ(a, b) << n;
    std::vector<std::uint8_t> h(n + 16);
    hybrid.seal(counter, plain, ad, h.data());
    EXPECT_EQ(a, h) << n;
    ASSERT_TRUE(hybrid.open(counter, a, ad, back.data()));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE(openssl.open(counter, a, ad, back.data()));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE(sodium.open(counter, b, ad, back.data()));
    b[n / 2] ^= 0x01;
    EXPECT_FALSE(openssl.open(counter, b, ad, back.data()));
    EXPECT_FALSE(sodium.open(counter, b, ad, back.data()));
    EXPECT_FALSE(hybrid.open(counter, b, ad, back.data()));
    EXPECT_FALSE(openssl.open(counter + 1, a, ad, back.data()));
  }
}

TEST(Keys, DhAgreesAndRefusesLowOrderPoints) {
  const KeyPair a = generate_keypair();
  const KeyPair b = generate_keypair();
  std::array<std::uint8_t, 32> ab{}, ba{};
  ASSERT_TRUE(dh(a.private_key, b.public_key, ab));
  ASSERT_TRUE(dh(b.private_key, a.public_key, ba));
  EXPECT_EQ(ab, ba);
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(dh(a.private_key, zero, ab));
  EXPECT_EQ(a.private_key.data()[0] & 7, 0);
  EXPECT_EQ(a.private_key.data()[31] & 0xC0, 0x40);
}

}  // namespace
}  // namespace wg

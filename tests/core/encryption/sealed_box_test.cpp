/*
 * Checks authenticated public-key encryption in the NaCl box format, where a message is a 24-byte
 * nonce, a 16-byte tag and the ciphertext. encrypt takes the recipient's public key and the
 * sender's private key; decrypt takes the sender's public key and the recipient's private key. The
 * first tests use the two functions against each other, and the later ones compare them with
 * libsodium and a published vector. Failures must come back as fixed errors, whichever key or byte
 * was wrong.
 */
#include "core/encryption/sealed_box.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "lib/secret/encoding.h"

namespace orvane::encryption {
namespace {

// Meant for the 64-digit key literals below; the copy relies on the text decoding to no more than
// 32 bytes.
std::array<std::uint8_t, 32> key_from_hex(std::string_view hex) {
  auto bytes = secret::hex_decode(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->span().begin(), bytes->span().end(), out.begin());
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// priv must stay declared before pub, because pub is computed from it during initialisation.
struct Pair {
  PrivateKey priv = PrivateKey::generate();
  PublicKey pub = priv.public_key();
};

TEST(SealedBoxTest, OpensOnlyForTheRightPairAndIntactMessage) {
  Pair a, b, eve;
  const auto plain = bytes_of("hello, management");
  auto sealed = encrypt(plain, b.pub, a.priv);
  ASSERT_TRUE(sealed);
  // 17 bytes of text become 57: 24 for the nonce and 16 for the tag come on top.
  ASSERT_EQ(sealed->size(), plain.size() + 40);

  auto opened = decrypt(*sealed, a.pub, b.priv);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->span().begin(), opened->span().end()));

  const auto decrypt_error = EnvelopeError::decrypt();
  // A wrong sender and a wrong recipient give the same error, so the caller cannot tell which key
  // failed to match.
  EXPECT_EQ(decrypt(*sealed, eve.pub, b.priv).error(), decrypt_error);
  EXPECT_EQ(decrypt(*sealed, a.pub, eve.priv).error(), decrypt_error);
  EXPECT_EQ(decrypt_error.message(), "failed to decrypt NaCl box envelope");
  // Flips each of the 57 * 8 = 456 bits in turn, which covers the nonce and the tag as well as the
  // ciphertext.
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    auto damaged = *sealed;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(decrypt(damaged, a.pub, b.priv)) << "bit " << bit;
  }
}

TEST(SealedBoxTest, FreshNonceEveryTimeAndEmptyPlaintext) {
  Pair a, b;
  const auto plain = bytes_of("same");
  auto first = encrypt(plain, b.pub, a.priv);
  auto second = encrypt(plain, b.pub, a.priv);
  ASSERT_TRUE(first && second);
  // Same text and same keys, so only a new nonce can make the two results differ.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(decrypt(*first, a.pub, b.priv));
  EXPECT_TRUE(decrypt(*second, a.pub, b.priv));

  auto empty = encrypt({}, b.pub, a.priv);
  ASSERT_TRUE(empty);
  // Nothing but nonce and tag, which makes 40 the shortest message that can open.
  EXPECT_EQ(empty->size(), 40u);
  auto opened = decrypt(*empty, a.pub, b.priv);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SealedBoxTest, ShortMessagesReportTheirLength) {
  Pair a, b;
  // 39 is the longest length that must be refused before any decryption is tried.
  for (std::size_t len : {0u, 1u, 39u}) {
    std::vector<std::uint8_t> msg(len);
    auto r = decrypt(msg, a.pub, b.priv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EnvelopeError::invalid_length(len));
    EXPECT_EQ(r.error().message(),
              "invalid encrypted message length: expected at least 40, got " + std::to_string(len));
  }
}

TEST(SealedBoxTest, InteroperatesWithNaClBox) {
  // The box key of the RFC 7748 pair is NaCl's published "firstkey".
  const auto alice = PrivateKey::from_bytes(
      key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = PrivateKey::from_bytes(
      key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  std::array<std::uint8_t, 32> k{};
  // Compares the shared key first, so a mismatch in the key pair is told apart from one in the
  // message layout.
  ASSERT_EQ(crypto_box_beforenm(k.data(), bob.public_key().bytes().data(), alice.bytes().data()),
            0);
  EXPECT_EQ(k, key_from_hex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389"));

  // NaCl's published box vector (nonce, 131-byte message, ciphertext) opens here.
  auto published = secret::hex_decode(
      "69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37"
      "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce48332ea7164d96a4476fb8c5"
      "31a1186ac0dfc17c98dce87b4da7f011ec48c97271d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8a"
      "b932164548e526ae90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b37973f622"
      "a43d14a6599b1f654cb45a74e355a5");
  ASSERT_TRUE(published);
  // The vector was sealed by alice for bob, hence her public key and his private key. Its 171
  // bytes are 24 + 16 + 131.
  auto vector_plain = decrypt(published->span(), alice.public_key(), bob);
  ASSERT_TRUE(vector_plain);
  EXPECT_EQ(secret::hex_encode(vector_plain->span()),
            "be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffce5ecbaaf33bd751a1ac728"
            "d45e6c61296cdc3c01233561f41db66cce314adb310e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1"
            "318a024a838f21af1fde048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f937763848645e"
            "0705");

  const auto plain = bytes_of("a message crossing implementations");
  // Theirs to ours: nonce followed by crypto_box output.
  std::vector<std::uint8_t> theirs(40 + plain.size());
  // The nonce fills the first 24 bytes, and crypto_box_easy then writes the tag and the ciphertext
  // straight behind it.
  randombytes_buf(theirs.data(), 24);
  ASSERT_EQ(crypto_box_easy(theirs.data() + 24, plain.data(), plain.size(), theirs.data(),
                            bob.public_key().bytes().data(), alice.bytes().data()),
            0);
  auto opened = decrypt(theirs, alice.public_key(), bob);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->span().begin(), opened->span().end()));

  // Ours to theirs.
  auto ours = encrypt(plain, bob.public_key(), alice);
  ASSERT_TRUE(ours);
  std::vector<std::uint8_t> back(plain.size());
  // libsodium takes the nonce separately, so the box starts at offset 24 and its length still
  // includes the 16-byte tag.
  ASSERT_EQ(crypto_box_open_easy(back.data(), ours->data() + 24, ours->size() - 24, ours->data(),
                                 alice.public_key().bytes().data(), bob.bytes().data()),
            0);
  EXPECT_EQ(back, plain);
}

TEST(SealedBoxTest, LowOrderPublicKeyNeitherSealsNorOpens) {
  // Small-order points give an all-zero shared secret, which anyone could compute.
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  Pair b;
  for (const auto& point : {zero, one}) {
    PublicKey weak(point);
    auto sealed = encrypt(std::vector<std::uint8_t>{1, 2, 3}, weak, b.priv);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "failed to encrypt NaCl box envelope");
    // 48 bytes is above the minimum of 40, so the refusal must come from the key and not from the
    // length check.
    std::vector<std::uint8_t> forged(48);
    EXPECT_EQ(decrypt(forged, weak, b.priv).error(), EnvelopeError::decrypt());
  }
}

}  // namespace
}  // namespace orvane::encryption

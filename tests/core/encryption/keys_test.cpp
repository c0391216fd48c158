/*
 * Checks how WireGuard keys are read from and written to base64 text, and how X25519 public keys
 * are derived from private ones. The text tests run the same input through both key types, which
 * must accept and refuse alike. Derivation is compared with the RFC 7748 vectors and then with
 * OpenSSL on random keys, so an error shared by the code and a fixed vector table would still
 * show.
 */
#include "core/encryption/keys.h"

#include <openssl/evp.h>

#include <sstream>

#include <gtest/gtest.h>

#include "lib/secret/encoding.h"

namespace orvane::encryption {
namespace {

// Expects valid hex for at most 32 bytes, since the copy is not bounded by the array; shorter
// input leaves zeros at the end.
std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  auto bytes = secret::hex_decode(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->span().begin(), bytes->span().end(), out.begin());
  return out;
}

TEST(KeyTextTest, RoundTripsUnclampedPrivateAndPublicKeys) {
  // 0xFF everywhere is far from clamped: the text must still come back unchanged.
  const std::string text = secret::base64_encode(
      std::array<std::uint8_t, 32>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // 32 bytes make 44 base64 characters, the last of them padding.
  ASSERT_EQ(text.size(), 44u);
  auto priv = PrivateKey::from_str(text);
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->to_base64().reveal(), text);
  // Clamping shows only in scalar(): 0xFF loses its three low bits and becomes 0xF8, and the last
  // byte loses its top bit and becomes 0x7F. The stored bytes stay as given, or the text above
  // would not have come back unchanged.
  EXPECT_EQ(priv->scalar()[0], 0xF8);
  EXPECT_EQ(priv->scalar()[31], 0x7F);
  auto pub = PublicKey::from_str(text);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->to_base64(), text);
  EXPECT_EQ(pub->debug(), "PublicKey(\"" + text + "\")");
}

TEST(KeyTextTest, RefusesMalformedTexts) {
  const std::string good = PrivateKey::generate().public_key().to_base64();
  // 42 + 2 gives the correct 44 characters, so only the URL-safe alphabet can be the reason for
  // refusal.
  std::string url_safe = std::string(42, '-') + "_=";
  // Base64 faults are found before length faults. The empty text is valid base64 for zero bytes,
  // so it counts as a length fault with 0 bytes.
  const struct {
    std::string text;
    KeyError::Kind kind;
    std::size_t actual;
  } cases[] = {
      {good.substr(0, 43), KeyError::Kind::Base64, 0},  // padding required
      {url_safe, KeyError::Kind::Base64, 0},
      {" " + good.substr(1), KeyError::Kind::Base64, 0},
      {secret::base64_encode(std::vector<std::uint8_t>(31, 1)), KeyError::Kind::Length, 31},
      {secret::base64_encode(std::vector<std::uint8_t>(33, 1)), KeyError::Kind::Length, 33},
      {"", KeyError::Kind::Length, 0},
  };
  for (const auto& c : cases) {
    auto priv = PrivateKey::from_str(c.text);
    auto pub = PublicKey::from_str(c.text);
    ASSERT_FALSE(priv) << c.text;
    ASSERT_FALSE(pub) << c.text;
    EXPECT_EQ(priv.error(), pub.error());
    EXPECT_EQ(pub.error().kind, c.kind) << c.text;
    if (c.kind == KeyError::Kind::Length) {
      EXPECT_EQ(pub.error().actual, c.actual);
      EXPECT_EQ(pub.error().message(),
                "invalid WireGuard key length: expected 32, got " + std::to_string(c.actual));
    } else {
      // Finding the prefix at position 0 is a starts-with test; the detail after it is left open.
      EXPECT_EQ(pub.error().message().rfind("invalid WireGuard key base64: ", 0), 0u);
    }
  }
}

TEST(KeyTextTest, PrivateKeyNeverShowsItsBytes) {
  auto key = PrivateKey::generate();
  std::ostringstream os;
  // Streaming and debug() are separate ways into a log, so both must redact.
  os << key;
  EXPECT_EQ(os.str(), "PrivateKey([redacted])");
  EXPECT_EQ(key.debug(), "PrivateKey([redacted])");
}

TEST(X25519Test, PublicKeysMatchRfc7748AndOpenSsl) {
  // RFC 7748 section 6.1.
  const auto alice = PrivateKey::from_bytes(
      hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(alice.public_key(),
            PublicKey(hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  const auto bob = PrivateKey::from_bytes(
      hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(bob.public_key(),
            PublicKey(hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));

  // An independent implementation agrees on random keys too.
  for (int i = 0; i < 8; ++i) {
    auto key = PrivateKey::generate();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.bytes().data(), 32);
    ASSERT_NE(pkey, nullptr);
    std::array<std::uint8_t, 32> pub{};
    // OpenSSL reads the buffer size from len and writes back the number of bytes used.
    std::size_t len = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len), 1);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(key.public_key(), PublicKey(pub));
  }
}

}  // namespace
}  // namespace orvane::encryption

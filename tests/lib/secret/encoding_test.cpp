/*
 * Exercises the text codecs for secret data: padded base64 in both directions, decoding into a
 * fixed-size buffer, unpadded URL base64 encoding, and hex. Each test runs known inputs through
 * the codec; refused text is compared by error kind and offset, so which check fires first matters
 * as much as the refusal.
 */
#include "lib/secret/encoding.h"

#include <gtest/gtest.h>

namespace {

using Kind = secret::DecodeError::Kind;

std::string text_of(const secret::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64Test, RoundTripsKnownVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(secret::base64_encode(bytes_of(plain)), coded);
    auto d = secret::base64_decode(coded);
    ASSERT_TRUE(d) << coded;
    EXPECT_EQ(text_of(*d), plain);
  }
}

// Length is checked before characters, so "Zm9v\n" fails as five characters, not for its newline,
// and BadLength reports the text's length as offset. In "Zh==", h is 33 (100001); one output byte
// uses only its top two bits, and the leftover 0001 must be zero.
TEST(Base64Test, RefusesNonCanonicalAndMalformedText) {
  const struct {
    const char* text;
    Kind kind;
    std::size_t offset;
  } cases[] = {
      {"Zg", Kind::BadLength, 2},
      {"Zm9", Kind::BadLength, 3},
      {"Zh==", Kind::NonZeroTrailingBits, 1},
      {"Zm9=", Kind::NonZeroTrailingBits, 2},
      {"Z===", Kind::BadPadding, 1},
      {"Zg==Zg==", Kind::BadPadding, 2},
      {"Zm=v", Kind::BadPadding, 3},
      {"Zm9v\n", Kind::BadLength, 5},
      {"Zm 9", Kind::BadCharacter, 2},
      {"Zm9-", Kind::BadCharacter, 3},
  };
  for (const auto& c : cases) {
    auto d = secret::base64_decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().kind, c.kind) << c.text;
    EXPECT_EQ(d.error().offset, c.offset) << c.text;
  }
}

TEST(Base64Test, ErrorTextNamesOffsetNotCharacter) {
  EXPECT_EQ(secret::base64_decode("ab$d").error().message(), "invalid character at offset 2");
}

// "Zm8=" is valid but yields two bytes for a three-byte output. "Zm9*" fails at its last
// character, and the sevens must survive, so no partial result may be written.
TEST(Base64Test, ExactDecodeChecksLengthAndLeavesOutputOnFailure) {
  std::array<std::uint8_t, 3> out{7, 7, 7};
  EXPECT_TRUE(secret::base64_decode_exact("Zm9v", out));
  EXPECT_EQ(out[0], 'f');
  std::array<std::uint8_t, 3> untouched{7, 7, 7};
  EXPECT_EQ(secret::base64_decode_exact("Zm8=", untouched).error().kind, Kind::BadLength);
  EXPECT_EQ(secret::base64_decode_exact("Zm9*", untouched).error().kind, Kind::BadCharacter);
  EXPECT_EQ(untouched, (std::array<std::uint8_t, 3>{7, 7, 7}));
}

TEST(Base64UrlTest, UsesTheUrlAlphabetWithoutPadding) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
  };
  for (auto [plain, coded] : cases) EXPECT_EQ(secret::base64url_encode(plain), coded);
}

TEST(HexTest, RoundTripsAndRefusesBadText) {
  const std::uint8_t raw[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(secret::hex_encode(raw), "00abff");
  auto d = secret::hex_decode("00ABff");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 3u);
  EXPECT_EQ(d->data()[1], 0xab);
  EXPECT_EQ(secret::hex_decode("abc").error().kind, Kind::BadLength);
  EXPECT_EQ(secret::hex_decode("0g").error(), (secret::DecodeError{Kind::BadCharacter, 1}));
}

}  // namespace

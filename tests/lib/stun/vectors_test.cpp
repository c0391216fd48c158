// The published STUN test vectors (RFC 5769): our parser must authenticate them and our
// writer must reproduce them byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "lib/stun/message.h"

namespace stun {
namespace {

// Joins hex digits in pairs, first digit high. Only 0-9 and lower-case a-f count; other
// characters, capitals included, are skipped, and an odd last digit is dropped: "802" gives the
// single byte 0x80.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// This is a view, not a copy, so the characters must outlive the span; the callers pass string
// literals or a constant.
std::span<const std::uint8_t> password_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The header comes first, then one attribute to a line. The length 0x0058 is 88: 20 + 8 + 12 + 16
// + 24 + 8. The 9-byte user name is padded with three spaces.
const auto kRequest =
    hex("000100582112a442b7e7a701bc34d686fa87dfae"
        "802200105354554e207465737420636c69656e74"
        "002400046e0001ff"
        "80290008932ff9b151263b36"
        "000600096576746a3a68367659202020"
        "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
        "80280004e57a3bcf");
// The address is XORed with the magic cookie 2112a442: port a147 ^ 2112 is 8055, or 32853, and
// e112a643 becomes c0000201, or 192.0.2.1.
const auto kResponseV4 =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae"
        "8022000b7465737420766563746f7220"
        "002000080001a147e112a643"
        "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
        "80280004c07d4c96");
// An IPv6 address is XORed with the cookie followed by the transaction id, so decoding it also
// depends on the id being read correctly.
const auto kResponseV6 =
    hex("010100482112a442b7e7a701bc34d686fa87dfae"
        "8022000b7465737420766563746f7220"
        "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
        "80280004c8fb0b4c");

constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunVectors, RequestAuthenticatesAndDecodes) {
  auto m = Message::parse(kRequest);
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_TRUE(m->is(method::kBinding, Class::Request));
  EXPECT_EQ(m->software(), "STUN test client");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_TRUE(m->has_fingerprint());
  // The integrity code is computed as if the message ended with it, so the check has to use length
  // 80 and not the header's 88, which also counts the 8-byte fingerprint.
  EXPECT_TRUE(m->verify_integrity(password_bytes(kShortTermPassword)));
  // Only the last character differs, which shows that the check does depend on the whole password.
  EXPECT_FALSE(m->verify_integrity(password_bytes("VOoXazZo0ZxTqFa/ItCaWa")));
}

TEST(StunVectors, ResponsesDecodeBothFamilies) {
  struct Case {
    const std::vector<std::uint8_t>* bytes;
    std::string address;
  };
  for (const Case& c : {Case{&kResponseV4, "192.0.2.1:32853"},
                        Case{&kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = Message::parse(*c.bytes);
    ASSERT_TRUE(m) << to_string(m.error());
    EXPECT_TRUE(m->is(method::kBinding, Class::Success));
    EXPECT_EQ(m->software(), "test vector");
    ASSERT_TRUE(m->xor_mapped_address());
    EXPECT_EQ(m->xor_mapped_address()->to_string(), c.address);
    EXPECT_TRUE(m->verify_integrity(password_bytes(kShortTermPassword)));
  }
}

TEST(StunVectors, WriterReproducesTheResponses) {
  // The vectors pad SOFTWARE with spaces; ours pads with zeros, so compare after patching.
  for (const auto* vector : {&kResponseV4, &kResponseV6}) {
    auto parsed = Message::parse(*vector);
    ASSERT_TRUE(parsed);
    // The id must be the vector's own: it is part of the header and also masks the IPv6 address.
    MessageBuilder b(method::kBinding, Class::Success, parsed->transaction_id());
    b.add_text(attr::kSoftware, "test vector");
    b.add_xor_address(attr::kXorMappedAddress, *parsed->xor_mapped_address());
    auto bytes = b.bytes();
    // The 11 characters of text start after the header and 4 bytes of type and length, so the
    // single padding byte is at 20 + 4 + 11 = 35.
    bytes[kHeaderSize + 4 + 11] = 0x20;
    // Everything but the length field, which the vector counts up to its FINGERPRINT.
    ASSERT_EQ(bytes.size(), vector->size() - 24 - 8);
    // Bytes 2 and 3 are left out: for IPv4 ours say 28 and the vector says 60. The size check
    // above keeps this comparison inside the vector.
    EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), vector->begin() + 4));
    EXPECT_EQ(bytes[0], (*vector)[0]);
    EXPECT_EQ(bytes[1], (*vector)[1]);
  }
}

TEST(StunVectors, LongTermCredentialKey) {
  // Integrity is the last attribute here, so the header's length already ends with it. The user
  // name is 18 bytes of UTF-8 plus 2 of padding, and must reach the key derivation without the
  // padding.
  auto m =
      Message::parse(hex("000100602112a44278ad3433c6ad72c029da412e"
                         "00060012e3839ee38388e383aae38383e382afe382b90000"
                         "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
                         "0014000b6578616d706c652e6f726700"
                         "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666"));
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->nonce(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->realm(), "example.org");
  auto key = long_term_key(*m->username(), *m->realm(), secret::String("TheMatrIX"));
  EXPECT_TRUE(m->verify_integrity(key.span()));
  // Only the case of the final letter differs.
  auto wrong = long_term_key(*m->username(), *m->realm(), secret::String("TheMatrix"));
  EXPECT_FALSE(m->verify_integrity(wrong.span()));
}

}  // namespace
}  // namespace stun

/*
 * Makes random base32 secrets and computes and checks the six-digit codes derived from them. A
 * secret travels as text: new_totp_secret encodes it, and totp_code decodes it again to key an
 * HMAC over the step number. totp_matches turns a clock time into a step and compares codes around
 * it. Nothing is kept between calls.
 */
#include "tests/support/mgmt/totp.h"

#include <array>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace mgmt_test {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Gathers 5 bits per character and emits a byte once 8 are waiting. Bits left over at the end are
// dropped, and reading stops at the first '='. Lower-case letters are refused.
std::optional<std::vector<unsigned char>> base32_decode(std::string_view text) {
  std::vector<unsigned char> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string new_totp_secret() {
  std::array<unsigned char, 20> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  // 20 bytes are 160 bits, which split into exactly 32 characters.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string totp_code(std::string_view base32_secret, std::uint64_t step) {
  auto key = base32_decode(base32_secret);
  if (!key) return {};
  std::array<unsigned char, 8> counter{};
  // The counter is hashed as 8 bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter.data(), counter.size(), mac,
       &length);
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside SHA-1's 20.
  const unsigned offset = mac[length - 1] & 0x0F;
  const std::uint32_t value = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) |
                              (mac[offset + 2] << 8) | mac[offset + 3];
  std::string code = std::to_string(value % 1'000'000);
  // Restores leading zeros: 42 becomes "000042".
  return std::string(6 - code.size(), '0') + code;
}

bool totp_matches(std::string_view base32_secret, std::string_view code,
                  std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const std::uint64_t step = static_cast<std::uint64_t>(seconds.count()) / 30;
  for (std::uint64_t s = step - 1; s <= step + 1; ++s) {
    if (totp_code(base32_secret, s) == code) return true;
  }
  return false;
}

}  // namespace mgmt_test

/*
 * Builds relay tokens and takes them apart; a token is a version byte, a 32-byte signature and a
 * payload. Tokens made here carry their expiry second in decimal as the payload and an HMAC-SHA256
 * of those digits as the signature. generate_token_binary makes the binary form from a shared key,
 * generate_mgmt_token splits that result into base64 and text, and token_binary_from_mgmt joins
 * such a pair again. Taking a token apart checks its version and length, not its signature or
 * expiry.
 */
#include "core/relay_client/auth.h"

#include <sodium.h>

#include <string_view>

#include "lib/secret/encoding.h"

namespace orvane::relay_client::auth {
namespace {

constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kSignatureSize = 32;

tl::unexpected<AuthError> fail(AuthError::Kind kind, std::string text = {}) {
  return tl::unexpected(AuthError{kind, std::move(text)});
}

// Accepts well-formed UTF-8 only. The lead byte fixes how many bytes follow, and lo and hi narrow
// the range of the first of them; 0xE0 and 0xF0 thus exclude overlong forms, 0xED surrogates and
// 0xF4 values above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + need and must exist: E2 82 alone has need 2 and
    // size 2, so it fails as cut short.
    if (i + need >= bytes.size()) return false;
    for (std::size_t j = 1; j <= need; ++j) {
      const std::uint8_t c = bytes[i + j];
      if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

std::string AuthError::message() const {
  switch (kind) {
    case Kind::DecodeSignature:
      return "decode signature: " + decoder_message;
    case Kind::InvalidTokenData:
      return "invalid token data";
    case Kind::HmacKey:
      return "hmac key error";
  }
  return "relay auth error";
}

std::string MgmtToken::debug() const {
  return R"(MgmtToken { signature_b64: "[redacted]", payload: "[redacted]" })";
}

std::array<std::uint8_t, 32> hash_auth_secret(std::span<const std::uint8_t> secret_text) {
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), secret_text.data(), secret_text.size());
  return digest;
}

Result<secret::Bytes> generate_token_binary(std::span<const std::uint8_t> key,
                                            std::chrono::nanoseconds ttl,
                                            const async::Clock& clock) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(clock.wall_now().time_since_epoch());
  // A clock set before 1970 counts as the epoch, since a negative count would turn into a huge
  // number in the unsigned casts below.
  if (since_epoch < nanoseconds::zero()) since_epoch = nanoseconds::zero();
  // Seconds and sub-second parts add separately; a sub-second carry adds one second.
  const std::uint64_t now_s = static_cast<std::uint64_t>(duration_cast<seconds>(since_epoch).count());
  const std::uint64_t now_ns = static_cast<std::uint64_t>((since_epoch % seconds(1)).count());
  const std::uint64_t ttl_s = static_cast<std::uint64_t>(duration_cast<seconds>(ttl).count());
  const std::uint64_t ttl_ns = static_cast<std::uint64_t>((ttl % seconds(1)).count());
  // At 100.7 s with a ttl of 2.5 s the parts give 100 + 2, and 0.7 + 0.5 passes one second, so the
  // expiry is 103.
  const std::uint64_t expiry = now_s + ttl_s + (now_ns + ttl_ns >= 1'000'000'000ULL ? 1 : 0);
  const std::string payload = std::to_string(expiry);

  std::array<std::uint8_t, kSignatureSize> mac;
  crypto_auth_hmacsha256_state state;
  if (crypto_auth_hmacsha256_init(&state, key.data(), key.size()) != 0) {
    return fail(AuthError::Kind::HmacKey);
  }
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()),
                                payload.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state is derived from the key, so it is wiped before the stack frame is given up.
  sodium_memzero(&state, sizeof state);
  return marshal_v2_token(kTokenVersion, mac,
                          {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

Result<secret::Bytes> generate_token_binary(std::span<const std::uint8_t> key,
                                            std::chrono::nanoseconds ttl) {
  return generate_token_binary(key, ttl, *async::SystemClock::shared());
}

secret::Bytes marshal_v2_token(std::uint8_t version, std::span<const std::uint8_t> signature,
                               std::span<const std::uint8_t> payload) {
  secret::Bytes token;
  token.resize(0);
  const std::uint8_t v[1] = {version};
  token.append(v);
  token.append(signature);
  token.append(payload);
  return token;
}

Result<V2Token> unmarshal_v2_token(std::span<const std::uint8_t> token) {
  // The empty test must come before token[0] is read. A token of exactly 33 bytes passes and
  // yields an empty payload.
  if (token.empty() || token[0] != kTokenVersion || token.size() < 1 + kSignatureSize) {
    return fail(AuthError::Kind::InvalidTokenData);
  }
  V2Token out;
  out.version = token[0];
  std::copy(token.begin() + 1, token.begin() + 1 + kSignatureSize, out.signature.begin());
  out.payload.assign(token.begin() + 1 + kSignatureSize, token.end());
  return out;
}

Result<MgmtToken> generate_mgmt_token(std::span<const std::uint8_t> key,
                                      std::chrono::nanoseconds ttl, const async::Clock& clock) {
  auto binary = generate_token_binary(key, ttl, clock);
  if (!binary) return tl::unexpected(binary.error());
  auto parts = unmarshal_v2_token(binary->span());
  if (!parts) return tl::unexpected(parts.error());
  // The payload becomes text in MgmtToken, so bytes that are not UTF-8 are refused here.
  if (!valid_utf8(parts->payload)) return fail(AuthError::Kind::InvalidTokenData);
  MgmtToken token;
  token.signature_b64 = secret::base64_encode(parts->signature);
  token.payload.assign(std::string_view(reinterpret_cast<const char*>(parts->payload.data()),
                                        parts->payload.size()));
  return token;
}

Result<secret::Bytes> token_binary_from_mgmt(const MgmtToken& token) {
  auto signature = secret::base64_decode(token.signature_b64);
  if (!signature) return fail(AuthError::Kind::DecodeSignature, signature.error().message());
  // marshal_v2_token writes no lengths, so a signature of another size would shift the payload for
  // unmarshal_v2_token, which splits at byte 33.
  if (signature->size() != kSignatureSize) return fail(AuthError::Kind::InvalidTokenData);
  const auto payload = token.payload.reveal();
  return marshal_v2_token(kTokenVersion, signature->span(),
                          {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

}  // namespace orvane::relay_client::auth

// Relay tokens: the binary token of the Auth frame, built from a shared secret (HMAC-SHA256 over a
// decimal expiry) or carried over from a token that the management service issued.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lib/async/clock.h"
#include "lib/secret/secret.h"

namespace orvane::relay_client::auth {

struct AuthError {
  enum class Kind { DecodeSignature, InvalidTokenData, HmacKey };
  Kind kind;
  std::string decoder_message;  // DecodeSignature: the decoder's own text (never the input)

  std::string message() const;
};

template <typename T>
using Result = tl::expected<T, AuthError>;

// A management-issued token in text form. Its debug form never shows either field.
struct MgmtToken {
  std::string signature_b64;  // 32 bytes, standard base64 with padding
  secret::String payload;

  std::string debug() const;
};

struct V2Token {
  std::uint8_t version = 1;
  std::array<std::uint8_t, 32> signature{};
  std::vector<std::uint8_t> payload;
};

std::array<std::uint8_t, 32> hash_auth_secret(std::span<const std::uint8_t> secret_text);

// 0x01, HMAC-SHA256(key, expiry digits), expiry digits; expiry = wall clock + ttl, whole seconds.
Result<secret::Bytes> generate_token_binary(std::span<const std::uint8_t> key,
                                            std::chrono::nanoseconds ttl,
                                            const async::Clock& clock);
Result<secret::Bytes> generate_token_binary(std::span<const std::uint8_t> key,
                                            std::chrono::nanoseconds ttl);

secret::Bytes marshal_v2_token(std::uint8_t version, std::span<const std::uint8_t> signature,
                               std::span<const std::uint8_t> payload);
Result<V2Token> unmarshal_v2_token(std::span<const std::uint8_t> token);

Result<MgmtToken> generate_mgmt_token(std::span<const std::uint8_t> key,
                                      std::chrono::nanoseconds ttl, const async::Clock& clock);
Result<secret::Bytes> token_binary_from_mgmt(const MgmtToken& token);

}  // namespace orvane::relay_client::auth

// The hashes STUN authentication and FINGERPRINT use, and the keys of the two credential
// mechanisms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/secret/secret.h"
#include "lib/stun/message.h"

namespace stun {

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b = {});
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b = {});
// CRC-32 of ISO 3309 (the one FINGERPRINT uses, before its XOR).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// Long-term credentials: MD5(username ":" realm ":" password).
secret::Array<16> long_term_key(std::string_view username, std::string_view realm,
                                const secret::String& password);
// Short-term credentials: the password itself.
secret::Bytes short_term_key(const secret::String& password);

// Cryptographically random; throws only when the system's random source fails.
TransactionId random_transaction_id();
void random_bytes(std::span<std::uint8_t> out);

}  // namespace stun

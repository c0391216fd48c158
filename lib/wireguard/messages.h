// Wire layout of the four message types and the protocol's constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wg {

// Fixes the byte layout, labels and limits that the handshake, cookie and tunnel code share, and
// gives little-endian access to integers at any alignment. Lengths and offsets depend on each
// other: a field ends where the next one begins, so changing one means changing those after it and
// the total. Types are read and written as 32-bit values, which also makes the three bytes after
// the type byte have to be zero.
inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeData = 4;

// Mac1 offset 116 plus two 16-byte MACs.
inline constexpr std::size_t kInitiationLen = 148;
// Likewise 60 + 32.
inline constexpr std::size_t kResponseLen = 92;
inline constexpr std::size_t kCookieReplyLen = 64;
inline constexpr std::size_t kDataHeaderLen = 16;
inline constexpr std::size_t kDataOverhead = kDataHeaderLen + 16;  // header + tag
// A keepalive is a data message with an empty body: 16 bytes of header and 16 of tag.
inline constexpr std::size_t kKeepaliveLen = kDataOverhead;

// Offsets inside the initiation.
inline constexpr std::size_t kInitSender = 4;
inline constexpr std::size_t kInitEphemeral = 8;
inline constexpr std::size_t kInitStatic = 40;     // 32 + 16 tag
inline constexpr std::size_t kInitTimestamp = 88;  // 12 + 16 tag
inline constexpr std::size_t kInitMac1 = 116;
// Offsets inside the response.
inline constexpr std::size_t kRespSender = 4;
inline constexpr std::size_t kRespReceiver = 8;
inline constexpr std::size_t kRespEphemeral = 12;
// Empty plaintext, so only a 16-byte tag, which ends at 60 where MAC1 starts.
inline constexpr std::size_t kRespEmpty = 44;
inline constexpr std::size_t kRespMac1 = 60;
// Offsets inside the cookie reply.
inline constexpr std::size_t kCookieReceiver = 4;
inline constexpr std::size_t kCookieNonce = 8;
// Follows the 24-byte nonce at 8; the 16-byte cookie and its tag end at 64.
inline constexpr std::size_t kCookieSealed = 32;
// Offsets inside a data message.
inline constexpr std::size_t kDataReceiver = 4;
inline constexpr std::size_t kDataCounter = 8;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

using namespace std::chrono_literals;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// Stops 8192 below the largest 64-bit value, so counters cannot wrap and reuse a nonce under the
// same key.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
inline constexpr std::chrono::seconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::seconds kRejectAfterTime = 180s;
inline constexpr std::chrono::seconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::seconds kRekeyTimeout = 5s;
inline constexpr std::chrono::seconds kKeepaliveTimeout = 10s;
// Used for the responder's secret and for the initiator's stored cookie alike.
inline constexpr std::chrono::seconds kCookieRefreshTime = 120s;
inline constexpr std::chrono::milliseconds kMaxJitter = 333ms;

// Bytes are widened before shifting, so the result does not depend on host byte order: 04 00 00 00
// loads as 4.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace wg

// STUN messages (RFC 8489) with the attributes that ICE (RFC 8445) and TURN (RFC 8656) use.
// Parsing is strict: every length is checked against the datagram before it is read, known
// attributes must have their fixed sizes, FINGERPRINT must be last and correct. Unknown
// attributes are kept so that callers can answer 420 or pass them on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lib/stun/address.h"

namespace stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// The largest message a 16-bit length field allows.
inline constexpr std::size_t kMaxMessageSize = kHeaderSize + 65535;

using TransactionId = std::array<std::uint8_t, 12>;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kAlternateDomain = 0x8003;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kAlternateServer = 0x8023;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
inline constexpr std::uint16_t kAdditionalAddressFamily = 0x8000;
inline constexpr std::uint16_t kAddressErrorCode = 0x8001;
// Attributes below 0x8000 that a receiver must understand.
inline constexpr bool comprehension_required(std::uint16_t type) {
  return type < 0x8000;
}
}  // namespace attr

enum class Error : std::uint8_t {
  TooShort,
  NotStun,
  BadMagicCookie,
  BadLength,
  TruncatedAttribute,
  BadAttributeLength,
  AttributeAfterFingerprint,
  BadFingerprint,
  TooLarge,
};

// Fixed English text; it never quotes input, so it is also the redacted form.
std::string_view to_string(Error e);

constexpr std::uint16_t message_type(std::uint16_t method, Class cls) {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                    ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

struct Attribute {
  std::uint16_t type;
  std::uint16_t length;
  // Offset of the value from the start of the message.
  std::uint32_t offset;
};

struct ErrorCode {
  std::uint16_t code;  // 300 .. 699
  std::string_view reason;
};

// One channel-number or other 32-bit attribute is read as it stands; callers check ranges.
class Message {
 public:
  // Copies `bytes`, which must be exactly one message (a datagram, or a frame cut by its
  // length field).
  static tl::expected<Message, Error> parse(std::span<const std::uint8_t> bytes);

  std::uint16_t type() const { return type_; }
  std::uint16_t method() const;
  Class cls() const;
  bool is(std::uint16_t method, Class cls) const { return type_ == message_type(method, cls); }
  const TransactionId& transaction_id() const { return txid_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Every attribute in wire order, including unknown ones and those after MESSAGE-INTEGRITY.
  std::span<const Attribute> attributes() const { return attrs_; }

  // First value of `type` among the attributes that integrity covers (those after
  // MESSAGE-INTEGRITY are ignored, except the integrity and fingerprint attributes).
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type).has_value(); }
  // Comprehension-required types this codec does not know, for a 420 answer.
  std::vector<std::uint16_t> unknown_comprehension_required() const;

  std::optional<SocketAddress> xor_mapped_address() const;
  std::optional<SocketAddress> mapped_address() const;
  std::optional<SocketAddress> xor_relayed_address() const;
  std::optional<SocketAddress> alternate_server() const;
  // CreatePermission may carry several.
  std::vector<SocketAddress> xor_peer_addresses() const;
  std::optional<SocketAddress> xor_peer_address() const;
  std::optional<std::string_view> username() const;
  std::optional<std::string_view> realm() const;
  std::optional<std::string_view> nonce() const;
  std::optional<std::string_view> software() const;
  std::optional<ErrorCode> error_code() const;
  std::optional<std::uint32_t> priority() const;
  bool use_candidate() const { return has(attr::kUseCandidate); }
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<std::uint16_t> channel_number() const;
  std::optional<std::uint32_t> lifetime() const;
  std::optional<std::span<const std::uint8_t>> data() const { return find(attr::kData); }
  std::optional<std::uint8_t> requested_transport() const;
  std::optional<std::uint8_t> requested_address_family() const;
  bool dont_fragment() const { return has(attr::kDontFragment); }
  std::optional<std::array<std::uint8_t, 8>> reservation_token() const;
  // The R bit of EVEN-PORT.
  std::optional<bool> even_port() const;
  std::vector<std::uint16_t> unknown_attributes() const;

  bool has_integrity() const { return integrity_ >= 0; }
  bool has_integrity_sha256() const { return integrity_sha256_ >= 0; }
  bool has_fingerprint() const { return fingerprint_; }
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY, in constant time. False when absent.
  bool verify_integrity(std::span<const std::uint8_t> key) const;
  // HMAC-SHA256, truncated as sent (16 to 32 bytes). False when absent.
  bool verify_integrity_sha256(std::span<const std::uint8_t> key) const;

 private:
  std::optional<SocketAddress> address_at(std::span<const std::uint8_t> v, bool xored) const;
  std::optional<std::string_view> text(std::uint16_t type) const;
  bool verify_hmac(int index, bool sha256, std::span<const std::uint8_t> key) const;

  std::vector<std::uint8_t> bytes_;
  std::vector<Attribute> attrs_;
  TransactionId txid_{};
  std::uint16_t type_ = 0;
  int integrity_ = -1;
  int integrity_sha256_ = -1;
  // Number of attributes that integrity covers (all when there is none).
  std::size_t covered_ = 0;
  bool fingerprint_ = false;
};

// Fast checks on raw bytes, no allocation: the fixed header rules of a STUN message.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

}  // namespace stun

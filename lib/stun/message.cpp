/*
 * Decodes and checks STUN messages. Message::parse() validates the header, copies the datagram and
 * walks the attributes once, indexing them by type, length and offset. The accessors look
 * attributes up in that index and decode on demand, seeing only those ahead of the first integrity
 * attribute. parse() checks the fingerprint but not integrity, which needs a key and is left to
 * verify_integrity() and verify_integrity_sha256(). Returned spans and string views point into the
 * message's own bytes and last only as long as those do.
 */
#include "lib/stun/message.h"

#include <algorithm>
#include <cstring>

#include "lib/secret/secret.h"
#include "lib/stun/crypto.h"

namespace stun {
namespace {

// Must match the constant add_fingerprint() in builder.cpp applies, or messages built there would
// fail to parse.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Sizes the codec insists on; 0 means variable (with the bound in max_length).
std::size_t fixed_length(std::uint16_t type) {
  switch (type) {
    case attr::kMessageIntegrity:
      return 20;
    case attr::kFingerprint:
    case attr::kPriority:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kRequestedTransport:
    case attr::kRequestedAddressFamily:
      return 4;
    case attr::kIceControlled:
    case attr::kIceControlling:
    case attr::kReservationToken:
      return 8;
    case attr::kUseCandidate:
    case attr::kDontFragment:
      // 0 already means variable, so a required empty value needs a marker of its own;
      // valid_length() turns it into len == 0.
      return SIZE_MAX;  // empty
    case attr::kEvenPort:
      return 1;
    default:
      return 0;
  }
}

bool is_address(std::uint16_t type) {
  return type == attr::kMappedAddress || type == attr::kXorMappedAddress ||
         type == attr::kXorPeerAddress || type == attr::kXorRelayedAddress ||
         type == attr::kAlternateServer;
}

// Consulted only for types comprehension_required() accepts, so optional ones such as kSoftware
// and kFingerprint are absent. Support for a new required attribute has to be entered here, or
// unknown_comprehension_required() keeps listing it.
bool known(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kMessageIntegritySha256:
    case attr::kXorMappedAddress:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

// Judges the length without padding. Types that have no rule pass at any length, so an unfamiliar
// attribute does not make parse() fail.
bool valid_length(std::uint16_t type, std::size_t len) {
  const std::size_t fixed = fixed_length(type);
  if (fixed == SIZE_MAX) return len == 0;
  if (fixed != 0) return len == fixed;
  if (is_address(type)) return len == 8 || len == 20;
  switch (type) {
    case attr::kUsername:
      return len <= 513;
    case attr::kRealm:
    case attr::kNonce:
    case attr::kSoftware:
      return len < 763;
    case attr::kErrorCode:
      return len >= 4 && len <= 4 + 763;
    case attr::kUnknownAttributes:
      return len % 2 == 0;
    case attr::kMessageIntegritySha256:
      // A SHA-256 MAC may arrive truncated. verify_hmac() compares as many bytes as were sent, so
      // this lower bound is also the shortest comparison.
      return len >= 16 && len <= 32 && len % 4 == 0;
    default:
      return true;
  }
}

}  // namespace

std::string_view to_string(Error e) {
  switch (e) {
    case Error::TooShort:
      return "STUN message shorter than its header";
    case Error::NotStun:
      return "not a STUN message";
    case Error::BadMagicCookie:
      return "STUN magic cookie missing";
    case Error::BadLength:
      return "STUN length does not match the message";
    case Error::TruncatedAttribute:
      return "STUN attribute runs past the message";
    case Error::BadAttributeLength:
      return "STUN attribute has an invalid length";
    case Error::AttributeAfterFingerprint:
      return "STUN attribute after FINGERPRINT";
    case Error::BadFingerprint:
      return "STUN FINGERPRINT mismatch";
    case Error::TooLarge:
      return "STUN message too large";
  }
  return "STUN error";
}

// Makes the header checks of parse() without copying anything, but not its size cap or attribute
// checks, so a message accepted here can still fail to parse. The size test comes first because
// the others read up to byte 7.
bool looks_like_stun(std::span<const std::uint8_t> b) {
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && be32(b.data() + 4) == kMagicCookie &&
         be16(b.data() + 2) % 4 == 0 && kHeaderSize + be16(b.data() + 2) == b.size();
}

tl::expected<Message, Error> Message::parse(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return tl::unexpected(Error::TooShort);
  if (b.size() > kMaxMessageSize) return tl::unexpected(Error::TooLarge);
  if ((b[0] & 0xC0) != 0) return tl::unexpected(Error::NotStun);
  if (be32(b.data() + 4) != kMagicCookie) return tl::unexpected(Error::BadMagicCookie);
  const std::size_t length = be16(b.data() + 2);
  // The length must account for the datagram exactly, so trailing bytes are refused as well as
  // missing ones. Being a multiple of four, it also keeps pos aligned from one attribute to the
  // next.
  if (length % 4 != 0 || kHeaderSize + length != b.size()) {
    return tl::unexpected(Error::BadLength);
  }
  Message m;
  m.type_ = be16(b.data());
  std::memcpy(m.txid_.data(), b.data() + 8, 12);
  // The copy frees the message from the caller's buffer; attributes are recorded as offsets into
  // it.
  m.bytes_.assign(b.begin(), b.end());
  m.attrs_.reserve(8);
  std::size_t pos = kHeaderSize;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return tl::unexpected(Error::TruncatedAttribute);
    const std::uint16_t type = be16(b.data() + pos);
    const std::size_t len = be16(b.data() + pos + 2);
    // Padding must be present even on the last attribute: a 5-byte value needs 8 bytes after its
    // header.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (b.size() - pos - 4 < padded) return tl::unexpected(Error::TruncatedAttribute);
    if (!valid_length(type, len)) return tl::unexpected(Error::BadAttributeLength);
    const auto index = static_cast<int>(m.attrs_.size());
    m.attrs_.push_back(
        {type, static_cast<std::uint16_t>(len), static_cast<std::uint32_t>(pos + 4)});
    // Only the first of each kind is noted, and a SHA-1 integrity after a SHA-256 one is ignored.
    // The others stay in attrs_ but are not verified.
    if (type == attr::kMessageIntegrity && m.integrity_ < 0 && m.integrity_sha256_ < 0) {
      m.integrity_ = index;
    } else if (type == attr::kMessageIntegritySha256 && m.integrity_sha256_ < 0) {
      m.integrity_sha256_ = index;
    } else if (type == attr::kFingerprint) {
      // Four bytes of header and four of value have to end the message. The header's length then
      // already counts this attribute, so the CRC can run over the bytes as received.
      if (pos + 8 != b.size()) return tl::unexpected(Error::AttributeAfterFingerprint);
      const std::uint32_t expect = crc32(b.first(pos)) ^ kFingerprintXor;
      if (be32(b.data() + pos + 4) != expect) return tl::unexpected(Error::BadFingerprint);
      m.fingerprint_ = true;
    }
    pos += 4 + padded;
  }
  // integrity_ is set only while no SHA-256 index exists, so when both are present it is the
  // earlier one. covered_ is that attribute's index, which hides it and what follows from lookups:
  // for USERNAME, MESSAGE-INTEGRITY, FINGERPRINT it is 1. Without integrity, every attribute is
  // visible.
  const int first_integrity = m.integrity_ >= 0 ? m.integrity_ : m.integrity_sha256_;
  m.covered_ = first_integrity >= 0 ? static_cast<std::size_t>(first_integrity) : m.attrs_.size();
  return m;
}

// The class bits, 4 and 8, sit among the method bits, so three groups are shifted together to
// close the gaps. Type 0x0113 has only the low group set and gives method 3.
std::uint16_t Message::method() const {
  return static_cast<std::uint16_t>((type_ & 0x000F) | ((type_ & 0x00E0) >> 1) |
                                    ((type_ & 0x3E00) >> 2));
}

Class Message::cls() const {
  // Bit 4 becomes bit 0 and bit 8 becomes bit 1: 0x0113 gives 1 | 2 = 3.
  return static_cast<Class>(((type_ >> 4) & 1) | ((type_ >> 7) & 2));
}

// The first match wins, so later duplicates are ignored. An attribute that is present but empty
// yields an empty span, not nullopt.
std::optional<std::span<const std::uint8_t>> Message::find(std::uint16_t type) const {
  for (std::size_t i = 0; i < covered_; ++i) {
    if (attrs_[i].type == type) {
      return std::span<const std::uint8_t>(bytes_.data() + attrs_[i].offset, attrs_[i].length);
    }
  }
  return std::nullopt;
}

std::vector<std::uint16_t> Message::unknown_comprehension_required() const {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < covered_; ++i) {
    const auto t = attrs_[i].type;
    if (attr::comprehension_required(t) && !known(t)) out.push_back(t);
  }
  // Sorted and unique: a hostile message may carry thousands of attributes.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Family and size must agree, otherwise the result is nullopt; valid_length() alone would let an
// IPv4 family with a 20-byte value through.
std::optional<SocketAddress> Message::address_at(std::span<const std::uint8_t> v,
                                                 bool xored) const {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  std::uint16_t port = be16(v.data() + 2);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01 && v.size() == 8) {
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), v.data() + 4, 4);
    if (xored) {
      for (int i = 0; i < 4; ++i) o[i] ^= bytes_[4 + i];
    }
    return SocketAddress{IpAddress::v4(o), port};
  }
  if (family == 0x02 && v.size() == 20) {
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), v.data() + 4, 16);
    if (xored) {
      // For IPv6 the mask runs on from the cookie through the 12-byte transaction id, header bytes
      // 4 to 19; IPv4 above uses the cookie alone.
      for (int i = 0; i < 16; ++i) o[i] ^= bytes_[4 + i];
    }
    return SocketAddress{IpAddress::v6(o), port};
  }
  return std::nullopt;
}

std::optional<SocketAddress> Message::xor_mapped_address() const {
  auto v = find(attr::kXorMappedAddress);
  return v ? address_at(*v, true) : std::nullopt;
}

std::optional<SocketAddress> Message::mapped_address() const {
  auto v = find(attr::kMappedAddress);
  return v ? address_at(*v, false) : std::nullopt;
}

std::optional<SocketAddress> Message::xor_relayed_address() const {
  auto v = find(attr::kXorRelayedAddress);
  return v ? address_at(*v, true) : std::nullopt;
}

std::optional<SocketAddress> Message::alternate_server() const {
  auto v = find(attr::kAlternateServer);
  return v ? address_at(*v, false) : std::nullopt;
}

// This attribute may repeat, so the covered ones are collected in message order. Entries that do
// not decode are skipped, not reported.
std::vector<SocketAddress> Message::xor_peer_addresses() const {
  std::vector<SocketAddress> out;
  for (std::size_t i = 0; i < covered_; ++i) {
    if (attrs_[i].type != attr::kXorPeerAddress) continue;
    auto a = address_at({bytes_.data() + attrs_[i].offset, attrs_[i].length}, true);
    if (a) out.push_back(*a);
  }
  return out;
}

std::optional<SocketAddress> Message::xor_peer_address() const {
  auto v = find(attr::kXorPeerAddress);
  return v ? address_at(*v, true) : std::nullopt;
}

std::optional<std::string_view> Message::text(std::uint16_t type) const {
  auto v = find(type);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

std::optional<std::string_view> Message::username() const {
  return text(attr::kUsername);
}
std::optional<std::string_view> Message::realm() const {
  return text(attr::kRealm);
}
std::optional<std::string_view> Message::nonce() const {
  return text(attr::kNonce);
}
std::optional<std::string_view> Message::software() const {
  return text(attr::kSoftware);
}

std::optional<ErrorCode> Message::error_code() const {
  auto v = find(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The low three bits hold the hundreds digit, so bytes 4 and 20 make 420. Classes outside 3 to 6
  // and numbers over 99 give nullopt, the same as a missing attribute.
  const unsigned cls = (*v)[2] & 0x07;
  const unsigned number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{static_cast<std::uint16_t>(cls * 100 + number),
                   std::string_view(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4)};
}

std::optional<std::uint32_t> Message::priority() const {
  auto v = find(attr::kPriority);
  if (!v || v->size() != 4) return std::nullopt;
  return be32(v->data());
}

namespace {
std::optional<std::uint64_t> u64_of(std::optional<std::span<const std::uint8_t>> v) {
  if (!v || v->size() != 8) return std::nullopt;
  return std::uint64_t(be32(v->data())) << 32 | be32(v->data() + 4);
}
}  // namespace

std::optional<std::uint64_t> Message::ice_controlling() const {
  return u64_of(find(attr::kIceControlling));
}
std::optional<std::uint64_t> Message::ice_controlled() const {
  return u64_of(find(attr::kIceControlled));
}

std::optional<std::uint16_t> Message::channel_number() const {
  auto v = find(attr::kChannelNumber);
  if (!v || v->size() != 4) return std::nullopt;
  // The channel occupies the first two bytes; the other two are ignored.
  return be16(v->data());
}

std::optional<std::uint32_t> Message::lifetime() const {
  auto v = find(attr::kLifetime);
  if (!v || v->size() != 4) return std::nullopt;
  return be32(v->data());
}

std::optional<std::uint8_t> Message::requested_transport() const {
  auto v = find(attr::kRequestedTransport);
  if (!v || v->size() != 4) return std::nullopt;
  return (*v)[0];
}

std::optional<std::uint8_t> Message::requested_address_family() const {
  auto v = find(attr::kRequestedAddressFamily);
  if (!v || v->size() != 4) return std::nullopt;
  return (*v)[0];
}

std::optional<std::array<std::uint8_t, 8>> Message::reservation_token() const {
  auto v = find(attr::kReservationToken);
  if (!v || v->size() != 8) return std::nullopt;
  std::array<std::uint8_t, 8> out;
  std::memcpy(out.data(), v->data(), 8);
  return out;
}

std::optional<bool> Message::even_port() const {
  auto v = find(attr::kEvenPort);
  if (!v || v->size() != 1) return std::nullopt;
  // Only the top bit counts. False means the attribute is there without the bit, nullopt that it
  // is absent.
  return ((*v)[0] & 0x80) != 0;
}

std::vector<std::uint16_t> Message::unknown_attributes() const {
  std::vector<std::uint16_t> out;
  auto v = find(attr::kUnknownAttributes);
  if (!v) return out;
  for (std::size_t i = 0; i + 1 < v->size(); i += 2) out.push_back(be16(v->data() + i));
  return out;
}

// Recomputes the MAC over everything before the attribute and compares it with the one received. A
// negative index, meaning no such attribute, fails.
bool Message::verify_hmac(int index, bool sha256, std::span<const std::uint8_t> key) const {
  if (index < 0) return false;
  const Attribute& a = attrs_[static_cast<std::size_t>(index)];
  const std::size_t start = a.offset - 4;
  // The length field counts the message up to and including this attribute.
  std::array<std::uint8_t, kHeaderSize> header;
  std::memcpy(header.data(), bytes_.data(), kHeaderSize);
  // Attributes after this one, such as FINGERPRINT, were not yet counted when the MAC was made.
  // With the attribute at byte 32 and a 20-byte MAC the hash needs 32 + 4 + 20 - 20 = 36, while
  // the received header says 44 once FINGERPRINT is appended. Only the local header copy is
  // changed.
  const std::size_t covered_length = start + 4 + a.length - kHeaderSize;
  header[2] = static_cast<std::uint8_t>(covered_length >> 8);
  header[3] = static_cast<std::uint8_t>(covered_length);
  std::span<const std::uint8_t> body(bytes_.data() + kHeaderSize, start - kHeaderSize);
  std::span<const std::uint8_t> got(bytes_.data() + a.offset, a.length);
  if (sha256) {
    auto mac = hmac_sha256(key, header, body);
    return secret::equal(got, std::span<const std::uint8_t>(mac.data(), got.size()));
  }
  auto mac = hmac_sha1(key, header, body);
  return secret::equal(got, mac);
}

bool Message::verify_integrity(std::span<const std::uint8_t> key) const {
  return verify_hmac(integrity_, false, key);
}

bool Message::verify_integrity_sha256(std::span<const std::uint8_t> key) const {
  return verify_hmac(integrity_sha256_, true, key);
}

}  // namespace stun

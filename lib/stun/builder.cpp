/*
 * Serialises a STUN message into one byte vector. The constructor lays down the 20-byte header;
 * the typed helpers encode a value and pass it to add(), which appends type, length, value and
 * padding and then refreshes the header's length field. The integrity and fingerprint methods hash
 * the bytes written so far, so they first set the length as it will stand once their own attribute
 * is in place.
 */
#include "lib/stun/builder.h"

#include <cstring>
#include <stdexcept>

#include "lib/stun/crypto.h"

namespace stun {
namespace {
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v));
}
}  // namespace

// The zero length is right for a message without attributes. add_xor_address() reads the cookie
// and id back from out_, so they have to be in place before the first attribute.
MessageBuilder::MessageBuilder(std::uint16_t method, Class cls, const TransactionId& id) {
  out_.reserve(128);
  put16(out_, message_type(method, cls));
  put16(out_, 0);
  put32(out_, kMagicCookie);
  out_.insert(out_.end(), id.begin(), id.end());
}

void MessageBuilder::set_length(std::size_t body) {
  out_[2] = static_cast<std::uint8_t>(body >> 8);
  out_[3] = static_cast<std::uint8_t>(body);
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  // Rounds up to a multiple of four: 5 bytes give (5 + 3) & ~3 = 8. The attribute's own length
  // field still says 5, as padding counts only in the header's length. The size check precedes the
  // first write, so a throw here appends nothing.
  const std::size_t padded = (value.size() + 3) & ~std::size_t{3};
  // A programming fault: the caller bounds what it puts in a message.
  if (value.size() > 0xFFFF || out_.size() + 4 + padded > kMaxMessageSize) {
    throw std::length_error("STUN message too large");
  }
  put16(out_, type);
  put16(out_, static_cast<std::uint16_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  out_.resize(out_.size() + (padded - value.size()), 0);
  set_length(out_.size() - kHeaderSize);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view value) {
  return add(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24),
                       static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return add(type, b);
}

MessageBuilder& MessageBuilder::add_u64(std::uint16_t type, std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return add(type, b);
}

MessageBuilder& MessageBuilder::add_address(std::uint16_t type, const SocketAddress& a) {
  std::uint8_t b[20] = {0, static_cast<std::uint8_t>(a.ip.is_v4() ? 1 : 2),
                        static_cast<std::uint8_t>(a.port >> 8), static_cast<std::uint8_t>(a.port)};
  std::memcpy(b + 4, a.ip.data(), a.ip.size());
  return add(type, {b, 4 + a.ip.size()});
}

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t type, const SocketAddress& a) {
  // The port is XORed with the top half of the cookie, 0x2112: port 0x1234 goes out as 0x3326.
  const std::uint16_t port = a.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::uint8_t b[20] = {0, static_cast<std::uint8_t>(a.ip.is_v4() ? 1 : 2),
                        static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  // The cookie and transaction id sit at bytes 4..19 of the header.
  for (std::size_t i = 0; i < a.ip.size(); ++i) b[4 + i] = a.ip.data()[i] ^ out_[4 + i];
  return add(type, {b, 4 + a.ip.size()});
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
  // Hundreds and remainder travel in separate bytes: 420 becomes 4 and 20.
  std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100),
                                 static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

MessageBuilder& MessageBuilder::add_unknown_attributes(std::span<const std::uint16_t> types) {
  std::vector<std::uint8_t> v;
  for (auto t : types) put16(v, t);
  return add(attr::kUnknownAttributes, v);
}

MessageBuilder& MessageBuilder::add_channel_number(std::uint16_t channel) {
  // The number fills the first two bytes and the rest stay zero: 0x4001 is written as 40 01 00 00.
  return add_u32(attr::kChannelNumber, std::uint32_t(channel) << 16);
}

MessageBuilder& MessageBuilder::add_requested_transport(std::uint8_t protocol) {
  return add_u32(attr::kRequestedTransport, std::uint32_t(protocol) << 24);
}

MessageBuilder& MessageBuilder::add_requested_address_family(Family family) {
  return add_u32(attr::kRequestedAddressFamily, std::uint32_t(family == Family::V4 ? 1 : 2) << 24);
}

MessageBuilder& MessageBuilder::add_even_port(bool reserve_next) {
  std::uint8_t b = reserve_next ? 0x80 : 0;
  return add(attr::kEvenPort, {&b, 1});
}

MessageBuilder& MessageBuilder::add_message_integrity(std::span<const std::uint8_t> key) {
  const std::size_t covered = out_.size();
  // Counts the 4-byte attribute header and 20-byte MAC before hashing. With 32 bytes written the
  // length becomes 32 + 24 - 20 = 36, the value Message::verify_hmac() rebuilds; hashing under the
  // old length would fail there.
  set_length(covered + 24 - kHeaderSize);
  auto mac = hmac_sha1(key, {out_.data(), covered});
  return add(attr::kMessageIntegrity, mac);
}

MessageBuilder& MessageBuilder::add_message_integrity_sha256(std::span<const std::uint8_t> key) {
  const std::size_t covered = out_.size();
  // 36 is 4 + 32 for the untruncated MAC. When a message carries both kinds, the SHA-1 one goes
  // first, because Message::parse() ignores it after a SHA-256 one.
  set_length(covered + 36 - kHeaderSize);
  auto mac = hmac_sha256(key, {out_.data(), covered});
  return add(attr::kMessageIntegritySha256, mac);
}

MessageBuilder& MessageBuilder::add_fingerprint() {
  const std::size_t covered = out_.size();
  // The CRC must see the final length, so this attribute's 8 bytes are counted first.
  // Message::parse() rejects a message with anything after it.
  set_length(covered + 8 - kHeaderSize);
  return add_u32(attr::kFingerprint, crc32({out_.data(), covered}) ^ 0x5354554E);
}

}  // namespace stun

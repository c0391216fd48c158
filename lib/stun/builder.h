// Writes STUN messages. Attributes are appended in call order; MESSAGE-INTEGRITY and
// FINGERPRINT are computed over what precedes them, so add them last.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/stun/address.h"
#include "lib/stun/message.h"

namespace stun {

// Owns the message as it grows. The add methods return the builder itself, so calls chain, and a
// value that would push the message past its size limit throws std::length_error.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t method, Class cls, const TransactionId& id);

  MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view value);
  MessageBuilder& add_u32(std::uint16_t type, std::uint32_t value);
  MessageBuilder& add_u64(std::uint16_t type, std::uint64_t value);
  MessageBuilder& add_address(std::uint16_t type, const SocketAddress& a);
  MessageBuilder& add_xor_address(std::uint16_t type, const SocketAddress& a);
  MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);
  MessageBuilder& add_unknown_attributes(std::span<const std::uint16_t> types);
  MessageBuilder& add_channel_number(std::uint16_t channel);
  MessageBuilder& add_requested_transport(std::uint8_t protocol);
  MessageBuilder& add_requested_address_family(Family family);
  MessageBuilder& add_even_port(bool reserve_next);
  // Presence alone carries the meaning: four bytes of type and zero length, no value.
  MessageBuilder& add_flag(std::uint16_t type) { return add(type, {}); }

  MessageBuilder& add_message_integrity(std::span<const std::uint8_t> key);
  MessageBuilder& add_message_integrity_sha256(std::span<const std::uint8_t> key);
  MessageBuilder& add_fingerprint();

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  // Moves the buffer out and ends the builder's use: later adds would patch a header that is no
  // longer there.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void set_length(std::size_t body);
  // Header included. Bytes 2 and 3 hold the length of what follows the 20-byte header, written by
  // set_length().
  std::vector<std::uint8_t> out_;
};

}  // namespace stun

// Strict decoding of management messages. The protocol-buffer runtime keeps a known field that
// arrives with the wrong wire type as an unknown field; a management reply like that must fail
// instead, and the failure must say where. The check walks the bytes against the message's
// descriptor before the runtime parses them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <tl/expected.hpp>

namespace orvane::mgmt_client::proto {

inline constexpr int kMaxNesting = 100;

struct DecodeError {
  // The innermost message and field where decoding stopped; `field` is empty when the fault lies
  // outside any field (a broken key, truncated input).
  std::string message;
  std::string field;
  std::string reason;

  // "failed to decode Message.field: reason" (or "failed to decode Message: reason").
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Checks wire types, lengths, UTF-8 of text fields and nesting (at most kMaxNesting) of `bytes`
// as an encoding of `descriptor`. Unknown fields are skipped by their wire type.
tl::expected<void, DecodeError> check_wire(const google::protobuf::Descriptor& descriptor,
                                           std::string_view bytes);

// Length of the valid UTF-8 sequence at `p` (with `left` bytes available), 0 when invalid.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left);

// Checks, then parses into a fresh message.
template <typename T>
tl::expected<T, DecodeError> decode(std::string_view bytes) {
  auto checked = check_wire(*T::descriptor(), bytes);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  T message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return tl::unexpected(DecodeError{T::descriptor()->name(), {}, "malformed message"});
  }
  return message;
}

// Encodes into a string of exactly the encoded length.
std::string encode(const google::protobuf::MessageLite& message);

}  // namespace orvane::mgmt_client::proto

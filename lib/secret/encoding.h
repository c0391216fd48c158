// Strict base64 and hex, and the url-safe base64 of tokens. Errors name the offset of the first bad
// input, never the character, because the input is often a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/secret/secret.h"

namespace secret {

struct DecodeError {
  enum class Kind {
    BadLength,     // length is not a whole number of groups
    BadCharacter,  // a character outside the alphabet
    BadPadding,    // padding missing, misplaced or too long
    NonZeroTrailingBits,
  };
  Kind kind;
  std::size_t offset;  // offset into the input

  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Standard alphabet with padding ("RFC 4648 section 4").
std::string base64_encode(std::span<const std::uint8_t> data);
// Padding required, no white space, and the unused bits of the last group must be zero, so that
// every byte string has exactly one accepted text.
tl::expected<Bytes, DecodeError> base64_decode(std::string_view text);
// Decodes into a caller buffer of exactly `out.size()` bytes; any other decoded length is
// BadLength.
tl::expected<void, DecodeError> base64_decode_exact(std::string_view text,
                                                    std::span<std::uint8_t> out);

// URL- and file-safe alphabet ("-" and "_"), without padding ("RFC 4648 section 5"), as in
// tokens and PKCE challenges.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view text);

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> data);
// Either case; an odd length is BadLength.
tl::expected<Bytes, DecodeError> hex_decode(std::string_view text);

}  // namespace secret

// The JSON reader and writer of the configuration files. The reader keeps member order and the
// exact text of numbers no 64-bit type can hold; the writer produces the shared file layout
// (four-space indentation, UTF-8 kept, no final line feed), byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace orvane::mgmt_client::config {

using Json = nlohmann::ordered_json;

// Nesting of arrays and objects beyond this depth is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonError {
  enum class Kind {
    UnexpectedEnd,
    UnexpectedCharacter,
    TrailingCharacters,
    InvalidNumber,
    InvalidString,  // bad escape, lone surrogate, control character or invalid UTF-8
    TooDeep,
    NotSerializable,  // a value the writer cannot represent (invalid UTF-8, foreign binary)
  };
  Kind kind;
  std::size_t line = 0;  // 1-based position of the fault; 0 for writer faults
  std::size_t column = 0;

  // Fixed text with the position; never the input itself.
  std::string message() const;
};

// Parses one JSON text (RFC 8259). A repeated key keeps the first position and the last value.
tl::expected<Json, JsonError> parse_json(std::string_view text);

// Serialises in the file layout.
tl::expected<std::string, JsonError> write_json(const Json& value);

// A number whose text no 64-bit integer or finite double holds is kept as its text.
Json raw_number(std::string_view text);
bool is_raw_number(const Json& value);
std::string raw_number_text(const Json& value);

// Structural equality: objects compare without regard to member order; integers compare by
// value across signedness, and an integer never equals a float.
bool json_equal(const Json& a, const Json& b);

}  // namespace orvane::mgmt_client::config

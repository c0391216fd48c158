// Strict reading of the provider's JSON: one value with white space around it, members of the
// top-level object kept with their JSON type, nesting bounded. Texts land in wiping strings and
// the parser's scratch copy of each is zeroed; errors never quote the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/mgmt_client/auth/auth.h"
#include "lib/secret/secret.h"

namespace orvane::mgmt_client::auth::json {

inline constexpr std::size_t kMaxDepth = 64;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  std::int64_t integer = 0;    // Integer (negative values)
  std::uint64_t unsigned_ = 0;  // Unsigned
  secret::String text;         // String
  // Array: the direct elements that are strings (others as none), for audience lists.
  std::vector<std::optional<secret::String>> elements;
};

// "null", "a boolean", "an integer", "a floating point number", "a string", "a sequence",
// "a map"; for our own messages.
std::string_view describe(Value::Type type);

struct Member {
  std::string name;
  Value value;
};

// The document's top level: an object's members in order (duplicates kept), or the type of a
// non-object value.
struct Document {
  Value::Type type = Value::Type::Null;
  std::vector<Member> members;
};

tl::expected<Document, JsonError> parse(std::string_view text);

// A typed reader for objects of listed members: absent members keep their defaults, other
// members are skipped, a listed member twice, with null or with another type is an error.
class StructReader {
 public:
  StructReader(const Document& document, std::string_view struct_name)
      : document_(document), struct_name_(struct_name) {}

  tl::expected<void, JsonError> check_object() const;
  tl::expected<void, JsonError> string(std::string_view name, secret::String& out) const;
  tl::expected<void, JsonError> int64(std::string_view name, std::int64_t& out) const;
  tl::expected<void, JsonError> uint64(std::string_view name, std::uint64_t& out) const;

 private:
  tl::expected<const Value*, JsonError> find(std::string_view name) const;
  const Document& document_;
  std::string_view struct_name_;
};

}  // namespace orvane::mgmt_client::auth::json

/*
 * Reads JSON text in one pass through nlohmann's SAX events and then serves typed fields from the
 * result. Collector uses the nesting depth to decide whether an event sets the document's type, a
 * top-level member or an element of a member array, and a callback that returns false stops the
 * parse. StructReader looks members up by name in the resulting Document. Call check_object before
 * the field readers: a non-object has no members, so each field would pass as absent.
 */
#include "core/mgmt_client/auth/json_reader.h"

#include <nlohmann/json.hpp>

namespace orvane::mgmt_client::auth::json {
namespace {

using Json = nlohmann::json;

// Keeps only what the top level needs; deeper values are counted, not stored.
class Collector {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Document document;
  std::optional<JsonError> error;

  bool null() { return scalar(Value{}); }
  bool boolean(bool) { return scalar(typed(Value::Type::Bool)); }
  // The parser sends numbers with a minus sign here and other whole numbers to number_unsigned.
  // One too large for 64 bits, such as 18446744073709551616, arrives as a float and is later
  // refused as a wrong type.
  bool number_integer(number_integer_t v) {
    auto value = typed(Value::Type::Integer);
    value.integer = v;
    return scalar(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) {
    auto value = typed(Value::Type::Unsigned);
    value.unsigned_ = v;
    return scalar(std::move(value));
  }
  bool number_float(number_float_t, const string_t&) { return scalar(typed(Value::Type::Float)); }
  bool string(string_t& s) {
    // Depth 2 with the flag set means a direct element of a member array. The copy must be made
    // before scrub zeroes the source.
    if (depth_ == 2 && in_top_array_) {
      auto& elements = document.members.back().value.elements;
      elements.emplace_back(secret::String(s));
      scrub(s);
      return true;
    }
    auto value = typed(Value::Type::String);
    // Deeper texts are dropped and just their type goes on to scalar.
    if (depth_ <= 1) value.text.assign(s);
    scrub(s);
    return scalar(std::move(value));
  }
  bool binary(binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool key(string_t& k) {
    // The member starts as null and is filled by the value event that follows its key, which is
    // why scalar and open may use back().
    if (depth_ == 1) document.members.push_back({k, Value{}});  // only objects have keys
    scrub(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // Only the position is kept, because the library's own message can contain the last text read.
    // An error set earlier is not replaced.
    if (!error) error = JsonError{"syntax error at byte " + std::to_string(position)};
    return false;
  }

 private:
  static Value typed(Value::Type type) {
    Value v;
    v.type = type;
    return v;
  }
  static void scrub(string_t& s) { secret::wipe(s.data(), s.size()); }

  bool fail(std::string message) {
    if (!error) error = JsonError{std::move(message)};
    return false;
  }
  bool scalar(Value value) {
    if (depth_ == 0) {
      document.type = value.type;
    } else if (depth_ == 1 && top_object()) {
      document.members.back().value = std::move(value);
    } else if (depth_ == 2 && in_top_array_) {
      // A non-string element still takes a place: ["a",1,"b"] is kept as "a", none, "b".
      document.members.back().value.elements.emplace_back(std::nullopt);
    }
    return true;
  }
  bool open(Value::Type type) {
    // Tested before the increment, so 64 nested containers are accepted and the 65th stops the
    // parse.
    if (depth_ >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth));
    if (depth_ == 0) {
      document.type = type;
    } else if (depth_ == 1 && top_object()) {
      document.members.back().value = typed(type);
      in_top_array_ = type == Value::Type::Array;
    } else if (depth_ == 2 && in_top_array_) {
      // A container inside the array counts as one empty element; its contents are at depth 3 or
      // more and match no case.
      document.members.back().value.elements.emplace_back(std::nullopt);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // Back at depth 1 the member array has ended. Closing a container nested in it returns to
    // depth 2 and leaves the flag set.
    if (depth_ == 1) in_top_array_ = false;
    return true;
  }

  bool top_object() const { return document.type == Value::Type::Object; }

  std::size_t depth_ = 0;
  bool in_top_array_ = false;  // inside an array that is a member of the top-level object
};

}  // namespace

std::string_view describe(Value::Type type) {
  switch (type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "a boolean";
    case Value::Type::Integer:
    case Value::Type::Unsigned:
      return "an integer";
    case Value::Type::Float:
      return "a floating point number";
    case Value::Type::String:
      return "a string";
    case Value::Type::Array:
      return "a sequence";
    case Value::Type::Object:
      return "a map";
  }
  return "a value";
}

tl::expected<Document, JsonError> parse(std::string_view text) {
  Collector collector;
  // strict makes anything but white space after the value an error, so two documents in a row are
  // refused.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &collector,
                                  Json::input_format_t::json, /*strict=*/true);
  if (!ok || collector.error)
    return tl::unexpected(collector.error.value_or(JsonError{"invalid JSON document"}));
  return std::move(collector.document);
}

tl::expected<void, JsonError> StructReader::check_object() const {
  if (document_.type == Value::Type::Object) return {};
  return tl::unexpected(JsonError{"invalid type: " + std::string(describe(document_.type)) +
                                  ", expected struct " + std::string(struct_name_)});
}

// Success with a null pointer means the member is absent. The scan goes on after a match to catch
// a duplicate. The pointer refers into the document, which must outlive its use.
tl::expected<const Value*, JsonError> StructReader::find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& member : document_.members) {
    if (member.name != name) continue;
    if (found) return tl::unexpected(JsonError{"duplicate field `" + std::string(name) + "`"});
    found = &member.value;
  }
  return found;
}

namespace {
JsonError wrong_type(std::string_view name, const Value& value, std::string_view expected) {
  return {"invalid type: " + std::string(describe(value.type)) + ", expected " +
          std::string(expected) + " for field `" + std::string(name) + "`"};
}
}  // namespace

tl::expected<void, JsonError> StructReader::string(std::string_view name,
                                                   secret::String& out) const {
  auto value = find(name);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return {};
  if ((*value)->type != Value::Type::String)
    return tl::unexpected(wrong_type(name, **value, "a string"));
  // Reached only for a present string, so out keeps its former value when the member is absent or
  // wrong.
  out = (*value)->text;
  return {};
}

tl::expected<void, JsonError> StructReader::int64(std::string_view name, std::int64_t& out) const {
  auto value = find(name);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return {};
  const Value& v = **value;
  if (v.type == Value::Type::Integer) {
    // Negative values come as Integer, others as Unsigned, so both must be handled.
    // 9223372036854775807 is accepted; one more is reported as out of range.
    out = v.integer;
  } else if (v.type == Value::Type::Unsigned &&
             v.unsigned_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.unsigned_);
  } else if (v.type == Value::Type::Unsigned) {
    return tl::unexpected(JsonError{"integer out of range for field `" + std::string(name) + "`"});
  } else {
    return tl::unexpected(wrong_type(name, v, "i64"));
  }
  return {};
}

tl::expected<void, JsonError> StructReader::uint64(std::string_view name,
                                                   std::uint64_t& out) const {
  auto value = find(name);
  if (!value) return tl::unexpected(value.error());
  if (!*value) return {};
  const Value& v = **value;
  if (v.type == Value::Type::Unsigned) {
    out = v.unsigned_;
  } else if (v.type == Value::Type::Integer) {
    // Kept apart from the wrong type case, whose message would otherwise complain of an integer
    // where an integer is expected.
    return tl::unexpected(JsonError{"negative integer for field `" + std::string(name) + "`"});
  } else {
    return tl::unexpected(wrong_type(name, v, "u64"));
  }
  return {};
}

}  // namespace orvane::mgmt_client::auth::json

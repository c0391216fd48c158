// The JSON of the store's own files: a strict reader (one value, JSON white space after it, no
// repeated member, bounded nesting) and the two writers whose bytes the files fix, compact and
// indented by two spaces, neither with a final line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::store::json_io {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

// Nothing when the text is not exactly one JSON value (trailing space, tab, line feed and
// carriage return allowed), repeats a member name within one object, is not UTF-8 or nests
// deeper than `kMaxDepth`.
std::optional<Json> parse_strict(std::string_view text);

// No white space, members in order, UTF-8 kept as it is. Nothing when a text is not UTF-8.
std::optional<std::string> compact(const Json& value);
// Appends `text` as a JSON string with the standard escapes (quote, backslash, \b \f \n \r \t,
// other control characters as \u00xx); false, with `out` unchanged, when it is not UTF-8.
bool append_string(std::string& out, std::string_view text);
// Two-space indentation, ": " after a name, an empty object as {}.
std::optional<std::string> indented(const Json& value);

}  // namespace orvane::store::json_io

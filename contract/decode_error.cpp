/*
 * Builds the texts of a decoding error: `message` gives the whole path and the description, while
 * `redacted` keeps only the kind and the name that `member` cuts out of the path.
 */
#include "contract/decode_error.h"

namespace orvane::contract {

std::string_view kindText(DecodeError::Kind kind) {
  switch (kind) {
    case DecodeError::Kind::missingMember:
      return "missing member";
    case DecodeError::Kind::nullValue:
      return "null value";
    case DecodeError::Kind::typeMismatch:
      return "type mismatch";
    case DecodeError::Kind::dataCorrupted:
      return "data corrupted";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compilers
  // can warn when a new kind is left out.
  return "decoding error";
}

// Takes what follows the last dot, then cuts at the first bracket: `status.nsGroups[2]` becomes
// `nsGroups[2]` and then `nsGroups`. A path that is only an index, such as `[0]`, gives an empty
// name, which `redacted` leaves out.
std::string DecodeError::member() const {
  auto dot = path.find_last_of('.');
  std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
  auto bracket = last.find('[');
  return bracket == std::string::npos ? last : last.substr(0, bracket);
}

std::string DecodeError::message() const {
  std::string text(kindText(kind));
  text += " at ";
  text += path.empty() ? std::string("top level") : path;
  if (!description.empty()) {
    text += ": ";
    text += description;
  }
  return text;
}

std::string DecodeError::redacted() const {
  std::string text(kindText(kind));
  auto name = member();
  if (!name.empty()) {
    text += " at ";
    text += name;
  }
  return text;
}

}  // namespace orvane::contract

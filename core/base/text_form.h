// The redacted log text of records: "Name { entry: value, ... }".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The text in double quotes, with quotes, backslashes, control characters, characters that
// do not print and combining marks escaped, so that a log line shows exactly what is there.
std::string debug_quoted(std::string_view text);

inline constexpr std::string_view kRedactedText = "[redacted]";

class TextForm {
 public:
  explicit TextForm(std::string_view type_name);

  TextForm& raw(std::string_view name, std::string_view rendered);
  TextForm& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  TextForm& number(std::string_view name, std::int64_t value);
  TextForm& unsigned_number(std::string_view name, std::uint64_t value);
  TextForm& quoted(std::string_view name, std::string_view value) {
    return raw(name, debug_quoted(value));
  }
  TextForm& redacted(std::string_view name) { return quoted(name, kRedactedText); }

  std::string finish();

 private:
  std::string text_;
  bool first_ = true;
};

// "None" or "Some(<rendered>)".
std::string render_optional(const std::optional<std::string>& rendered);

}  // namespace orvane

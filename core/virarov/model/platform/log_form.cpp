/*
 * Builds log text: escaped strings, durations, optional values and the "Name { field: value }"
 * form of a record. LogForm gathers the fields in one string through raw, which the typed adders
 * end in, and finish adds the name and braces without changing the object.
 */
#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters; as unsigned they reach the output unchanged, which keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string duration_form(std::chrono::nanoseconds value) {
  const auto ns = value.count();
  // Magnitude in unsigned arithmetic, so that the most negative value needs no special case.
  const auto u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const std::string sign = ns < 0 ? "-" : "";
  // The largest unit that keeps the value at or above one, with the remainder as a fraction
  // without trailing zeros.
  struct Unit {
    std::uint64_t size;
    std::string_view suffix;
    int digits;
  };
  // Ordered from largest to smallest, because the loop takes the first unit that fits; digits is
  // the number of decimal places the unit's remainder can fill.
  constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& unit : units) {
    if (u < unit.size) continue;
    std::string text = std::to_string(u / unit.size);
    if (const auto rest = u % unit.size; rest != 0) {
      // Padding keeps the leading zeros: 1'050'000 ns leaves a remainder of 50'000, padded to
      // 050000 and trimmed to 05, giving 1.05ms instead of 1.5ms. The remainder is not zero, so
      // trimming stops at a digit.
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return sign + text + std::string(unit.suffix);
  }
  return sign + std::to_string(u) + "ns";
}

std::string optional_form(const std::optional<std::string>& rendered) {
  return rendered ? "Some(" + *rendered + ")" : "None";
}

LogForm::LogForm(std::string_view type_name) : name_(type_name) {}

// Inserts the rendered text without quoting or escaping, so nested forms stay readable; free text
// belongs in text().
LogForm& LogForm::raw(std::string_view name, std::string_view rendered) {
  if (!fields_.empty()) fields_ += ", ";
  fields_.append(name);
  fields_ += ": ";
  fields_.append(rendered);
  return *this;
}

LogForm& LogForm::number(std::string_view name, std::uint64_t value) {
  return raw(name, std::to_string(value));
}

LogForm& LogForm::signed_number(std::string_view name, std::int64_t value) {
  return raw(name, std::to_string(value));
}

LogForm& LogForm::non_exhaustive() {
  non_exhaustive_ = true;
  return *this;
}

std::string LogForm::finish() const {
  // A form without fields is the bare name, or "Name { .. }" when marked as partial.
  if (fields_.empty()) return non_exhaustive_ ? name_ + " { .. }" : name_;
  return name_ + " { " + fields_ + (non_exhaustive_ ? ", .. }" : " }");
}

}  // namespace orvane::virarov::model

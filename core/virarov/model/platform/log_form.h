// The engine's log forms: "Name { field: value, ... }" with presence flags, counts and
// "[redacted]" in place of ids, keys, addresses and domains. Every engine record prints only
// through the `log_form` overload its header declares; the formatter below makes fmt and spdlog
// use it, so a record can never be printed whole by accident.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane::virarov::model {

inline constexpr std::string_view kRedacted = "[redacted]";

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// A duration as a log shows it: "0ns", "250ms", "1.5s", "3600s".
std::string duration_form(std::chrono::nanoseconds value);

// "None", or "Some(<rendered>)".
std::string optional_form(const std::optional<std::string>& rendered);

template <typename T, typename Render>
std::string optional_form(const std::optional<T>& value, Render render) {
  if (!value) return "None";
  return optional_form(std::optional<std::string>(render(*value)));
}

class LogForm {
 public:
  explicit LogForm(std::string_view type_name);

  LogForm& raw(std::string_view name, std::string_view rendered);
  LogForm& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  LogForm& number(std::string_view name, std::uint64_t value);
  LogForm& signed_number(std::string_view name, std::int64_t value);
  LogForm& count(std::string_view name, std::size_t value) { return number(name, value); }
  LogForm& text(std::string_view name, std::string_view value) { return raw(name, quoted(value)); }
  LogForm& redacted(std::string_view name) { return text(name, kRedacted); }
  // Marks the form as showing only part of the value: "Name { .. }".
  LogForm& non_exhaustive();

  // "Name" alone when no field was added.
  std::string finish() const;

 private:
  std::string name_;
  std::string fields_;
  bool non_exhaustive_ = false;
};

template <typename T>
concept HasLogForm = requires(const T& value) {
  { log_form(value) } -> std::convertible_to<std::string>;
};

}  // namespace orvane::virarov::model

template <orvane::virarov::model::HasLogForm T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    const std::string text = log_form(value);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};

// Formatting that shows only redacted forms. The secret types print "[redacted]" through fmt, as
// they do through streams; a type with a `redacted()` member (component errors, records that
// carry tokens or endpoints) prints that form, so logging it can never show the full one.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "lib/secret/secret.h"

namespace logging {

template <typename T>
concept HasRedactedForm = requires(const T& value) {
  { value.redacted() } -> std::convertible_to<std::string_view>;
};

}  // namespace logging

template <>
struct fmt::formatter<secret::Bytes> : fmt::formatter<std::string_view> {
  auto format(const secret::Bytes&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(secret::kRedacted, ctx);
  }
};

template <>
struct fmt::formatter<secret::String> : fmt::formatter<std::string_view> {
  auto format(const secret::String&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(secret::kRedacted, ctx);
  }
};

template <std::size_t N>
struct fmt::formatter<secret::Array<N>> : fmt::formatter<std::string_view> {
  auto format(const secret::Array<N>&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(secret::kRedacted, ctx);
  }
};

template <logging::HasRedactedForm T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(value.redacted()), ctx);
  }
};

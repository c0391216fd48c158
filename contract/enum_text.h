// Plain enumerations of the channel travel as one exact, case-sensitive text. Each enumeration
// declares its cases in wire order from 0 and lists their texts in an `EnumText` table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::contract {

template <typename E>
struct EnumText;  // static constexpr std::array<std::string_view, N> names;

template <typename E>
concept TextEnum = requires {
  EnumText<E>::names;
};

// Enumerations that read every unrecognised text as one fallback case.
template <typename E>
concept FallbackEnum = TextEnum<E> && requires {
  EnumText<E>::fallback;
};

template <TextEnum E>
constexpr std::string_view rawValue(E value) {
  return EnumText<E>::names[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> enumFromRaw(std::string_view text) {
  const auto& names = EnumText<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <TextEnum E>
constexpr auto allCases() {
  std::array<E, EnumText<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

}  // namespace orvane::contract

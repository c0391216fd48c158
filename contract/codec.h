// JSON coding of the channel's records. Every record of this library that has a JSON form
// provides both functions; nothing else of the JSON library shows through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "contract/decode_error.h"

namespace orvane::contract {

// Decoders take at most this many bytes and this depth of nested arrays and objects.
inline constexpr std::size_t kMaxInputBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNestingDepth = 64;

template <typename T>
std::string encodeJson(const T& value);

template <typename T>
tl::expected<T, DecodeError> decodeJson(std::string_view text);

}  // namespace orvane::contract

// Declares, in a record's header, that the record has a JSON form.
#define ORVANE_CONTRACT_DECLARE_JSON(Type)         \
  template <>                                      \
  std::string encodeJson<Type>(const Type& value); \
  template <>                                      \
  tl::expected<Type, DecodeError> decodeJson<Type>(std::string_view text);

namespace orvane::contract {}  // namespace orvane::contract

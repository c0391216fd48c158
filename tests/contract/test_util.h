// Helpers shared by the contract's tests.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "contract/codec.h"

namespace orvane::contract::testing {

// Decodes `text` as T, expecting success, and returns the value.
template <typename T>
T decodeOk(std::string_view text) {
  auto value = decodeJson<T>(text);
  EXPECT_TRUE(value.has_value()) << text << " -> " << (value ? "" : value.error().message());
  if (!value) throw std::runtime_error("decode failed");
  return *value;
}

// Decodes `text`, expecting it to be written back with the same members in the same order.
template <typename T>
void expectRoundTrip(std::string_view text) {
  auto value = decodeJson<T>(text);
  ASSERT_TRUE(value.has_value()) << text << " -> " << value.error().message();
  EXPECT_EQ(encodeJson(*value), text);
  auto again = decodeJson<T>(encodeJson(*value));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *value) << text;
}

struct BadCase {
  std::string input;
  DecodeError::Kind kind;
  std::string path;  // full coding path of the failing member
};

inline std::ostream& operator<<(std::ostream& os, const BadCase& c) {
  return os << c.input;
}

template <typename T>
void expectRefused(const BadCase& c) {
  auto value = decodeJson<T>(c.input);
  ASSERT_FALSE(value.has_value()) << c.input;
  EXPECT_EQ(value.error().kind, c.kind) << c.input << " -> " << value.error().message();
  EXPECT_EQ(value.error().path, c.path) << c.input << " -> " << value.error().message();
}

}  // namespace orvane::contract::testing

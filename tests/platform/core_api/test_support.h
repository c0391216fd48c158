#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/secret/encoding.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api::testing {

inline std::vector<std::uint8_t> bytesOf(std::string_view hex) {
  auto decoded = secret::hex_decode(hex);
  EXPECT_TRUE(decoded.has_value()) << hex;
  if (!decoded) return {};
  return {decoded->span().begin(), decoded->span().end()};
}

inline CoreBuffer bufferOf(std::string_view hex) {
  return copyToCoreBuffer(bytesOf(hex));
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  return secret::hex_encode(bytes);
}

// Takes the buffer over and returns its bytes as hex.
inline std::string takeHex(CoreBuffer buffer) {
  std::string hex = secret::hex_encode(bufferBytes(buffer));
  freeCoreBuffer(buffer);
  return hex;
}

}  // namespace orvane::core_api::testing

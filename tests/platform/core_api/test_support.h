#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/secret/encoding.h"
#include "platform/core_api/core_call.h"
#include "tests/support/core_probe/probe_flat.h"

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

// The probe object of the test build: a core object reached through its flat functions.
struct ProbeFlat {
  static std::uint64_t clone(std::uint64_t h) {
    return makeCoreCallOrDie(
        [&](CallStatus* s) { return orvane_client_core_fn_clone_probe(h, s); });
  }
  static void free(std::uint64_t h) {
    makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_probe(h, s); });
  }
};

}  // namespace orvane::core_api::testing

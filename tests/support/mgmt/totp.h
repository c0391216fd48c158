// Authenticator-app codes for the fake management service: a real base32 secret and the
// six-digit time-based code of RFC 6238 (HMAC-SHA-1, 30-second steps).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mgmt_test {

// 20 random bytes in base32 (RFC 4648 alphabet, no padding).
std::string new_totp_secret();
// The code of one time step; empty when the secret is not base32.
std::string totp_code(std::string_view base32_secret, std::uint64_t step);
// True when `code` is the code of the current step or of one step either side.
bool totp_matches(std::string_view base32_secret, std::string_view code,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace mgmt_test

// SHA-256 as the store writes it: 64 lowercase hex digits, of one text or of a list of parts each
// framed by its length (64-bit little-endian) so that no two lists share a digest.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orvane::store::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string framed_sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace orvane::store::digest

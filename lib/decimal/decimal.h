// Strict decimal numbers from outside text: identifiers and counters read back from messages
// and files, where a lenient parse (spaces, hex, a wrapped value) would read another number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace decimal {

// An unsigned 64-bit decimal: an optional "+", then ASCII digits only; "-" followed by zeros
// alone reads as 0. Empty text, any other character and a value above 2^64-1 give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace decimal

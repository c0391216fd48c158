/*
 * Parses unsigned 64-bit decimal text strictly, giving up at the first bad character.
 */
#include "lib/decimal/decimal.h"

#include <limits>

namespace decimal {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap: with 1844674407370955161 held, a digit 5
    // passes and a digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace decimal

/*
 * Checks strict parsing of decimal text into an unsigned 64-bit number, where text that is not
 * wholly a number in range gives no value.
 */
#include "lib/decimal/decimal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Decimal, StrictUnsigned64) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // The largest value is accepted even with a leading zero, so length alone does not decide
  // overflow; one more is refused. The embedded zero byte needs an explicit length, or the string
  // would end after "1" and parse.
  const std::vector<Case> cases{
      {"0", 0},
      {"+12", 12},
      {"007", 7},
      {"-0", 0},
      {"-000", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"018446744073709551615", 18446744073709551615ull},
      // Refused: a sign alone or twice, a negative, spaces, other digits and bases, overflow.
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal::parse_u64(c.text), c.value) << c.text;
}

}  // namespace

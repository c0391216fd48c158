// The typed reader's rules, exercised through small records.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "contract/memory_stats.h"
#include "contract/tunnel_state.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using testing::expectRefused;
using Kind = DecodeError::Kind;

// The target is an unsigned 64-bit field: 2^64 - 1 must be read without loss and 2^64 refused. A
// number that does not fit is corrupt data, while a quoted "1" is a type mismatch. Null and
// absence have kinds of their own, and a fault at the root has an empty path.
TEST(JsonReader, IntegersAreExact) {
  auto max = testing::decodeOk<MemoryStatsDTO>(
      R"({"footprintBytes":18446744073709551615,"availableBytes":0,"residentBytes":1e3})");
  EXPECT_EQ(max.footprintBytes, 18446744073709551615ull);
  EXPECT_EQ(max.residentBytes, 1000u);
  const BadCase cases[] = {
      {R"({"footprintBytes":18446744073709551616,"availableBytes":0,"residentBytes":0})",
       Kind::dataCorrupted, "footprintBytes"},
      {R"({"footprintBytes":-1,"availableBytes":0,"residentBytes":0})", Kind::dataCorrupted,
       "footprintBytes"},
      {R"({"footprintBytes":1.5,"availableBytes":0,"residentBytes":0})", Kind::dataCorrupted,
       "footprintBytes"},
      {R"({"footprintBytes":"1","availableBytes":0,"residentBytes":0})", Kind::typeMismatch,
       "footprintBytes"},
      {R"({"footprintBytes":null,"availableBytes":0,"residentBytes":0})", Kind::nullValue,
       "footprintBytes"},
      {R"({"footprintBytes":1,"residentBytes":0})", Kind::missingMember, "availableBytes"},
      {R"([1,2,3])", Kind::typeMismatch, ""},
      {R"(null)", Kind::nullValue, ""},
  };
  for (const auto& c : cases) expectRefused<MemoryStatsDTO>(c);
}

TEST(JsonReader, WholeNumbersInAnyNotationReadExactly) {
  // The figure goes in unquoted and the other two members are 0, so a refusal can come only from
  // the figure.
  auto stats = [](std::string_view figure) {
    return decodeJson<MemoryStatsDTO>(R"({"footprintBytes":)" + std::string(figure) +
                                      R"(,"availableBytes":0,"residentBytes":0})");
  };
  // What counts is the value, not the notation: 2500e-2 is 25 because the digits shifted out are
  // zeros. Zero stays zero whatever its exponent, even one too large for a 32-bit int.
  const std::pair<const char*, std::uint64_t> whole[] = {
      {"9007199254740993.0", 9007199254740993ull},  // a double would read 9007199254740992
      {"18446744073709551615.0", 18446744073709551615ull},
      {"1.5e1", 15},
      {"2500e-2", 25},
      {"-0.0", 0},
      {"0e99999999999", 0},
  };
  for (const auto& [text, value] : whole) {
    auto decoded = stats(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(decoded->footprintBytes, value) << text;
  }
  // 9007199254740992.5 would round to a whole number in a double, so the fraction has to be found
  // in the digits. 1.8446744073709551616e19 is exactly 2^64, one too many.
  for (const char* text : {"1.25e1", "1e-2", "9007199254740992.5", "1.8446744073709551616e19",
                           "1e20", "1e99999999999"}) {
    auto decoded = stats(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().kind, Kind::dataCorrupted) << text;
  }
  auto routes = [](std::string_view added) {
    return decodeJson<TunnelState>(R"({"type":"routesChanged","added":)" + std::string(added) +
                                   R"(,"removed":0})");
  };
  // The lowest signed value has a magnitude one above the highest positive one, so reading the
  // digits as a positive int64 and then negating would fail here.
  EXPECT_EQ(routes("-9223372036854775808.0").value(),
            TunnelState::routesChanged(std::numeric_limits<std::int64_t>::min(), 0));
  EXPECT_FALSE(routes("-9223372036854775809.0").has_value());
}

TEST(JsonReader, LimitsHoldAtTheirEdges) {
  // The 2 is the closing quote and brace. The total must cover those and the head, or the unsigned
  // subtraction wraps. The reader passes over the unknown member "pad".
  auto padded = [](std::size_t total) {
    std::string head = R"({"type":"disconnected","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  EXPECT_TRUE(decodeJson<TunnelState>(padded(kMaxInputBytes)).has_value());
  EXPECT_FALSE(decodeJson<TunnelState>(padded(kMaxInputBytes + 1)).has_value());
  // The object is itself one level, so only depth - 1 arrays go inside: depth 3 gives {"x":[[]]}
  // beside the type.
  auto nested = [](std::size_t depth) {
    return R"({"type":"disconnected","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decodeJson<TunnelState>(nested(kMaxNestingDepth)).has_value());
  EXPECT_FALSE(decodeJson<TunnelState>(nested(kMaxNestingDepth + 1)).has_value());
  auto since = [](std::string_view seconds) {
    return decodeJson<TunnelState>(R"({"type":"connected","since":)" + std::string(seconds) + "}");
  };
  // Dates run from -9999-01-01 00:00:00 UTC up to, not including, 10000-01-01.
  EXPECT_TRUE(since("-377705203200").has_value());
  // The last second of the year 9999 counts with its fraction, so 253402300799.5 is in and
  // 253402300800 is out.
  EXPECT_TRUE(since("253402300799.5").has_value());
  EXPECT_FALSE(since("-377705203200.5").has_value());
  EXPECT_FALSE(since("253402300800").has_value());
}

TEST(JsonReader, BoundsInputAndNeverQuotesIt) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  std::string huge = R"({"type":"disconnected","pad":")" + std::string(kMaxInputBytes, 'x') + "\"}";
  // The first input is an array where an object is due, so without the depth check it would be a
  // type mismatch. The secret one lacks its closing quote, so the parser fails while holding the
  // text that must not leak.
  const std::string bad[] = {deep,
                             huge,
                             R"({"type":"connected","since":1e999})",
                             R"({"type":"SECRET-MARKER)",
                             "{\"type\":\"\xff\"}",
                             ""};
  for (const auto& input : bad) {
    auto state = decodeJson<TunnelState>(input);
    ASSERT_FALSE(state.has_value()) << input.substr(0, 40);
    EXPECT_EQ(state.error().kind, Kind::dataCorrupted);
    EXPECT_EQ(state.error().message().find("SECRET"), std::string::npos);
  }
  // Brackets inside strings do not count towards the nesting depth.
  std::string braces = R"({"type":"disconnected","x":")" + std::string(200, '[') + "\"}";
  EXPECT_TRUE(decodeJson<TunnelState>(braces).has_value());
}

TEST(JsonReader, ErrorTextsNameKindAndPathOnly) {
  // The code is a number where text is due. The full message gives the whole path, the redacted
  // one only its last member.
  auto error =
      decodeJson<TunnelState>(R"({"type":"failed","reason":{"type":"engine","code":1}})").error();
  EXPECT_EQ(error.path, "reason.code");
  EXPECT_EQ(error.member(), "code");
  EXPECT_EQ(error.message(), "type mismatch at reason.code");
  EXPECT_EQ(error.redacted(), "type mismatch at code");
}

}  // namespace
}  // namespace orvane::contract

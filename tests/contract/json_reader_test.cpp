// The typed reader's rules, exercised through small records.
#include <string>

#include <gtest/gtest.h>

#include "contract/memory_stats.h"
#include "contract/tunnel_state.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using testing::expectRefused;
using Kind = DecodeError::Kind;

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

TEST(JsonReader, BoundsInputAndNeverQuotesIt) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  std::string huge = R"({"type":"disconnected","pad":")" + std::string(kMaxInputBytes, 'x') + "\"}";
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
  auto error =
      decodeJson<TunnelState>(R"({"type":"failed","reason":{"type":"engine","code":1}})").error();
  EXPECT_EQ(error.path, "reason.code");
  EXPECT_EQ(error.member(), "code");
  EXPECT_EQ(error.message(), "type mismatch at reason.code");
  EXPECT_EQ(error.redacted(), "type mismatch at code");
}

}  // namespace
}  // namespace orvane::contract

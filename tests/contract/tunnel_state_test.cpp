/*
 * Exercises the JSON coding, equality and text forms of the tunnel state, and the raw names of the
 * storage migration reasons. Literal texts go through the shared decode helpers, and states built
 * by the factories are compared with what was decoded or printed. Accepted texts must come back
 * unchanged, refused ones must fail with the stated kind and path, and the printed forms must
 * leave out messages and account ids. Each test builds its own values, so none depends on another.
 */
#include <gtest/gtest.h>

#include "contract/tunnel_state.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;
using Reason = TunnelState::FailureReason;

TEST(TunnelState, ExamplesRoundTrip) {
  // The helper compares texts, so members must be in the encoder's order. Route counts are signed,
  // down to -9223372036854775808, the lowest 64-bit value, and an absent "since" or
  // previousAccountId must stay absent.
  for (
      const char* text : {
          R"({"type":"connected","since":1.5})",
          R"({"type":"connected"})",
          R"({"type":"routesChanged","added":3,"removed":0})",
          R"({"type":"routesChanged","added":-3,"removed":-9223372036854775808})",
          R"({"type":"failed","reason":{"type":"storageMigrationRequired","reason":"StaleInspection"}})",
          R"({"type":"failed","reason":{"type":"noTenantMemberships"}})",
          R"({"type":"failed","reason":{"type":"engine","code":"E1","message":"m"}})",
          R"({"type":"failed","reason":{"type":"stranded","targetAccountId":"b"}})",
          R"({"type":"failed","reason":{"type":"stranded","previousAccountId":"a","targetAccountId":"b"}})",
          R"({"type":"offline"})",
      }) {
    testing::expectRoundTrip<TunnelState>(text);
  }
}

TEST(TunnelState, DatesAreSecondsSince1970) {
  // Zero is a real date: it is written as 0, also read from 0.0, and must not be confused with the
  // missing date that null yields.
  auto epoch = TunnelState::connected(Date::fromSecondsSince1970(0));
  EXPECT_EQ(encodeJson(epoch), R"({"type":"connected","since":0})");
  EXPECT_EQ(testing::decodeOk<TunnelState>(R"({"type":"connected","since":0.0})"), epoch);
  EXPECT_EQ(testing::decodeOk<TunnelState>(R"({"type":"connected","since":null})"),
            TunnelState::connected(std::nullopt));
  EXPECT_NE(epoch, TunnelState::connected(std::nullopt));
  // Members the case does not read are never examined.
  EXPECT_EQ(testing::decodeOk<TunnelState>(R"({"type":"disconnected","since":5,"reason":{}})"),
            TunnelState::disconnected());
}

TEST(TunnelState, RefusesBadInput) {
  // A null type has its own kind, distinct from a missing one. The value 1e300 is a number, hence
  // the right type, but is refused as a date. Errors inside the failure reason carry the outer
  // member in their path, as in "reason.code".
  const BadCase cases[] = {
      {R"({})", Kind::missingMember, "type"},
      {R"({"type":null})", Kind::nullValue, "type"},
      {R"({"type":1})", Kind::typeMismatch, "type"},
      {R"({"type":"Connected"})", Kind::dataCorrupted, "type"},
      {R"({"type":"routesChanged","added":1})", Kind::missingMember, "removed"},
      {R"({"type":"failed"})", Kind::missingMember, "reason"},
      {R"({"type":"connected","since":"2020-01-01T00:00:00Z"})", Kind::typeMismatch, "since"},
      {R"({"type":"connected","since":1e300})", Kind::dataCorrupted, "since"},
      {R"({"type":"failed","reason":{"type":"engine","message":"m"}})", Kind::missingMember,
       "reason.code"},
      {R"({"type":"failed","reason":{"type":"storageMigrationRequired","reason":"staleInspection"}})",
       Kind::dataCorrupted, "reason.reason"},
      {R"({"type":"failed","reason":{"type":"stranded"}})", Kind::missingMember,
       "reason.targetAccountId"},
  };
  for (const auto& c : cases) testing::expectRefused<TunnelState>(c);
}

TEST(TunnelState, TextFormsHideSecrets) {
  struct Row {
    TunnelState state;
    const char* text;
  };
  // MARKER fills the fields that must not be printed. An engine failure shows its code but not its
  // message. A stranded failure prints the same text with or without a previous account, so the
  // label does not reveal whether there was one.
  const Row rows[] = {
      {TunnelState::connected(Date::fromSecondsSince1970(12)), "connected"},
      {TunnelState::failed(Reason::engine("E42", "MARKER")), "failed(engine(code:E42))"},
      {TunnelState::failed(Reason::stranded("MARKER", "MARKER")),
       "failed(stranded(previousAccountId:<redacted>,targetAccountId:<redacted>))"},
      {TunnelState::failed(Reason::stranded(std::nullopt, "MARKER")),
       "failed(stranded(previousAccountId:<redacted>,targetAccountId:<redacted>))"},
      {TunnelState::failed(
           Reason::storageMigrationRequired(StorageMigrationReasonDTO::staleInspection)),
       "failed(storageMigrationRequired(StaleInspection))"},
      {TunnelState::routesChanged(3, 0), "routesChanged(added:3,removed:0)"},
      {TunnelState::routesChanged(-1, -2), "routesChanged(added:-1,removed:-2)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.state.logLabel(), row.text);
    EXPECT_EQ(row.state.description(), row.text);
  }
  // The message is hidden from the text forms but still takes part in equality.
  EXPECT_NE(Reason::engine("c", "m1"), Reason::engine("c", "m2"));
}

TEST(StorageMigrationReason, TextValues) {
  EXPECT_EQ(enumFromRaw<StorageMigrationReasonDTO>("AmbiguousScope"),
            StorageMigrationReasonDTO::ambiguousScope);
  // Lookup uses the exact raw text, not the name of the case: "AmbiguousScope" is found and
  // "ambiguousScope" is not. The decoder below is equally strict.
  EXPECT_EQ(enumFromRaw<StorageMigrationReasonDTO>("ambiguousScope"), std::nullopt);
  EXPECT_EQ(enumFromRaw<StorageMigrationReasonDTO>("IOFailure"), std::nullopt);
  EXPECT_EQ(enumFromRaw<StorageMigrationReasonDTO>("invalidData"), std::nullopt);
  EXPECT_FALSE(decodeJson<StorageMigrationReasonDTO>(R"("ambiguousScope")").has_value());
  auto cases = allCases<StorageMigrationReasonDTO>();
  // ASSERT stops the test before front and back could be called on an empty list.
  ASSERT_EQ(cases.size(), 5u);
  EXPECT_EQ(cases.front(), StorageMigrationReasonDTO::ambiguousScope);
  EXPECT_EQ(cases.back(), StorageMigrationReasonDTO::ioFailure);
}

}  // namespace
}  // namespace orvane::contract

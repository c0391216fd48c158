/*
 * Checks how sign-in completions, identities and their enumerations are read, written and printed.
 * A completion always needs a kind, matched exactly, while its identity is optional; once an
 * identity is given, it must have an email. The flags on a completion are derived from its kind,
 * and text forms replace emails and addresses with a redaction mark.
 */
#include <gtest/gtest.h>

#include "contract/auth_ipc.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;

TEST(SignIn, CompletionCoding) {
  testing::expectRoundTrip<SsoAuthCompletionDTO>(R"({"kind":"ordinaryLogin"})");
  testing::expectRoundTrip<SsoAuthCompletionDTO>(
      R"({"kind":"tenantSelectionRequired","identity":{"email":"a@b"}})");
  // A null identity reads as absent, and encoding then omits the member, so null does not survive
  // a round trip.
  auto nullIdentity =
      testing::decodeOk<SsoAuthCompletionDTO>(R"({"kind":"ordinaryLogin","identity":null})");
  EXPECT_EQ(nullIdentity, (SsoAuthCompletionDTO{SsoAuthCompletionKind::ordinaryLogin, {}}));
  EXPECT_EQ(nullIdentity.description(), "SsoAuthCompletionDTO(kind: ordinaryLogin, identity: nil)");
  EXPECT_EQ(encodeJson(nullIdentity), R"({"kind":"ordinaryLogin"})");
  EXPECT_EQ(testing::decodeOk<SsoIdentityDTO>(R"({"email":"","x":1})").email, "");

  // A null email is reported as nullValue, apart from the missingMember given when it is left out.
  const BadCase cases[] = {
      {R"({"identity":{"email":"a"}})", Kind::missingMember, "kind"},
      {R"({"kind":"OrdinaryLogin"})", Kind::dataCorrupted, "kind"},
      {R"({"kind":7})", Kind::typeMismatch, "kind"},
      {R"({"kind":"ordinaryLogin","identity":{}})", Kind::missingMember, "identity.email"},
      {R"({"kind":"ordinaryLogin","identity":{"email":null}})", Kind::nullValue, "identity.email"},
  };
  for (const auto& c : cases) testing::expectRefused<SsoAuthCompletionDTO>(c);
}

TEST(SignIn, DerivedFlagsFollowKind) {
  // Looping over allCases means a kind added later is expected to set both flags until this rule
  // is changed.
  for (auto kind : allCases<SsoAuthCompletionKind>()) {
    SsoAuthCompletionDTO completion{kind, std::nullopt};
    bool expected = kind != SsoAuthCompletionKind::ordinaryLogin;
    EXPECT_EQ(completion.retainsTenantSession(), expected);
    EXPECT_EQ(completion.requiresOrganizationResolution(), expected);
  }
}

TEST(SignIn, EnumerationsAndConstants) {
  for (auto ack : allCases<SsoClearAck>()) {
    std::string text = "\"" + std::string(rawValue(ack)) + "\"";
    EXPECT_EQ(testing::decodeOk<SsoClearAck>(text), ack);
    EXPECT_EQ(encodeJson(ack), text);
  }
  EXPECT_FALSE(decodeJson<SsoStartIntent>(R"("ProfileRegistration")").has_value());
  // The difference is 5,000,000,000 nanoseconds, so the cold timeout is five seconds longer.
  EXPECT_EQ(AuthIPC::coldSsoResultTimeoutNanoseconds - AuthIPC::ssoResultTimeoutNanoseconds,
            5'000'000'000u);
}

TEST(SignIn, TextFormsHideIdentityAndAddress) {
  SsoAuthCompletionDTO completion{SsoAuthCompletionKind::ordinaryLogin, SsoIdentityDTO{"MARKER"}};
  EXPECT_EQ(completion.description(),
            "SsoAuthCompletionDTO(kind: ordinaryLogin, identity: <redacted>)");
  EXPECT_EQ(SsoIdentityDTO{"MARKER"}.debugDescription(), "SsoIdentityDTO(email: <redacted>)");
  EXPECT_EQ(BeginSsoAuthResult::authorizationUrl("https://MARKER").description(),
            "BeginSsoAuthResult.authorizationUrl(<redacted>)");
  // The completion prints itself inside the result, so its redaction must hold when nested.
  EXPECT_EQ(BeginSsoAuthResult::completed(completion).description(),
            "BeginSsoAuthResult.completed(SsoAuthCompletionDTO(kind: ordinaryLogin, identity: "
            "<redacted>))");
}

}  // namespace
}  // namespace orvane::contract

/*
 * Checks the provider's replies: their JSON form, what their log text reveals and how they turn
 * into the older ProviderResponse type. A fixture supplies one reply per case in enumeration
 * order, and each is encoded, decoded, described and converted. The conversion loses detail for
 * some cases, so the tests fix what each of these becomes and require that reading a new reply
 * directly as the old type gives the same result. The last part fills templates to check the
 * tenant transition requests and replies as complete envelopes.
 */
#include <gtest/gtest.h>

#include "contract/provider_reply.h"
#include "tests/contract/fixtures.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;
using Case = ProviderReply::Case;

TEST(ProviderReply, EveryCaseRoundTripsAndHidesSecrets) {
  auto replies = testing::everyReplyCase();
  // Case numbers and expected texts below are both looked up by position, so a new reply needs
  // this count, the fixture and the text list changed together.
  ASSERT_EQ(replies.size(), 25u);
  // One text per case, in case order. The parenthesised pair of literals is a single entry, joined
  // by the language. Most payloads are hidden, but some harmless facts stay readable, such as a
  // list's size, a capability flag, an outcome or an error code.
  const char* texts[] = {
      "ProviderReply.status(<redacted>)",
      "ProviderReply.peerSnapshot(<redacted>)",
      ("ProviderReply.peerSessionSnapshot(state:<redacted>,remoteCount:<redacted>,currentDevice:<"
       "redacted>,epoch:<opaque>)"),
      "ProviderReply.networks(count:1)",
      "ProviderReply.memoryStats(<metrics>)",
      "ProviderReply.diagnostics(<redacted>)",
      "ProviderReply.preferences(<redacted>)",
      "ProviderReply.tenantChoices(<redacted>)",
      "ProviderReply.ssoIdentity(<redacted>)",
      "ProviderReply.ssoCompletion(<redacted>)",
      "ProviderReply.ssoCapability(true)",
      "ProviderReply.authorizationUrl(<redacted>)",
      "ProviderReply.remainingSeconds(<redacted>)",
      "ProviderReply.currentTenant(<redacted>)",
      "ProviderReply.tenantTransitionStart(<redacted>)",
      "ProviderReply.tenantTransitionStatus(<redacted>)",
      "ProviderReply.tenantTransitionCancel(<redacted>)",
      "ProviderReply.tenantTransitionReconcile(<redacted>)",
      "ProviderReply.ssoClearOutcome(superseded)",
      "ProviderReply.selectionMigration(<redacted>)",
      "ProviderReply.selectionReceipt(SelectionReceipt(notPersisted(TooLarge),unrecognizedIds:2))",
      "ProviderReply.secondFactorStepUp(<redacted>)",
      "ProviderReply.secondFactorRelease(busy)",
      "ProviderReply.error(code:NoAvailableRedirect,message:<redacted>)",
      "ProviderReply.ok",
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& reply = replies[i];
    EXPECT_EQ(reply.replyCase(), static_cast<Case>(i));
    EXPECT_EQ(reply.description(), texts[i]);
    EXPECT_EQ(reply.debugDescription(), texts[i]);
    auto text = encodeJson(reply);
    // Matches only at the start of the text, so type has to be written first. The name comes from
    // the reply's kind, which for some cases is not the same as the case's name.
    EXPECT_EQ(
        text.rfind(std::string(R"({"type":")") + std::string(rawValue(reply.kind())) + "\"", 0),
        0u);
    auto decoded = decodeJson<ProviderReply>(text);
    ASSERT_TRUE(decoded.has_value()) << text << " -> " << decoded.error().message();
    EXPECT_EQ(*decoded, reply) << text;
    EXPECT_EQ(encodeJson(*decoded), text);

    // Converts the same reply to the older type and checks that its text hides the marker and that
    // its own JSON survives a round trip.
    auto legacy = reply.legacyResponse();
    EXPECT_EQ(legacy.description().find("MARKER"), std::string::npos);
    auto legacyText = encodeJson(legacy);
    auto legacyDecoded = decodeJson<ProviderResponse>(legacyText);
    ASSERT_TRUE(legacyDecoded.has_value()) << legacyText;
    EXPECT_EQ(*legacyDecoded, legacy);
    // Going up to the new type and down again must change nothing: whatever the first conversion
    // dropped stays dropped, and nothing else is lost.
    EXPECT_EQ(ProviderReply(legacy).legacyResponse(), legacy);
    // An older reader given the new JSON must end up with the same value as an explicit
    // conversion.
    EXPECT_EQ(decodeJson<ProviderResponse>(text).value(), legacy);
  }
}

TEST(ProviderReply, LegacyConversion) {
  auto replies = testing::everyReplyCase();
  const auto& snapshot = replies[static_cast<std::size_t>(Case::peerSnapshot)];
  auto legacy = snapshot.legacyResponse();
  EXPECT_EQ(legacy.responseCase(), ProviderResponse::Case::peers);
  EXPECT_EQ(legacy.description(), "ProviderResponse.peers(count:1)");
  // The old form keeps only the list of peers. Converting it back cannot restore the rest of the
  // snapshot, so the result must differ from the original.
  EXPECT_NE(ProviderReply(legacy), snapshot);
  // A session snapshot shrinks to its tunnel state; the peers and the epoch have no place in the
  // old response.
  EXPECT_EQ(replies[static_cast<std::size_t>(Case::peerSessionSnapshot)].legacyResponse(),
            ProviderResponse(TunnelState::connected(Date::fromSecondsSince1970(3))));
  // Memory statistics have no old counterpart and become a plain ok, and diagnostics are treated
  // the same way below.
  EXPECT_EQ(replies[static_cast<std::size_t>(Case::memoryStats)].legacyResponse(),
            ProviderResponse(reply::Ok{}));
  EXPECT_EQ(replies[static_cast<std::size_t>(Case::diagnostics)].legacyResponse(),
            ProviderResponse(reply::Ok{}));
  // An empty list is still written as a member and reported as a count of 0, not left out.
  ProviderResponse emptyPeers(std::vector<Peer>{});
  EXPECT_EQ(encodeJson(emptyPeers), R"({"type":"peers","peers":[]})");
  EXPECT_EQ(emptyPeers.description(), "ProviderResponse.peers(count:0)");
  EXPECT_EQ(ProviderResponse(reply::Error{"C", "MARKER"}).description(),
            "ProviderResponse.error(code:C,message:<redacted>)");
  // A dropped payload must still decode.
  testing::expectRefused<ProviderResponse>(
      {R"({"type":"memoryStats","memory":{}})", Kind::missingMember, "memory.footprintBytes"});
  // The old type keeps only the tunnel state of this reply, yet it still insists on the
  // peerSession member it is taken from.
  testing::expectRefused<ProviderResponse>(
      {R"({"type":"peerSessionSnapshot"})", Kind::missingMember, "peerSession"});
}

TEST(ProviderReply, WireShapes) {
  struct Row {
    const char* input;
    const char* encoded;
  };
  // Members that a type does not use are not even validated, so a bogus status beside networks
  // passes. For peers, currentDevice wins and localAddress is then ignored, even when it is the
  // number 7. If currentDevice is null, localAddress supplies the address and the device is taken
  // to be connected. Null optional members vanish from the output, and an empty transition is
  // valid for a status reply.
  const Row rows[] = {
      {R"({"type":"ok"})", R"({"type":"ok"})"},
      {R"({"type":"remainingSeconds","seconds":840})",
       R"({"type":"remainingSeconds","seconds":840})"},
      {R"({"type":"remainingSeconds","seconds":null})", R"({"type":"remainingSeconds"})"},
      {R"({"type":"networks","networks":[],"status":{"type":"bogus"}})",
       R"({"type":"networks","networks":[]})"},
      {R"({"type":"secondFactorStepUp","pending":false})",
       R"({"type":"secondFactorStepUp","pending":false})"},
      {R"({"type":"secondFactorRelease","outcome":"released","sourceSessionLive":null})",
       R"({"type":"secondFactorRelease","outcome":"released"})"},
      {R"({"type":"secondFactorRelease","outcome":"released","sourceSessionLive":true})",
       R"({"type":"secondFactorRelease","outcome":"released","sourceSessionLive":true})"},
      {R"({"type":"peers","peers":[],"currentDevice":{"ip":"a","status":"connected"},"localAddress":7})",
       R"({"type":"peers","peers":[],"currentDevice":{"ip":"a","status":"connected"}})"},
      {R"({"type":"peers","peers":[],"currentDevice":null,"localAddress":{"ip":"100.64.0.9"}})",
       R"({"type":"peers","peers":[],"currentDevice":{"ip":"100.64.0.9","status":"connected"}})"},
      {R"({"type":"peers","peers":[],"localAddress":null})", R"({"type":"peers","peers":[]})"},
      {R"({"type":"tenantChoices","selectionId":"s","tenants":[]})",
       R"({"type":"tenantChoices","selectionId":"s","tenants":[]})"},
      {R"({"type":"currentTenant"})", R"({"type":"currentTenant"})"},
      {R"({"type":"tenantTransitionStatus","transition":{}})",
       R"({"type":"tenantTransitionStatus","transition":{}})"},
      {R"({"type":"tenantTransitionCancel","transition":{"receipt":"notFound"}})",
       R"({"type":"tenantTransitionCancel","transition":{"receipt":"notFound"}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encodeJson(testing::decodeOk<ProviderReply>(row.input)), row.encoded);
  }
  // Points at the row with pending false by position. That short form must decode to the same
  // value as the ready-made "nothing held" step-up.
  EXPECT_EQ(testing::decodeOk<ProviderReply>(rows[4].input),
            ProviderReply(SecondFactorStepUpDTO::nothingHeld()));
  EXPECT_EQ(testing::decodeOk<ProviderReply>(R"({"type":"networks","networks":[]})").description(),
            "ProviderReply.networks(count:0)");
  // Row 8 is the one that takes its device from localAddress. The old type has no device, so what
  // remains is an empty peer list.
  auto legacyPeers = testing::decodeOk<ProviderResponse>(rows[8].input);
  EXPECT_EQ(legacyPeers, ProviderResponse(std::vector<Peer>{}));
}

TEST(ProviderReply, RefusesBadInput) {
  // An empty transition is refused for a start reply, which needs a status, although the status
  // reply above accepts one. Seconds are unsigned 32-bit, so -1 and 4294967296 are out of range,
  // while a fraction such as 1.5 is corrupt data. An optional object may be absent, but once
  // present it must be complete: currentTenant works without a tenant, yet a tenant without a name
  // fails.
  const BadCase cases[] = {
      {R"({})", Kind::missingMember, "type"},
      {R"({"type":"Ok"})", Kind::dataCorrupted, "type"},
      {R"({"type":"error","code":"C"})", Kind::missingMember, "message"},
      {R"({"type":"error","message":"m"})", Kind::missingMember, "code"},
      {R"({"type":"error","code":null,"message":"m"})", Kind::nullValue, "code"},
      {R"({"type":"peers","currentDevice":{"ip":"a","status":"connected"}})", Kind::missingMember,
       "peers"},
      {R"({"type":"peers","peers":[],"localAddress":{"fqdn":"x"}})", Kind::missingMember,
       "localAddress.ip"},
      {R"({"type":"peers","peers":[],"localAddress":{"ip":"a","fqdn":5}})", Kind::typeMismatch,
       "localAddress.fqdn"},
      {R"({"type":"remainingSeconds","seconds":-1})", Kind::dataCorrupted, "seconds"},
      {R"({"type":"remainingSeconds","seconds":4294967296})", Kind::dataCorrupted, "seconds"},
      {R"({"type":"secondFactorStepUp","pending":true,"expiresInSeconds":1.5})",
       Kind::dataCorrupted, "expiresInSeconds"},
      {R"({"type":"secondFactorStepUp","pending":true,"origin":"Register"})", Kind::dataCorrupted,
       "origin"},
      {R"({"type":"secondFactorStepUp","stepUpId":"s"})", Kind::missingMember, "pending"},
      {R"({"type":"secondFactorRelease"})", Kind::missingMember, "outcome"},
      {R"({"type":"ssoCapability","supported":"yes"})", Kind::typeMismatch, "supported"},
      {R"({"type":"ssoClearOutcome","clearOutcome":"gone"})", Kind::dataCorrupted, "clearOutcome"},
      {R"({"type":"tenantTransitionStart","transition":{}})", Kind::missingMember,
       "transition.status"},
      {R"({"type":"tenantTransitionCancel","transition":{"receipt":"settled"}})",
       Kind::dataCorrupted, "transition.receipt"},
      {R"({"type":"currentTenant","tenant":{"accountId":"a"}})", Kind::missingMember,
       "tenant.name"},
      {R"({"type":"status","status":{"type":"connected","since":"now"}})", Kind::typeMismatch,
       "status.since"},
  };
  for (const auto& c : cases) testing::expectRefused<ProviderReply>(c);
  // Kinds have their own order and must not be converted from case numbers: ok is at position 23
  // here but comes last, at 24, among the cases. The snapshot case travels as "peers", so
  // "peerSnapshot" is not a valid name.
  auto kinds = allCases<ReplyKind>();
  ASSERT_EQ(kinds.size(), 25u);
  EXPECT_EQ(rawValue(kinds[23]), "ok");
  EXPECT_EQ(enumFromRaw<ReplyKind>("peerSnapshot"), std::nullopt);
}

}  // namespace
}  // namespace orvane::contract

namespace orvane::contract {
namespace {

// A complete JSON object that replaces @R in the templates below. Its operation id contains digits
// only, so writing ids in upper case leaves the text unchanged and the round trip can be exact.
constexpr const char* kRequest =
    R"({"operationId":"00000000-0000-4000-8000-000000000001","sourceAccountId":"acct-a","targetAccountId":"acct-b","mechanism":"reuseEnrolled","provenance":"inAppSwitch"})";
// Replaces @S, standing for a transition that is being cancelled at sequence 2, checkpoint 1.
constexpr const char* kCancelling =
    R"({"operationId":"00000000-0000-4000-8000-000000000001","phase":"cancelling","progress":{"sequence":2,"checkpoint":1},"cancelRequested":true})";

// Replaces each occurrence of the mark and searches again from the start after every replacement.
// The value must therefore not contain the mark, and the mark must not be empty, or the loop would
// never end.
std::string fill(std::string text, const std::string& mark, const std::string& value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

TEST(TenantTransitionEnvelopes, ExamplesRoundTrip) {
  // The quotes are part of the value, so it fits where the templates expect a whole JSON string.
  const std::string o = R"("00000000-0000-4000-8000-000000000001")";
  // The reconcile request appears with and without unsubmittedRequest, because that member is
  // optional and must not be written as null when it is absent.
  const char* requests[] = {
      R"({"type":"startTenantTransition","transition":{"request":@R}})",
      R"({"type":"tenantTransitionStatus","transition":{"operationId":@O}})",
      R"({"type":"cancelTenantTransition","transition":{"operationId":@O}})",
      R"({"type":"reconcileTenantTransition","transition":{"operationId":@O,"unsubmittedRequest":@R}})",
      R"({"type":"reconcileTenantTransition","transition":{"operationId":@O}})",
  };
  for (const char* request : requests) {
    // The inner call fills in the request and the outer one the operation id. A template that
    // lacks a mark passes through unchanged, so all five can share this line.
    testing::expectRoundTrip<ProviderMessage>(fill(fill(request, "@R", kRequest), "@O", o));
  }
  // Covers replies with and without a status. A start reply always carries one here, while the
  // status, cancel and reconcile forms also appear without it, as when the receipt is notFound.
  const char* replies[] = {
      R"({"type":"tenantTransitionStart","transition":{"status":@S}})",
      R"({"type":"tenantTransitionStatus","transition":{"status":@S}})",
      R"({"type":"tenantTransitionStatus","transition":{}})",
      R"({"type":"tenantTransitionCancel","transition":{"receipt":"accepted","status":@S}})",
      R"({"type":"tenantTransitionCancel","transition":{"receipt":"notFound"}})",
      R"({"type":"tenantTransitionReconcile","transition":{}})",
  };
  for (const char* reply : replies) {
    testing::expectRoundTrip<ProviderReply>(fill(reply, "@S", kCancelling));
    // The old response type keeps tenant transitions in full, unlike peer snapshots, so the same
    // text must round-trip through it as well.
    testing::expectRoundTrip<ProviderResponse>(fill(reply, "@S", kCancelling));
  }
}

}  // namespace
}  // namespace orvane::contract

// The reply decoder reads the provider's own shapes beside the canonical ones.
#include <gtest/gtest.h>

#include "contract/provider_reply.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using Kind = DecodeError::Kind;

// Each reply is decoded on its own, and its "type" text decides which alternative value() holds.
// The diagnostics replies here use the provider's flat shape, with no build or connection object,
// so the decoder has to move members into the nested CoreDiagnostics layout.
TEST(ProviderReplyShapes, ReadsTheProvidersReplies) {
  auto peers = testing::decodeOk<ProviderReply>(
      R"({"type":"peerSnapshot","peers":[],"currentDevice":{"ip":"100.64.0.2","status":"connected"}})");
  // This is an ASSERT because std::get throws when another alternative is held; stopping here
  // reports the wrong case by itself.
  ASSERT_EQ(peers.replyCase(), ProviderReply::Case::peerSnapshot);
  EXPECT_EQ(std::get<PeerSnapshot>(peers.value()).currentDevice->ip, "100.64.0.2");

  auto session = testing::decodeOk<ProviderReply>(
      R"({"type":"peerSessionSnapshot","tunnelState":{"type":"connected","since":10},"peers":[],"sessionEpoch":7})");
  ASSERT_EQ(session.replyCase(), ProviderReply::Case::peerSessionSnapshot);
  EXPECT_EQ(std::get<PeerSessionSnapshot>(session.value()).sessionEpoch, 7u);

  auto prefs = testing::decodeOk<ProviderReply>(
      R"({"type":"preferences","committed":{"blockInbound":true,"disableDns":false,"disableClientRoutes":false,)"
      R"("disableServerRoutes":false,"disableFirewall":false,"serverSshAllowed":false,"rosenpassEnabled":false,)"
      R"("rosenpassPermissive":false,"lazyConnectionEnabled":false},"managementUrl":"m","preSharedKeySet":true,"adminUrl":"a"})");
  const auto& snapshot = std::get<PreferencesSnapshotDTO>(prefs.value());
  EXPECT_TRUE(snapshot.committed.blockInbound);
  // The reply carries committed but no applied, so applied stays empty instead of being filled
  // from committed or refused as missing.
  EXPECT_FALSE(snapshot.applied);
  EXPECT_EQ(snapshot.adminUrl, "a");

  auto diagnostics = testing::decodeOk<ProviderReply>(
      R"({"type":"diagnostics","diagnostics":{"appVersion":"1","daemonVersion":"core-9","uptimeSecs":3,)"
      R"("socketAddress":"s","daemonRunning":true,"lazyConnectionEnabled":true,"providerBuild":"2",)"
      R"("ipcContractVersion":1,"tenantBlock":{"reason":"noActivePlan","nextAttemptEpochMs":5}}})");
  const auto& d = std::get<CoreDiagnostics>(diagnostics.value());
  // The flat daemonVersion ends up as build.coreVersion.
  EXPECT_EQ(d.build.coreVersion, "core-9");
  // A provider reply without controlPlane gives an empty one. The canonical CoreDiagnostics
  // decoder is stricter and refuses the same gap as a missing member.
  EXPECT_TRUE(d.controlPlane.isEmpty());
  // No state text is sent; daemonRunning true is what becomes connected.
  EXPECT_EQ(d.connection.state, CoreSessionState::connected);
  EXPECT_EQ(d.lazyConnectionEnabled, true);
  EXPECT_EQ(d.tenantBlock->reason, TenantBlockReason::noActivePlan);
  EXPECT_EQ(d.tenantBlock->nextAttemptEpochMs, 5u);
  // With daemonRunning false the state is left unset, not given a disconnected value. An empty
  // daemonVersion is accepted too.
  auto idle = testing::decodeOk<ProviderReply>(
      R"({"type":"diagnostics","diagnostics":{"appVersion":"1","daemonVersion":"","uptimeSecs":3,)"
      R"("socketAddress":"s","daemonRunning":false,"providerBuild":"2","ipcContractVersion":1}})");
  EXPECT_FALSE(std::get<CoreDiagnostics>(idle.value()).connection.state);
  // The management and rendezvous connections, from providers that report them; a state a newer
  // provider adds reads as unknown.
  auto planes = testing::decodeOk<ProviderReply>(
      R"({"type":"diagnostics","diagnostics":{"appVersion":"1","daemonVersion":"","uptimeSecs":3,)"
      R"("socketAddress":"s","daemonRunning":true,"providerBuild":"2","ipcContractVersion":1,)"
      R"("controlPlane":{"mgmtState":"backingOff","mgmtLastSyncEpochMs":1700000000000,)"
      R"("mgmtReconnects":3,"signalState":"resting","streamAgeMs":4500}}})");
  const auto& plane = std::get<CoreDiagnostics>(planes.value()).controlPlane;
  EXPECT_EQ(plane.mgmtState, MgmtState::backingOff);
  // This value is far above 4294967295, so the field must hold more than 32 bits.
  EXPECT_EQ(plane.mgmtLastSyncEpochMs, 1700000000000u);
  EXPECT_EQ(plane.mgmtReconnects, 3u);
  EXPECT_EQ(plane.signalState, SignalState::unknown);
  EXPECT_EQ(plane.streamAgeMs, 4500u);
  // netmapRev was not sent and must stay absent, since a zero would look like a reported revision.
  EXPECT_FALSE(plane.netmapRev);

  // 4294967295 is the largest 32-bit unsigned value and still fits; the refusal test below sends
  // one more.
  EXPECT_EQ(testing::decodeOk<ProviderReply>(R"({"type":"ssoSessionRemaining","seconds":4294967295})"),
            ProviderReply::remainingSeconds(4294967295u));
  // Without seconds the reply still decodes, and the remaining time is nullopt, which differs from
  // zero seconds left.
  EXPECT_EQ(testing::decodeOk<ProviderReply>(R"({"type":"ssoSessionRemaining"})"),
            ProviderReply::remainingSeconds(std::nullopt));
  // One provider type, ssoStatus, turns into different replies by its state: awaitingCallback with
  // a url becomes authorizationUrl, while pendingUrl has no address to hand over and becomes a
  // plain ok.
  EXPECT_EQ(testing::decodeOk<ProviderReply>(R"({"type":"ssoStatus","state":"awaitingCallback","url":"https://i/x"})"),
            ProviderReply::authorizationUrl("https://i/x"));
  EXPECT_EQ(testing::decodeOk<ProviderReply>(R"({"type":"ssoStatus","state":"pendingUrl"})"), ProviderReply::ok());

  // Inside a provider reply an empty identity object means no identity. Decoding the same text
  // directly as SsoAuthCompletionDTO is refused for the missing identity.email, so this leniency
  // belongs to the provider shape alone.
  auto completion = testing::decodeOk<ProviderReply>(R"({"type":"ssoCompletion","kind":"ordinaryLogin","identity":{}})");
  EXPECT_FALSE(std::get<SsoAuthCompletionDTO>(completion.value()).identity);
  auto withEmail = testing::decodeOk<ProviderReply>(
      R"({"type":"ssoCompletion","kind":"ordinaryLogin","identity":{"email":"a@b"}})");
  EXPECT_EQ(std::get<SsoAuthCompletionDTO>(withEmail.value()).identity->email, "a@b");
}

TEST(ProviderReplyShapes, RefusesBadProviderShapes) {
  // Each row holds the text, the expected error kind and the path of the member at fault, counted
  // from the root of the reply. Where several members are missing, one is named: diagnostics with
  // just daemonRunning reports daemonVersion although appVersion is absent as well. The value
  // 4294967296 is one past 32 bits and -1 has no unsigned form, so both are dataCorrupted, whereas
  // an email of 5 is a typeMismatch.
  const testing::BadCase cases[] = {
      {R"({"type":"ssoStatus","state":"completed"})", Kind::dataCorrupted, "state"},
      {R"({"type":"ssoStatus","state":"awaitingCallback"})", Kind::missingMember, "url"},
      {R"({"type":"ssoSessionRemaining","seconds":4294967296})", Kind::dataCorrupted, "seconds"},
      {R"({"type":"peerSessionSnapshot","tunnelState":{"type":"offline"},"peers":[]})", Kind::missingMember,
       "sessionEpoch"},
      {R"({"type":"preferences","committed":{},"managementUrl":"m","preSharedKeySet":true,"adminUrl":"a"})",
       Kind::missingMember, "committed.blockInbound"},
      {R"({"type":"diagnostics","diagnostics":{"daemonRunning":true}})", Kind::missingMember,
       "diagnostics.daemonVersion"},
      {R"({"type":"diagnostics","diagnostics":{"appVersion":"1","daemonVersion":"","uptimeSecs":3,)"
       R"("socketAddress":"s","daemonRunning":true,"providerBuild":"2","ipcContractVersion":1,)"
       R"("controlPlane":{"mgmtReconnects":-1}}})",
       Kind::dataCorrupted, "diagnostics.controlPlane.mgmtReconnects"},
      {R"({"type":"ssoCompletion","kind":"ordinaryLogin","identity":{"email":5}})", Kind::typeMismatch,
       "identity.email"},
  };
  for (const auto& c : cases) testing::expectRefused<ProviderReply>(c);
}

}  // namespace
}  // namespace orvane::contract

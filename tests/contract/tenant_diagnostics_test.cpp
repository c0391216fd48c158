/*
 * Covers tenant choices, tenant blocks, core diagnostics and memory figures, each decoded from
 * JSON, encoded again and, for some, printed. Absent or null optional members become empty and are
 * left out on writing, while a reported zero is kept as a real value. Control-plane states fall
 * back to unknown, but session states and block reasons are refused when unfamiliar. Text forms
 * give counts, states and flags in place of names and addresses.
 */
#include <gtest/gtest.h>

#include "contract/diagnostics.h"
#include "contract/memory_stats.h"
#include "contract/tenant.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;

TEST(Tenant, Coding) {
  testing::expectRoundTrip<TenantInfoDTO>(R"({"accountId":"a","name":"acme","enrolled":true})");
  testing::expectRoundTrip<TenantChoicesDTO>(
      R"({"selectionId":"s","tenants":[{"accountId":"a","name":"n","enrolled":false}],"currentTenant":{"accountId":"a","name":"n","enrolled":true}})");
  auto empty = testing::decodeOk<TenantChoicesDTO>(
      R"({"selectionId":"s","tenants":[],"currentTenant":null})");
  // A null currentTenant is dropped on writing, but an empty tenants list stays, because tenants
  // is required on reading.
  EXPECT_EQ(encodeJson(empty), R"({"selectionId":"s","tenants":[]})");
  EXPECT_EQ(empty.description(),
            "TenantChoicesDTO(selectionId: <opaque>, tenants: <0 redacted>, currentTenant: nil)");

  TenantInfoDTO a{"MARKER", "MARKER", true};
  TenantInfoDTO b{"x", "y", false};
  // All three tenants are reduced to a count, and the repeated entry is counted again: a, b, a
  // prints as 3.
  TenantChoicesDTO three{"MARKER", {a, b, a}, a};
  EXPECT_EQ(
      three.description(),
      "TenantChoicesDTO(selectionId: <opaque>, tenants: <3 redacted>, currentTenant: <redacted>)");
  EXPECT_EQ(a.description(),
            "TenantInfoDTO(accountId: <redacted>, name: <redacted>, enrolled: true)");
  // The same two tenants in another order are a different choice list.
  EXPECT_NE((TenantChoicesDTO{"s", {a, b}, {}}), (TenantChoicesDTO{"s", {b, a}, {}}));

  // The first row has slug where name belongs; the unfamiliar member doesn't stand in for it, so
  // name is reported missing.
  const BadCase cases[] = {
      {R"({"accountId":"a","slug":"n","enrolled":true})", Kind::missingMember, "name"},
      {R"({"accountId":"a","name":"n","enrolled":"true"})", Kind::typeMismatch, "enrolled"},
  };
  for (const auto& c : cases) testing::expectRefused<TenantInfoDTO>(c);
  testing::expectRefused<TenantChoicesDTO>(
      {R"({"selectionId":"s"})", Kind::missingMember, "tenants"});
}

TEST(TenantBlock, Coding) {
  testing::expectRoundTrip<TenantBlockStatus>(R"({"reason":"noActivePlan"})");
  testing::expectRoundTrip<TenantBlockStatus>(R"({"reason":"suspended","nextAttemptEpochMs":0})");
  EXPECT_EQ(testing::decodeOk<TenantBlockStatus>(
                R"({"reason":"noActivePlan","nextAttemptEpochMs":null})"),
            (TenantBlockStatus{TenantBlockReason::noActivePlan, std::nullopt}));
  // An attempt time of 0 and no attempt time are different values, so equality can't treat an
  // empty optional as zero.
  EXPECT_NE((TenantBlockStatus{TenantBlockReason::suspended, 0}),
            (TenantBlockStatus{TenantBlockReason::suspended, std::nullopt}));
  // A time of 1.5 is a number of the right JSON type but not a whole one, hence dataCorrupted and
  // not typeMismatch.
  const BadCase cases[] = {
      {R"({"reason":"Suspended"})", Kind::dataCorrupted, "reason"},
      {R"({"reason":"suspended","nextAttemptEpochMs":1.5})", Kind::dataCorrupted,
       "nextAttemptEpochMs"},
      {R"({"nextAttemptEpochMs":1})", Kind::missingMember, "reason"},
  };
  for (const auto& c : cases) testing::expectRefused<TenantBlockStatus>(c);
}

TEST(Diagnostics, Coding) {
  // build, controlPlane and connection are written even when they hold nothing, since the decoder
  // refuses diagnostics that lack one of them.
  EXPECT_EQ(encodeJson(CoreDiagnostics::buildOnly("1.0.0")),
            R"({"build":{"coreVersion":"1.0.0"},"controlPlane":{},"connection":{}})");
  // Every optional part is present here, with edge values among them: an mtu of -1, which needs a
  // signed field, and failures at the 32-bit unsigned maximum.
  testing::expectRoundTrip<CoreDiagnostics>(
      R"({"build":{"coreVersion":"1.0.0"},"controlPlane":{"mgmtState":"backingOff","mgmtLastSyncEpochMs":1,"mgmtReconnects":0,"signalState":"dead","streamAgeMs":2,"netmapRev":3},"connection":{"state":"needsLogin","uptimeMs":4,"ip":"100.64.0.1","mtu":-1,"iface":"utun4"},"hostDns":{"resolvers":["1.1.1.1"],"lastResolveEpochMs":5,"producedNoAddresses":true},"lazyConnectionEnabled":false,"nsGroups":[{"domain":".","upstreams":["9.9.9.9:53"],"searchDomain":false,"disabled":true,"failures":4294967295}],"tenantBlock":{"reason":"suspended"}})");
  struct Row {
    const char* text;
    bool buildOnly;
  };
  // An address alone still counts as build-only, but a session state or a control-plane member
  // does not. In the last row mgmtReconnects is 0, and its presence is enough to make the result
  // false.
  const Row rows[] = {
      {R"({"build":{"coreVersion":"1.0.0"},"controlPlane":{},"connection":{}})", true},
      {R"({"build":{"coreVersion":"1.0.0"},"controlPlane":{},"connection":{"ip":"100.64.0.1"}})",
       true},
      {R"({"build":{"coreVersion":"1.0.0"},"controlPlane":{},"connection":{"state":"idle"}})",
       false},
      {R"({"build":{"coreVersion":"1"},"controlPlane":{"mgmtReconnects":0},"connection":{}})",
       false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::decodeOk<CoreDiagnostics>(row.text).isBuildOnly(), row.buildOnly)
        << row.text;
  }
  auto unknown = testing::decodeOk<ControlPlaneDiag>(
      R"({"mgmtState":"reconnecting","signalState":"warp","netmapRev":null})");
  EXPECT_EQ(unknown.mgmtState, MgmtState::unknown);
  EXPECT_EQ(unknown.signalState, SignalState::unknown);
  EXPECT_FALSE(unknown.netmapRev.has_value());
  EXPECT_EQ(encodeJson(unknown), R"({"mgmtState":"unknown","signalState":"unknown"})");
  // The raw lookup itself stays strict and returns nothing; the fallback to unknown happens in
  // decoding.
  EXPECT_EQ(enumFromRaw<MgmtState>("reconnecting"), std::nullopt);
  // Host DNS decodes from an empty object, and its list and flag take defaults that are then
  // written out.
  auto dns = testing::decodeOk<HostDnsDiag>("{}");
  EXPECT_EQ(encodeJson(dns), R"({"resolvers":[],"producedNoAddresses":false})");

  // Left open on purpose: each row that uses it adds the remaining members and the closing brace.
  const std::string head = R"({"build":{"coreVersion":"1"},"controlPlane":{},)";
  // The state offline is refused here, although an unfamiliar mgmtState would read as unknown. A
  // number in mgmtState is still a typeMismatch, because the fallback needs a string. The mtu
  // 2147483648 is one more than a signed 32-bit integer can hold.
  const BadCase cases[] = {
      {R"({"controlPlane":{},"connection":{}})", Kind::missingMember, "build"},
      {R"({"build":{"coreVersion":"1"},"connection":{}})", Kind::missingMember, "controlPlane"},
      {R"({"build":{"coreVersion":"1"},"controlPlane":{}})", Kind::missingMember, "connection"},
      {head + R"("connection":{"state":"offline"}})", Kind::dataCorrupted, "connection.state"},
      {head + R"("connection":{"uptimeMs":-5}})", Kind::dataCorrupted, "connection.uptimeMs"},
      {head + R"("connection":{"mtu":2147483648}})", Kind::dataCorrupted, "connection.mtu"},
      {head +
           R"("connection":{},"nsGroups":[{"domain":".","upstreams":[],"searchDomain":true,"disabled":false}]})",
       Kind::missingMember, "nsGroups[0].failures"},
      {head + R"("connection":{},"tenantBlock":{"reason":"gone"}})", Kind::dataCorrupted,
       "tenantBlock.reason"},
      {R"({"build":{"coreVersion":"1"},"controlPlane":{"mgmtState":3},"connection":{}})",
       Kind::typeMismatch, "controlPlane.mgmtState"},
  };
  for (const auto& c : cases) testing::expectRefused<CoreDiagnostics>(c);
}

TEST(Diagnostics, TextFormHidesAddresses) {
  // Without hostDns there are 0 resolvers, but producedNoAddresses prints n/a, so a missing report
  // isn't taken for false.
  EXPECT_EQ(CoreDiagnostics::buildOnly("1.0.0").debugDescription(),
            "CoreDiagnostics(buildOnly: true, mgmt: nil, signal: nil, reconnects: nil, state: "
            "nil, lazy: nil, ip: none, resolvers: 0, producedNoAddresses: n/a)");
  CoreDiagnostics full = CoreDiagnostics::buildOnly("MARKER");
  // The values are positional, so their order matters: 2 is the reconnect count that shows up in
  // the text below, while 11, 12 and 13 do not appear there.
  full.controlPlane = {MgmtState::connected, 11, 2, SignalState::connecting, 12, 13};
  full.connection = {CoreSessionState::connected, 14, "MARKER", 1280, "MARKER"};
  full.hostDns = HostDnsDiag{{"MARKER", "MARKER"}, 15, false};
  full.lazyConnectionEnabled = true;
  full.nsGroups = std::vector{NsGroupDiag{"MARKER", {"MARKER"}, true, false, 1}};
  full.tenantBlock = TenantBlockStatus{TenantBlockReason::suspended, 16};
  // The address is masked and the two resolvers become a count. The marker also sits in the
  // version, the interface and the name server group, none of which are printed.
  EXPECT_EQ(full.debugDescription(),
            "CoreDiagnostics(buildOnly: false, mgmt: connected, signal: connecting, reconnects: "
            "2, state: connected, lazy: true, ip: <redacted>, resolvers: 2, "
            "producedNoAddresses: false)");
  // The third value is mgmtReconnects, so a count of 0 makes the control plane non-empty.
  EXPECT_FALSE((ControlPlaneDiag{std::nullopt, std::nullopt, 0}.isEmpty()));
}

TEST(MemoryStats, Coding) {
  testing::expectRoundTrip<MemoryStatsDTO>(
      R"({"footprintBytes":23068672,"availableBytes":29360128,"residentBytes":25165824})");
  testing::expectRefused<MemoryStatsDTO>(
      {R"({"footprintBytes":1,"residentBytes":2})", Kind::missingMember, "availableBytes"});
  // Only the middle value differs, which catches a comparison that skips it.
  EXPECT_NE((MemoryStatsDTO{1, 2, 3}), (MemoryStatsDTO{1, 3, 3}));
}

}  // namespace
}  // namespace orvane::contract

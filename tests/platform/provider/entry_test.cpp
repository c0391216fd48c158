/*
 * Runs provider starts and stops through the message channel, against an adapter the tests can
 * script to fail. A test first sends a configuration that may hold an encoded fence record, then a
 * start frame. The reply is either a gate error or the outcome of the road the adapter ran. Each
 * test, and each row of the matrix, makes its own ProviderOnChannel, so no fence, credential or
 * recorded road carries over. Apart from the completed stop, the cases also show that the provider
 * still answers afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "contract/fence_record.h"
#include "platform/provider/core/sso_store.h"
#include "tests/platform/provider/provider_fixture.h"

namespace orvane::provider {
namespace {

using contract::FenceRecord;
using contract::InstallationState;
using contract::TombstoneKind;
using host::PropertyDictionary;
using test::FrameKind;

// The defaults describe an active installation with no pending bits. The logout generation is 2
// rather than 1 so that a test can step it back to 1 and still have a valid older record.
FenceRecord fence_record(TombstoneKind tombstone, InstallationState state = InstallationState::active, std::uint8_t bits = 0) {
  FenceRecord r;
  r.installationId.fill(3);
  r.installationRevision = 1;
  r.installationState = state;
  r.authLogoutGeneration = 2;
  r.activeAuthEpoch = 3;
  r.tombstoneKind = tombstone;
  r.pendingBits = contract::FencePendingBits{bits};
  return r;
}

// Wraps the bytes as host::Data, because the same key holding text is treated as no fence at all
// (the "fence as text" row). The result always has a value; it is optional only to fit
// StartRow::fence, so callers may dereference it.
std::optional<host::PropertyValue> fenceValue(const std::vector<std::uint8_t>& bytes) {
  return host::PropertyValue(host::Data{std::string(bytes.begin(), bytes.end())});
}

// One start and its expected outcome. When `refusal` is set, `road` is left empty and not looked
// at.
struct StartRow {
  const char* name;
  std::optional<host::PropertyValue> fence;  // none: no key
  PropertyDictionary options;
  std::optional<std::string> refusal;  // the reason, or none when a road runs
  std::string road;
};

TEST(ProviderEntry, FenceMatrixThroughARealStart) {
  auto bytes = [](const FenceRecord& r) { return r.encode(); };
  auto truncated = bytes(fence_record(TombstoneKind::none));
  truncated.pop_back();
  auto badState = bytes(fence_record(TombstoneKind::none));
  // The length stays right here, so this refusal comes from a bad value, while the truncated
  // record above is refused for its size.
  badState[46] = 0;
  PropertyDictionary authMode{{"authMode", "true"}};
  // The rows also pin how options are read. Only the exact text "true" selects sign-in mode:
  // "True" is still refused as reactivation pending, and a boolean true reconnects. An empty
  // setupKey counts as none, the device name "  desk  " arrives as "desk", and resetDeviceSetup
  // turns "keep" into "reset" only in sign-in mode.
  std::vector<StartRow> rows{
      {"no fence", std::nullopt, {}, std::nullopt, "reconnect:build-7"},
      {"fence as text", host::PropertyValue("not data"), {}, std::nullopt, "reconnect:build-7"},
      {"truncated", fenceValue(truncated), {}, "fence record undecodable", ""},
      {"state out of range", fenceValue(badState), {}, "fence record undecodable", ""},
      {"uninstalling", fenceValue(bytes(fence_record(TombstoneKind::signOut, InstallationState::uninstalling))), {},
       "installation is uninstalling", ""},
      {"signed out", fenceValue(bytes(fence_record(TombstoneKind::signOut))), {}, "signed out", ""},
      {"reactivation, datapath start", fenceValue(bytes(fence_record(TombstoneKind::reactivationPending))), {},
       "reactivation pending", ""},
      {"reactivation, authMode True", fenceValue(bytes(fence_record(TombstoneKind::reactivationPending))),
       {{"authMode", "True"}}, "reactivation pending", ""},
      {"reactivation, sign-in mode", fenceValue(bytes(fence_record(TombstoneKind::reactivationPending))), authMode, std::nullopt,
       "authMode:keep:build-7"},
      {"reactivation with cleanup, sign-in mode", fenceValue(bytes(fence_record(TombstoneKind::reactivationPending, InstallationState::active, 1))),
       authMode, std::nullopt, "authMode:keep:build-7"},
      {"uninstall tombstone", fenceValue(bytes(fence_record(TombstoneKind::uninstall))), {{"setupKey", "KEY"}, {"deviceName", "  desk  "}},
       std::nullopt, "start:key:desk"},
      {"authMode as boolean", std::nullopt, {{"authMode", true}, {"setupKey", ""}}, std::nullopt, "reconnect:build-7"},
      {"reset without authMode", std::nullopt, {{"resetDeviceSetup", "true"}}, std::nullopt, "reconnect:build-7"},
      {"reset in sign-in mode", std::nullopt, {{"authMode", "true"}, {"resetDeviceSetup", "true"}}, std::nullopt,
       "authMode:reset:build-7"},
  };
  for (const auto& row : rows) {
    test::ProviderOnChannel t;
    // The unrelated key means the "no fence" row tests a configuration without the fence key, not
    // an empty one.
    PropertyDictionary configuration{{"other", "x"}};
    if (row.fence) configuration[std::string(contract::kFenceConfigurationKey)] = *row.fence;
    ASSERT_TRUE(t.call(FrameKind::set_configuration, host::encode_dictionary(configuration))) << row.name;
    auto started = t.call(FrameKind::start, host::encode_dictionary(row.options));
    if (row.refusal) {
      ASSERT_FALSE(started) << row.name;
      EXPECT_EQ(started.error().domain, "OrvaneTunnel.FenceGateError") << row.name;
      EXPECT_EQ(started.error().code, 1) << row.name;
      EXPECT_EQ(started.error().description, "fence gate refused tunnel start: " + *row.refusal) << row.name;
      // A refusal has to come before the adapter is created, so a refused start leaves no engine
      // state behind.
      EXPECT_FALSE(t.provider->adapterAllocated()) << row.name;
    } else {
      EXPECT_TRUE(started) << row.name;
      std::lock_guard guard(t.adapter->mutex);
      // Comparing the whole list shows that exactly one road ran, not just that the expected one
      // is among them.
      EXPECT_EQ(t.adapter->roads, std::vector<std::string>{row.road}) << row.name;
    }
    // The process keeps serving either way.
    EXPECT_EQ(t.send(R"({"type":"getStatus"})"), R"({"type":"status","status":{"type":"disconnected"}})") << row.name;
  }
}

TEST(ProviderEntry, SignedOutStartConsumesTheFence) {
  test::ProviderOnChannel t;
  auto r = fence_record(TombstoneKind::signOut);
  SsoResumeCredentialStore store(t.dir.path(), std::make_shared<RealSsoStoreIO>());
  // The binding's 1, 2, 3 equal the fence's revision, logout generation and epoch, so the
  // credential belongs to the very session that the fence signs out.
  ASSERT_TRUE(store.saveOwnerBound(std::vector<std::uint8_t>{1}, {std::vector<std::uint8_t>(32, 1), 1, 2, 3},
                                   std::nullopt, false));
  PropertyDictionary configuration{{std::string(contract::kFenceConfigurationKey), *fenceValue(r.encode())}};
  ASSERT_TRUE(t.call(FrameKind::set_configuration, host::encode_dictionary(configuration)));
  auto started = t.call(FrameKind::start, host::encode_dictionary({}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().description, "fence gate refused tunnel start: signed out");
  EXPECT_FALSE(std::filesystem::exists(store.envelopeURL()));
  // 44 bytes are a 4-byte magic, three 8-byte numbers and the 16-byte operation id.
  EXPECT_EQ(std::filesystem::file_size(t.dir / "sso-resume.ack"), 44u);

  // A failed consumption (the fence lies below the mark) still answers "signed out".
  auto older = r;
  // The first start left the mark at generation 2, so generation 1 is a rollback.
  older.authLogoutGeneration = 1;
  configuration[std::string(contract::kFenceConfigurationKey)] = *fenceValue(older.encode());
  ASSERT_TRUE(t.call(FrameKind::set_configuration, host::encode_dictionary(configuration)));
  started = t.call(FrameKind::start, host::encode_dictionary({}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().description, "fence gate refused tunnel start: signed out");
}

// No fence is configured, so the gate lets the start through and the error is the road's own. The
// core error's kind "Authentication" becomes the suffix of the domain, and its message becomes the
// description.
TEST(ProviderEntry, RoadFailureReachesTheHostThroughTheGate) {
  test::ProviderOnChannel t;
  t.adapter->roadFailure = Error{CoreError{"Authentication", "bad key"}};
  auto started = t.call(FrameKind::start, host::encode_dictionary({{"setupKey", "K"}}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().domain, "OrvaneEngine.Authentication");
  EXPECT_EQ(started.error().code, 0);
  EXPECT_EQ(started.error().description, "bad key");
}

TEST(ProviderEntry, StopIsAnsweredThenTheProcessEnds) {
  test::ProviderOnChannel t;
  ASSERT_TRUE(t.call(FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
  auto stopped = t.call(FrameKind::stop, "userInitiated");
  EXPECT_TRUE(stopped);
  // The stop is answered before the exit happens, so the exit count is polled, for at most 2000 ×
  // 5 ms = 10 s.
  for (int i = 0; i < 2000 && t.exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t.exits, 1);
}

TEST(ProviderEntry, AFailingTeardownLeavesTheStopUnanswered) {
  test::ProviderOnChannel t;
  t.adapter->teardownSucceeds = false;
  ASSERT_TRUE(t.call(FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
  // No answer is expected, so this calls the client directly with a 300 ms limit to keep the wait
  // short.
  auto stopped = t.app->call(static_cast<std::uint8_t>(FrameKind::stop), "userInitiated", std::chrono::milliseconds(300));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, static_cast<std::int64_t>(host::ipc::Code::TimedOut));
  // One recorded stop proves that the frame reached the adapter, so the timeout comes from the
  // failed teardown and not from a lost request.
  EXPECT_EQ(t.adapter->stops, 1);
  EXPECT_EQ(t.exits, 0);
  EXPECT_EQ(t.send(R"({"type":"getStatus"})"), R"({"type":"status","status":{"type":"disconnected"}})");
}

}  // namespace
}  // namespace orvane::provider

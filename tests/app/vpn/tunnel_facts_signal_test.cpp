/*
 * Exercises two pieces of tunnel bookkeeping that pass through shared app group facilities. One
 * test posts through an in-memory notifier and counts what reaches each observation. The other
 * round-trips a stop record through an app group under a temporary directory, then writes raw
 * bytes beneath the store's key to see how loading copes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/vpn/tunnel_facts_signal.h"
#include "host/storage/containers.h"
#include "tests/support/host/notify/memory_notifier.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

TEST(TunnelFactsSignal, EveryObservationGetsEachPostUntilInvalidated) {
  host::notify::fakes::MemoryNotifier notifier;
  EXPECT_EQ(TunnelFactsSignal::name("group.io.orvane.test"), "group.io.orvane.test.tunnelFactsChanged");
  int first = 0, second = 0;
  auto a = TunnelFactsSignal::observe(notifier, "group.x", [&] { ++first; });
  auto b = TunnelFactsSignal::observe(notifier, "group.x", [&] { ++second; });
  TunnelFactsSignal::post(notifier, "group.x");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  a->invalidate();
  // Invalidating twice must be harmless; the second call finds the observation already inactive.
  a->invalidate();
  EXPECT_FALSE(a->isActive());
  TunnelFactsSignal::post(notifier, "group.x");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(ProviderStopMetadataStore, SavesLoadsAndReadsDamageAsNothing) {
  support::TempDir dir("orvane-stop");
  host::HostRoots roots;
  roots.state = dir / "state";
  roots.run = dir / "run";
  host::storage::AppGroupContainers groups(roots, ::getuid());
  EXPECT_EQ(ProviderStopMetadataStore::load(groups, "group.x"), std::nullopt);
  // The group is not provisioned yet, so saving reports failure, whereas loading above just finds
  // nothing.
  EXPECT_FALSE(ProviderStopMetadataStore::save({"userInitiated", 1, 1.7e9, true}, groups, "group.x"));
  ASSERT_TRUE(groups.provision("group.x"));
  ProviderStopMetadata record{"providerFailed", 2, 1'765'000'000.25, false};
  ASSERT_TRUE(ProviderStopMetadataStore::save(record, groups, "group.x"));
  EXPECT_EQ(ProviderStopMetadataStore::load(groups, "group.x"), record);
  // Dates are seconds since 2001 on the wire.
  auto json = ProviderStopMetadataStore::encode(record);
  // 1765000000.25 less the 978307200 seconds between 1970 and 2001 is 786692800.25.
  EXPECT_NE(json.find("786692800.25"), std::string::npos) << json;
  auto suite = host::storage::UserDefaults::suite(groups, "group.x");
  ASSERT_TRUE(suite);
  // Well-formed JSON with fields missing loads as nothing, not as a partly filled record.
  ASSERT_TRUE(suite->set(ProviderStopMetadataStore::key, host::Data{"{\"reasonName\":\"x\"}"}));
  EXPECT_EQ(ProviderStopMetadataStore::load(groups, "group.x"), std::nullopt);
  ASSERT_TRUE(suite->set(ProviderStopMetadataStore::key, host::Data{"not json"}));
  EXPECT_EQ(ProviderStopMetadataStore::load(groups, "group.x"), std::nullopt);
}

}  // namespace
}  // namespace orvane::app

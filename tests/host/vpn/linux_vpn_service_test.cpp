#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host/vpn/linux_vpn_service.h"
#include "tests/support/host/notify/memory_notifier.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::vpn {
namespace {

class LinuxVpnServiceStore : public ::testing::Test {
 protected:
  LinuxVpnServiceStore() {
    roots.run = dir / "run";
    roots.state = dir / "state";
    service = std::make_unique<LinuxVpnService>(roots, LinuxVpnServiceOptions{},
                                                std::make_shared<notify::fakes::MemoryNotifier>());
  }
  Configuration provider(bool enabled = true) {
    Configuration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = "io.orvane.test.network-extension";
    p.providerConfiguration = PropertyDictionary{{"orvane.fence.v1", Data{std::string("\x00\x01" "fence", 7)}},
                                                 {"orvaneConfigurationIdentity", "orvane:io.orvane.test"}};
    c.protocol = p;
    c.isEnabled = enabled;
    return c;
  }

  support::TempDir dir{"orvane-vpn-store"};
  HostRoots roots;
  std::unique_ptr<LinuxVpnService> service;
};

TEST_F(LinuxVpnServiceStore, SavedConfigurationsKeepTheirTypesAndRevisions) {
  auto c = provider();
  c.isOnDemandEnabled = true;
  c.onDemandRules = PropertyArray{PropertyDictionary{{"action", "connect"}, {"interfaceType", 1}}};
  auto saved = service->save_now(c);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_FALSE(saved->identifier.empty());
  struct stat st {};
  ASSERT_EQ(::stat((roots.state / "vpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  auto all = service->load_all_now();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], *saved);
  // The fence record is still bytes, the rules still typed.
  EXPECT_EQ((*all)[0].providerProtocol()->providerConfiguration->at("orvane.fence.v1"),
            PropertyValue(Data{std::string("\x00\x01" "fence", 7)}));
  EXPECT_EQ((*all)[0].onDemandRules, c.onDemandRules);
}

TEST_F(LinuxVpnServiceStore, StaleDisabledAndDamagedConfigurations) {
  auto first = *service->save_now(provider());
  auto second = *service->save_now(first);
  EXPECT_EQ(second.revision, 2u);
  // Acting on the older copy.
  auto stale = service->save_now(first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().domain, "NEVPNErrorDomain");
  EXPECT_EQ(stale.error().code, 4);
  EXPECT_EQ(service->start(first, std::nullopt)->code, 4);
  auto disabled = second;
  disabled.isEnabled = false;
  disabled = *service->save_now(disabled);
  EXPECT_EQ(service->start(disabled, std::nullopt)->code, 2);
  EXPECT_EQ(service->status(disabled), Status::invalid);
  // Nothing listens: an enabled configuration is disconnected.
  auto enabled = disabled;
  enabled.isEnabled = true;
  enabled = *service->save_now(enabled);
  EXPECT_EQ(service->status(enabled), Status::disconnected);
  // A damaged file is no configuration; the others still load.
  std::ofstream(roots.state / "vpn" / "0123abcd.json") << "{not json";
  EXPECT_EQ(service->load_all_now()->size(), 1u);
  // An identifier that is not ours to name a file is refused.
  auto odd = provider();
  odd.identifier = "../escape";
  EXPECT_EQ(service->save_now(odd).error().code, 1);
  // Nothing registered for the bundle: a start cannot launch a provider.
  EXPECT_EQ(service->start(enabled, std::nullopt)->code, 3);
}

}  // namespace
}  // namespace orvane::host::vpn

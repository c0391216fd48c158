/*
 * Checks how a tunnel configuration from the core becomes the network settings handed to the host.
 * The config helper fills in an address and routes, a test adds DNS, MTU or resolved routes where
 * needed, and networkSettings converts the whole, with a flag that says whether a default route is
 * admitted. A bad address fails the conversion, while a bad route is merely left out. Mask, single
 * route and match domain helpers are also called directly for their edge values.
 */
#include <gtest/gtest.h>

#include "platform/orchestrator/network/tunnel_network_settings.h"

namespace orvane::provider {
namespace {

api::TunnelConfig config(std::string address, std::vector<std::string> routes = {}) {
  api::TunnelConfig c;
  c.address = std::move(address);
  c.routes = std::move(routes);
  return c;
}

// A prefix that is missing or not a number falls back to 32, but a number outside 0 to 32 is an
// error: "/ab" passes and "/33" does not. "+10" is read as 10, eight bits in the first byte and
// two in the second, hence 255.192.0.0.
TEST(TunnelNetworkSettings, TunnelAddressTable) {
  struct Row {
    const char* address;
    const char* mask;   // nullptr: fails
    const char* error;
  } rows[] = {
      {"10.20.30.40/24", "255.255.255.0", nullptr},
      {"10.20.30.40", "255.255.255.255", nullptr},
      {"10.20.30.40/", "255.255.255.255", nullptr},
      {"10.20.30.40/ab", "255.255.255.255", nullptr},
      {"100.64.0.7/+10", "255.192.0.0", nullptr},
      {"10.20.30.40/33", nullptr, "tunnel address prefix out of range"},
      {"10.20.30.40/-1", nullptr, "tunnel address prefix out of range"},
      {"fd00::1/64", nullptr, "tunnel address is not IPv4"},
      {"/24", nullptr, "tunnel address is not IPv4"},
      {"", nullptr, "tunnel address is not IPv4"},
      {"10.20.30", nullptr, "tunnel address is not IPv4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto settings = networkSettings(config(row.address), false);
    if (!row.mask) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), (CoreError{"Configuration", row.error}));
      continue;
    }
    ASSERT_TRUE(settings);
    // The remote address is the same for every accepted row and does not follow the tunnel
    // address.
    EXPECT_EQ(settings->tunnel_remote_address, "127.0.0.1");
    EXPECT_EQ(settings->ipv4->subnet_masks, std::vector<std::string>{row.mask});
    EXPECT_TRUE(settings->ipv4->included_routes.empty());
  }
}

TEST(TunnelNetworkSettings, RoutesAndGatewayAdmission) {
  // One good route, a prefix above 32, a name that is no address, an IPv6 route, the default route
  // and another good route. The unusable ones are skipped without failing the call, and the rest
  // keep their order.
  std::vector<std::string> routes{"10.0.0.0/8", "10.0.0.0/40", "bogus/8", "fd00::/8", "0.0.0.0/0", "100.64.0.0/10"};
  auto refused = networkSettings(config("100.64.0.7/16", routes), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ipv4->included_routes,
            (std::vector<host::IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"100.64.0.0", "255.192.0.0"}}));
  EXPECT_FALSE(refused->ipv6);

  auto admitted = networkSettings(config("100.64.0.7/16", routes), true);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->ipv4->included_routes,
            (std::vector<host::IPv4Route>{{"10.0.0.0", "255.0.0.0"}, host::IPv4Route::default_route(),
                                          {"100.64.0.0", "255.192.0.0"}}));
  // Admitting the IPv4 default route also brings in an IPv6 part with its own default route. With
  // the flag false, the fd00::/8 entry in the same list did not create one.
  ASSERT_TRUE(admitted->ipv6);
  EXPECT_EQ(admitted->ipv6->addresses, std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(admitted->ipv6->network_prefix_lengths, std::vector<int>{128});
  EXPECT_EQ(admitted->ipv6->included_routes, std::vector<host::IPv6Route>{host::IPv6Route::default_route()});

  // Any canonical address with prefix 0 is a default route.
  auto wide = ipv4Route("192.168.1.0/0", true);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, host::IPv4Route::default_route());
}

// Routes the core marks as learnt from DNS answers go to the routes that yield to the host's own;
// a mark on no route adds nothing, and an answered default route is never carried.
TEST(TunnelNetworkSettings, ResolvedRoutesYieldToTheHost) {
  auto c = config("100.64.0.7/16",
                  {"10.0.0.0/8", "100.64.0.0/16", "203.0.113.7/32", "198.19.44.9/32", "0.0.0.0/0"});
  // The first two marks match routes above, the third matches none, and the last marks the default
  // route.
  c.resolvedRoutes = {"203.0.113.7/32", "198.19.44.9/32", "192.0.2.1/32", "0.0.0.0/0"};
  // Both values must give the same result. With true, an unmarked default route would be admitted
  // and add an IPv6 part, as in the test before, so this shows that the mark outweighs the flag.
  for (bool admit : {false, true}) {
    SCOPED_TRACE(admit);
    auto settings = networkSettings(c, admit);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->ipv4->resolved_routes,
              (std::vector<host::IPv4Route>{{"203.0.113.7", "255.255.255.255"},
                                            {"198.19.44.9", "255.255.255.255"}}));
    // A marked route moves to the other list and is not repeated here.
    EXPECT_EQ(
        settings->ipv4->included_routes,
        (std::vector<host::IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"100.64.0.0", "255.255.0.0"}}));
    EXPECT_FALSE(settings->ipv6);
  }
}

TEST(TunnelNetworkSettings, MasksDnsAndMtu) {
  // 0 and 32 are the edges where a mask built by shifting a 32-bit value could shift by its full
  // width, which C++ leaves undefined.
  EXPECT_EQ(subnetMask(0), "0.0.0.0");
  EXPECT_EQ(subnetMask(1), "128.0.0.0");
  EXPECT_EQ(subnetMask(31), "255.255.255.254");
  EXPECT_EQ(subnetMask(32), "255.255.255.255");

  auto c = config("100.64.0.7/16");
  c.matchDomains = {"corp.example"};
  c.searchDomains = {"corp.example"};
  // Zero, like the negative value further down, counts as no MTU and leaves the setting empty.
  c.mtu = 0;
  auto none = networkSettings(c, false);
  EXPECT_FALSE(none->dns);  // no servers, no DNS settings at all
  EXPECT_FALSE(none->mtu);
  c.dns = {"100.64.0.53"};
  c.mtu = 1280;
  auto with = networkSettings(c, false);
  ASSERT_TRUE(with->dns);
  EXPECT_EQ(with->dns->servers, c.dns);
  EXPECT_EQ(with->dns->search_domains, c.searchDomains);
  EXPECT_EQ(with->mtu, 1280);
  // An empty search list must come out as unset, not as a list without entries. The servers from
  // the step before are still in place, so dns itself remains.
  c.searchDomains.clear();
  c.mtu = -5;
  auto bare = networkSettings(c, false);
  EXPECT_FALSE(bare->dns->search_domains);
  EXPECT_FALSE(bare->mtu);
}

TEST(TunnelNetworkSettings, MatchDomainNormalisation) {
  // Names are trimmed, lowercased and stripped of trailing dots, then blanks and repeats go:
  // "Corp.Example." and "corp.example" become one entry at the place of the first.
  EXPECT_EQ(TunnelDNSPolicy::matchDomains({" ", "Corp.Example.", " \n", "corp.example", "..", "Lab.Example.."}),
            (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(TunnelDNSPolicy::matchDomains({}), std::vector<std::string>{""});
  // Entries that all normalise away give the same answer as no entries.
  EXPECT_EQ(TunnelDNSPolicy::matchDomains({" ", ".", "\t..\n"}), std::vector<std::string>{""});
}

}  // namespace
}  // namespace orvane::provider

#include "core/virarov/session/host_neighbourhood.h"

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace orvane::virarov::session {
namespace {

stun::IpAddress ip_of(const char* text) {
  return *stun::IpAddress::parse(text);
}

TEST(HostNeighbourhood, GatewaysOfARouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const struct {
    const char* name;
    std::string table;
    std::vector<stun::IpAddress> gateways;
  } cases[] = {
      {"a default and a network route",
       header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       {ip_of("192.168.1.1")}},
      {"a second gateway, and the first again",
       header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth1\t000010AC\t010014AC\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n" +
           "eth2\t00000000\t0101A8C0\t0003\t0\t0\t9\t00000000\t0\t0\t0\n",
       {ip_of("192.168.1.1"), ip_of("172.20.0.1")}},
      {"a route down", header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"not through a gateway",
       header + "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       {}},
      {"malformed lines",
       header + "eth0\t00000000\t0101A8CZ\t0003\n" + "eth0\t00000000\t0101A8C0FF\t0003\n" +
           "eth0\t00000000\n" + "eth0 00000000 0201A8C0 0003\n" + std::string(300, 'x'),
       {ip_of("192.168.1.2")}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateways_in_route_table(c.table), c.gateways);
  }
  std::string many = header;
  for (int i = 0; i < 300; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%02X%02X12C6", i % 256, 1 + i / 256);
    many += std::string("eth0\t00000000\t") + word + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
  EXPECT_EQ(gateways_in_route_table(many).size(), kMaxHostGateways);
}

// A host in a namespace of its own: its network and gateway, not its loopback.
TEST(HostNeighbourhood, ReadsTheHostsNetworksAndGateways) {
  if (const auto why = support::netns::unavailable_reason()) GTEST_SKIP() << *why;
  auto pair = support::netns::make_veth_pair("hostnb", "198.18.7.2/24", "198.18.7.1/24");
  pair.a.must_run({"ip", "route", "add", "default", "via", "198.18.7.1", "dev", pair.a_if});
  const auto host = pair.a.call([] { return read_host_neighbourhood(); });
  EXPECT_EQ(host.networks, (std::vector<control::HostClaims::Network>{{ip_of("198.18.7.2"), 24}}));
  EXPECT_EQ(host.gateways, std::vector<stun::IpAddress>{ip_of("198.18.7.1")});
  EXPECT_TRUE(host.services.empty());
}

}  // namespace
}  // namespace orvane::virarov::session

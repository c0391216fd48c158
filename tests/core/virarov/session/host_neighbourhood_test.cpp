/*
 * These tests check how a host's networks and gateways are read and followed as they change.
 * Route-table text is fed straight to the parser, and a reading of a live host is taken inside a
 * network namespace with a veth pair. The follower is then driven twice: first with scripted
 * changes and readings on one thread, then with kernel reports while the test runs ip commands. In
 * both runs the delivery callback's answer decides whether following goes on.
 */
#include "core/virarov/session/host_neighbourhood.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/netns.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;

stun::IpAddress ip_of(const char* text) {
  // The parse result is dereferenced unchecked, so text must be a valid address literal.
  return *stun::IpAddress::parse(text);
}

TEST(HostNeighbourhood, GatewaysOfARouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Gateways are hex words with the lowest byte first: 0101A8C0 holds the bytes C0 A8 01 01 from
  // its right end, giving 192.168.1.1. Flags 0003 means up (1) and through a gateway (2), and a
  // route lacking either bit yields nothing. The gateway of a non-default route counts too, and
  // results keep table order with repeats dropped. Among the malformed lines, the space-separated
  // one still parses, hence 192.168.1.2.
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
    // Eight hex digits and the terminating NUL.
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

// The neighbourhood is read again after each change the kernel reports and delivered only when
// its networks or gateways differ from the last delivered (a replaced default gateway, a
// container bridge's network); a source that ends, or a receiver gone, ends the following.
TEST(HostNeighbourhood, ReadAgainAfterEachChangeAndDeliveredWhenItDiffers) {
  using Claims = control::HostClaims;
  const Claims start{{{ip_of("198.18.7.2"), 24}}, {ip_of("198.18.7.1")}, {}};
  const Claims replaced{{{ip_of("198.18.7.2"), 24}}, {ip_of("198.18.7.254")}, {}};
  const Claims bridged{{{ip_of("198.18.7.2"), 24}, {ip_of("172.17.0.1"), 16}},
                       {ip_of("198.18.7.254")},
                       {}};
  struct Case {
    const char* what;
    std::vector<Claims> readings;  // one after each change
    // Compared after the delivery is recorded, so with 0 the first delivery still appears in
    // delivered and is the one that ends the following.
    std::size_t accepted;          // deliveries the receiver takes before it is gone
    std::vector<Claims> delivered;
  };
  const Case cases[] = {
      {"each change read, the same one not delivered twice",
       {start, replaced, replaced, bridged},
       9,
       {replaced, bridged}},
      {"the receiver gone", {replaced, bridged, start}, 0, {replaced}},
      {"no change at all", {}, 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    // Both the count of readings used and the next index. The change source answers false once it
    // reaches the end, which keeps the index in range as long as each change is followed by one
    // reading.
    std::size_t read = 0;
    std::vector<Claims> delivered;
    boost::asio::co_spawn(
        io,
        follow_host_neighbourhood(
            start,
            [&]() -> boost::asio::awaitable<bool> { co_return read < c.readings.size(); },
            [&] { return c.readings[read++]; },
            [&](Claims host) -> boost::asio::awaitable<bool> {
              delivered.push_back(std::move(host));
              co_return delivered.size() <= c.accepted;
            }),
        boost::asio::detached);
    // Returns once the coroutine has finished and no work is left, so the locals captured by
    // reference outlive their use.
    io.run();
    EXPECT_EQ(delivered, c.delivered);
  }
}

// In a namespace of its own, the kernel's reports of a bridge's address added and the default
// route replaced bring the host's neighbourhood as it is now.
TEST(HostNeighbourhood, FollowsTheKernelsAddressesAndRoutes) {
  if (const auto why = support::netns::unavailable_reason()) GTEST_SKIP() << *why;
  auto pair = support::netns::make_veth_pair("hostfw", "198.18.8.2/24", "198.18.8.1/24");
  pair.a.must_run({"ip", "route", "add", "default", "via", "198.18.8.1", "dev", pair.a_if});
  boost::asio::io_context io;
  // Opened inside the namespace and before any ip command runs, so that the changes made below are
  // the ones reported.
  auto changes = pair.a.call([&] { return HostChanges::open(io.get_executor()); });
  ASSERT_NE(changes, nullptr);
  // Enters the namespace on every call, since later readings are made from the runner thread,
  // which is started outside it.
  const auto read = [&] { return pair.a.call([] { return read_host_neighbourhood(); }); };
  const control::HostClaims::Network bridge{ip_of("172.17.0.1"), 16};
  const auto gateway = ip_of("198.18.8.9");
  std::mutex lock;
  std::optional<control::HostClaims> latest;
  boost::asio::co_spawn(
      io,
      follow_host_neighbourhood(
          read(), [&] { return changes->next(); }, read,
          [&](control::HostClaims host) -> boost::asio::awaitable<bool> {
            // Worked out before host is moved from. Deliveries with only one of the two changes
            // answer true and keep the following alive.
            const bool whole =
                std::count(host.networks.begin(), host.networks.end(), bridge) == 1 &&
                host.gateways == std::vector<stun::IpAddress>{gateway};
            std::lock_guard hold(lock);
            latest = std::move(host);
            co_return !whole;
          }),
      boost::asio::detached);
  // Started after the coroutine is spawned, because run() on a context without work would return
  // at once and leave it stopped.
  std::thread runner([&] { io.run(); });
  pair.a.must_run({"ip", "link", "add", "hostfwbr0", "type", "bridge"});
  pair.a.must_run({"ip", "addr", "add", "172.17.0.1/16", "dev", "hostfwbr0"});
  pair.a.must_run({"ip", "link", "set", "hostfwbr0", "up"});
  pair.a.must_run({"ip", "route", "replace", "default", "via", "198.18.8.9", "dev", pair.a_if});
  // The following ends once what it delivered holds both; a generous bound else.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Needed when the deadline passed first: without it run() could keep waiting for changes and the
  // join would never return.
  io.stop();
  runner.join();
  std::lock_guard hold(lock);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->networks, (std::vector<control::HostClaims::Network>{
                                  {ip_of("198.18.8.2"), 24}, bridge}));
  EXPECT_EQ(latest->gateways, std::vector<stun::IpAddress>{gateway});
}

}  // namespace
}  // namespace orvane::virarov::session

// An exit node: device b serves the default route. Given the route, a sends what it has for the
// internet through b: a host a cannot reach by itself answers its ping and takes a checked TCP
// transfer, seeing b's public address as the source. Meanwhile a's own links to the kit's
// services and peers stay outside the tunnel (management, rendezvous, TURN and relay keep
// working), a switching the exit off stops it and switching it on resumes it, c, which is not
// given the route, cannot use b, and the route's removal stops it.
// Each change is measured from when it was asked (reported, not asserted).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace exit_cases {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInternetHost = "198.18.0.200";
// The tunnel's routing table on a device (where the exit's default route lives).
constexpr const char* kTunnelTable = "20310";

void report(const char* what, Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  std::printf("[ figure ] %s: %lld ms\n", what, static_cast<long long>(ms.count()));
}

// Every device behind its own NAT, c meeting the others only through TURN and d only through
// the relay; no routes yet.
Kit exit_kit() {
  return Kit([](json& doc) { doc["routes"] = json::array(); }, {.nat = true, .paths = true});
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Asks the running device for a route selection (one request line) and waits for its answer.
std::string select_routes(const Kit& kit, const std::string& device, const std::string& request) {
  const auto answer = kit.state_dir() / ("selection-" + device + ".done");
  std::filesystem::remove(answer);
  if (!files::write_atomic(kit.state_dir() / ("selection-" + device), request, 0600)) return "unsent";
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (auto text = files::read_capped(answer, 4096)) return *text;
    std::this_thread::sleep_for(20ms);
  }
  return "unanswered";
}

// Pings until a round goes unanswered or `limit` passes.
bool wait_ping_fails(const Kit& kit, const std::string& from, const std::string& to,
                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!kit.ping(from, to, 2)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The internet: a host on the services' side of the kit (no route to the overlay).
support::netns::Namespace internet_host(const Kit& kit) {
  auto internet = support::netns::Namespace::create("e2enet");
  kit.wan().must_run({"ip", "link", "add", "pnet", "type", "veth", "peer", "name", "eth0",
                      "netns", internet.name()});
  kit.wan().must_run({"ip", "link", "set", "pnet", "master", "br0", "up"});
  internet.must_run({"ip", "addr", "add", std::string(kInternetHost) + "/24", "dev", "eth0"});
  internet.must_run({"ip", "link", "set", "eth0", "up"});
  return internet;
}

// Without NATs, b's uplink is on the internet itself: only b's own masquerade lets the host
// answer (it has no route to the overlay), and a route given to b by a reload while it runs is
// enough for it.
TEST(E2eExit, ARunningDeviceMadeAnExitNodeCarriesTrafficFromItsOwnAddress) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft");
  Kit kit([](json& doc) { doc["routes"] = json::array(); });
  auto internet = internet_host(kit);
  kit.start_device("a");
  kit.start_device("b");
  // Started in this order, a and b are the kit's .11 and .12.
  kit.device_namespace("a").must_run({"ip", "route", "add", "unreachable",
                                      std::string(kInternetHost) + "/32"});
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << kit.device_output("a");
  EXPECT_FALSE(kit.ping("a", kInternetHost));
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["routes"] = json::array({{{"prefix", "0.0.0.0/0"}, {"router", "b"}, {"groups", {"staff"}}}});
  })) << kit.services_output();
  ASSERT_TRUE(kit.wait_ping("a", kInternetHost, 30s)) << kit.device_output("a") << kit.device_output("b");
  const auto sent = probes::tcp_transfer(kit.device_namespace("a"), internet, kInternetHost, 1 << 20);
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.source, "198.18.0.12");
  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eExit, TrafficLeavesThroughTheExitNodeWhileTheKitsServicesStayReachable) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft", "drill");
  Kit kit = exit_kit();
  // A host that a and c cannot reach by themselves.
  auto internet = internet_host(kit);

  // Started in this order, b's router is the kit's second: its public address is .12.
  for (const auto* d : {"a", "b", "c", "d"}) kit.start_device(d);
  const std::string b_public = "198.18.0.12";
  for (const auto* d : {"a", "c"}) {
    kit.device_namespace(d).must_run({"ip", "route", "add", "unreachable",
                                      std::string(kInternetHost) + "/32"});
  }
  for (const auto* to : {"b", "c", "d"}) {
    ASSERT_TRUE(kit.wait_ping("a", Kit::address_of(to), 120s))
        << to << "\n" << kit.status("a").dump() << "\n" << kit.device_output("a");
  }
  EXPECT_FALSE(kit.ping("a", kInternetHost));

  // b, running, becomes an exit node for the staff: a's tunnel takes the default route and b
  // carries a's traffic out.
  auto reload = Clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["routes"] = json::array({{{"prefix", "0.0.0.0/0"}, {"router", "b"}, {"groups", {"staff"}}}});
  })) << kit.services_output();
  ASSERT_TRUE(probes::wait_route_via(kit.device_namespace("a"), kInternetHost, "orvane0", 30s))
      << kit.device_output("a");
  report("reload to the default route on a's tunnel", reload);
  ASSERT_TRUE(kit.wait_ping("a", kInternetHost, 30s))
      << kit.device_output("a") << kit.device_output("b");
  report("reload to a's first ping answered through the exit node", reload);
  const auto sent = probes::tcp_transfer(kit.device_namespace("a"), internet, kInternetHost, 1 << 20);
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.source, b_public);

  // No loop: a's peers answer on every path kind (direct b, c through TURN, d through the relay),
  // a's session with the management service comes back after a restart and a later map change
  // arrives, and d, restarted, meets a again through the rendezvous service and the relay.
  for (const auto* to : {"b", "c", "d"}) {
    EXPECT_TRUE(kit.wait_ping("a", Kit::address_of(to), 30s)) << to << "\n" << kit.status("a").dump();
  }
  // The management service restarts: a's new connection to it goes out through its uplink too.
  const auto subscribed = count_of(kit.services_output(), "a subscribed");
  ASSERT_TRUE(kit.control("management down")) << kit.services_output();
  ASSERT_TRUE(kit.control("management up")) << kit.services_output();
  const auto resubscribe_by = Clock::now() + 60s;
  while (count_of(kit.services_output(), "a subscribed") <= subscribed && Clock::now() < resubscribe_by) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(count_of(kit.services_output(), "a subscribed"), subscribed) << kit.device_output("a");
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["dns"]["records"].push_back({{"name", "db"}, {"type", "A"}, {"value", "100.64.0.2"}});
  }));
  EXPECT_TRUE(probes::wait_dns_answer(kit.device_namespace("a"), "db.example.internal",
                                      "100.64.0.2", 30s))
      << kit.device_output("a");
  EXPECT_EQ(kit.stop_device("d"), 0);
  kit.start_device("d");
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("d"), 120s))
      << kit.status("a").dump() << "\n" << kit.device_output("d");
  EXPECT_TRUE(kit.ping("a", kInternetHost));

  // a switches the exit node off and on again: its own choice, the map still offers it.
  EXPECT_EQ(select_routes(kit, "a", "deselect 198.18.99.0/24").rfind("failed: ", 0), 0u);
  EXPECT_EQ(select_routes(kit, "a", "switch 0.0.0.0/0").rfind("failed: ", 0), 0u);
  auto asked = Clock::now();
  EXPECT_EQ(select_routes(kit, "a", "deselect 0.0.0.0/0"), "done: 0 unknown id(s)\n");
  EXPECT_TRUE(wait_ping_fails(kit, "a", kInternetHost, 30s));
  report("deselected on a to its pings through the exit node unanswered", asked);
  EXPECT_FALSE(probes::wait_route_via(kit.device_namespace("a"), kInternetHost, "orvane0", 2s));
  EXPECT_TRUE(kit.ping("a", Kit::address_of("b")));
  asked = Clock::now();
  EXPECT_EQ(select_routes(kit, "a", "select 0.0.0.0/0"), "done: 0 unknown id(s)\n");
  EXPECT_TRUE(kit.wait_ping("a", kInternetHost, 30s)) << kit.device_output("a");
  report("selected again on a to its first ping answered through the exit node", asked);

  // c is not given the route: its tunnel does not take the default, and what it pushes into the
  // tunnel for the internet goes nowhere.
  EXPECT_FALSE(probes::wait_route_via(kit.device_namespace("c"), kInternetHost, "orvane0", 2s));
  kit.device_namespace("c").must_run({"ip", "route", "add", std::string(kInternetHost) + "/32",
                                      "dev", "orvane0", "table", kTunnelTable});
  EXPECT_FALSE(kit.ping("c", kInternetHost, 3));
  kit.device_namespace("c").must_run({"ip", "route", "del", std::string(kInternetHost) + "/32",
                                      "table", kTunnelTable});

  // The route goes: a's traffic for the internet stops, its peers still answer.
  reload = Clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) { doc["routes"] = json::array(); }));
  EXPECT_TRUE(wait_ping_fails(kit, "a", kInternetHost, 30s));
  report("reload to a's pings through the exit node unanswered", reload);
  EXPECT_FALSE(probes::wait_route_via(kit.device_namespace("a"), kInternetHost, "orvane0", 2s));
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 30s));

  for (const auto* d : {"a", "b", "c", "d"}) EXPECT_EQ(kit.stop_device(d), 0) << kit.device_output(d);
  EXPECT_EQ(kit.stop_services(), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace exit_cases
}  // namespace e2e

// The organisation at work: devices behind their NATs carry ping and TCP through the tunnel,
// a spoofed inner source is dropped, and map changes made at the management service (a policy
// removed and restored, a route, a DNS record) reach connected devices and are carried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/devnet/config.h"
#include "cmd/devnet/organisation.h"
#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace organisation_cases {
namespace {

bool has_peer(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return true;
  }
  return false;
}

// How long a change took to show on a device after the reload began (reported, not asserted).
void report(const char* what, std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  std::printf("[ figure ] %s: %lld ms\n", what, static_cast<long long>(ms.count()));
}

// Every device may reach every other, so a packet a sends in c's name would pass b's filter:
// only the tunnel's check of the sender's addresses can stop it.
void full_mesh(json& doc) {
  doc["policies"] = json::array({{{"name", "everyone"},
                                  {"sources", {"staff", "servers"}},
                                  {"destinations", {"staff", "servers"}}}});
}

TEST(E2eOrganisation, DevicesBehindNatsCarryPingAndTcpAndDropASpoofedSource) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(full_mesh, {.nat = true});
  for (const auto* d : {"a", "b", "c"}) kit.start_device(d);
  for (const auto& [from, to] : {std::pair{"a", "b"}, {"b", "a"}, {"a", "c"}, {"c", "b"}}) {
    ASSERT_TRUE(kit.wait_ping(from, Kit::address_of(to), 120s))
        << from << " -> " << to << "\n" << kit.status(from).dump() << "\n" << kit.device_output(from);
  }

  // TCP: 4 MiB a -> b, every byte checked.
  const auto sent = probes::tcp_transfer(kit.device_namespace("a"), kit.device_namespace("b"),
                                         Kit::address_of("b"), 4 << 20);
  EXPECT_TRUE(sent.ok) << sent.error;

  // a sends to b in c's name, then in its own; b sees only its own.
  const auto spoof = probes::spoofed_udp(kit.device_namespace("a"), kit.device_namespace("b"),
                                         Kit::address_of("c"), Kit::address_of("a"),
                                         Kit::address_of("b"));
  EXPECT_GT(spoof.genuine_received, 0) << spoof.error;
  EXPECT_EQ(spoof.spoofed_received, 0);

  for (const auto* d : {"a", "b", "c"}) EXPECT_EQ(kit.stop_device(d), 0) << kit.device_output(d);
  EXPECT_EQ(kit.stop_services(), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eOrganisation, MapChangesReachConnectedDevicesAndAreCarried) {
  ORVANE_REQUIRE_NETNS("turnserver", "drill");
  Kit kit;
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << kit.device_output("a");
  const auto b = Kit::address_of("b");

  // The policy between them goes: a loses b, and no packet crosses.
  const auto policies = json::parse(*files::read_capped(kit.config_path(), 1 << 20))["policies"];
  auto reload = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) {
    auto& p = doc["policies"];
    p.erase(std::remove_if(p.begin(), p.end(),
                           [](const json& x) { return x["name"] == "staff-mesh"; }),
            p.end());
  })) << kit.services_output();
  EXPECT_TRUE(kit.wait_status("a", [&](const json& s) { return !has_peer(s, b); }, 10s))
      << kit.status("a").dump();
  report("reload to b gone from a's status", reload);
  EXPECT_FALSE(kit.ping("a", b));

  // Back again: b returns and answers.
  reload = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit.change_config([&](json& doc) { doc["policies"] = policies; }));
  EXPECT_TRUE(kit.wait_status("a", [&](const json& s) { return has_peer(s, b); }, 10s));
  report("reload to b back in a's status", reload);
  // Generous: b signs in again and both sides check a fresh ICE session on loaded machines.
  EXPECT_TRUE(kit.wait_ping("a", b, 60s)) << kit.device_output("a");

  // A record added to the zone is answered on a by the tunnel's resolver.
  reload = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["dns"]["records"].push_back({{"name", "db"}, {"type", "A"}, {"value", "100.64.0.2"}});
  }));
  EXPECT_TRUE(probes::wait_dns_answer(kit.device_namespace("a"), "db.example.internal",
                                      "100.64.0.2", 15s))
      << kit.device_output("a");
  report("reload to the new record answered on a", reload);

  // A network routed by b: a's tunnel takes it (delivery into it: map_test).
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["routes"].push_back({{"prefix", "198.19.77.0/24"}, {"router", "b"}, {"groups", {"staff"}}});
  }));
  EXPECT_TRUE(probes::wait_route_via(kit.device_namespace("a"), "198.19.77.1", "orvane0", 15s));

  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

// An organisation of three devices in which b routes `prefix` for the staff (a and b; c is a
// server).
json routing_organisation(const std::string& prefix) {
  auto key = [](char last) { return std::string("00000000-0000-4000-8000-00000000000") + last; };
  return {{"organisation", "Exit"},
          {"overlay", "100.64.0.0/16"},
          {"listen", "198.18.0.1"},
          {"groups", {"staff", "servers"}},
          {"setup_keys", {{{"name", "a"}, {"key", key('a')}},
                          {{"name", "b"}, {"key", key('b')}},
                          {{"name", "c"}, {"key", key('c')}}}},
          {"devices", {{{"name", "a"}, {"setup_key", "a"}, {"address", "100.64.0.1"}, {"groups", {"staff"}}},
                       {{"name", "b"}, {"setup_key", "b"}, {"address", "100.64.0.2"}, {"groups", {"staff"}}},
                       {{"name", "c"}, {"setup_key", "c"}, {"address", "100.64.0.3"}, {"groups", {"servers"}}}}},
          {"policies", {{{"name", "all"}, {"sources", {"staff", "servers"}},
                         {"destinations", {"staff", "servers"}}}}},
          {"routes", {{{"prefix", prefix}, {"router", "b"}, {"groups", {"staff"}}}}},
          {"turn", {{"user", "exit"}, {"password", "exit-turn-password"}}},
          {"relay", {{"token", "exit-relay-token-0000"}}}};
}

TEST(E2eOrganisation, OnlyTheDefaultRouteWrittenExactlyIsWiderThanASlash8) {
  for (const char* accepted : {"0.0.0.0/0", "198.0.0.0/8", "198.18.77.0/24"}) {
    const auto config = orvane::devnet::parse_config(routing_organisation(accepted).dump());
    ASSERT_TRUE(config) << accepted << ": " << config.error();
    EXPECT_EQ(config->routes.at(0).exit_node(), std::string(accepted) == "0.0.0.0/0") << accepted;
  }
  struct Case {
    const char* prefix;
    const char* expected;
  };
  const Case refused[] = {
      {"0.0.0.0/1", "0.0.0.0/0 for an exit node"},
      {"128.0.0.0/1", "0.0.0.0/0 for an exit node"},
      {"0.0.0.0/7", "0.0.0.0/0 for an exit node"},
      {"0.0.0.0/00", "0.0.0.0/0 for an exit node"},
      {"1.2.3.4/0", "0.0.0.0/0 for an exit node"},      // a host part
      {"255.255.255.255/0", "0.0.0.0/0 for an exit node"},
      {"0.0.0.0", "0.0.0.0/0 for an exit node"},
      {"0.0.0.0/", "0.0.0.0/0 for an exit node"},
      {"0.0.0.0/0 ", "0.0.0.0/0 for an exit node"},
      {"::/0", "0.0.0.0/0 for an exit node"},
      {"100.0.0.0/8", "overlaps the overlay"},
      {"100.64.7.0/24", "overlaps the overlay"},
  };
  for (const auto& c : refused) {
    const auto config = orvane::devnet::parse_config(routing_organisation(c.prefix).dump());
    ASSERT_FALSE(config) << c.prefix;
    EXPECT_NE(config.error().find(c.expected), std::string::npos) << c.prefix << ": " << config.error();
  }
}

TEST(E2eOrganisation, AnExitRouteGoesToItsGroupsAndIsNoneOfTheExitNodesAddresses) {
  auto config = orvane::devnet::parse_config(routing_organisation("0.0.0.0/0").dump());
  ASSERT_TRUE(config) << config.error();
  orvane::devnet::ServiceAddresses services;
  services.host = "198.18.0.1";
  services.rendezvous_port = 4000;
  orvane::devnet::Organisation org(*config, services);
  for (const char* d : {"a", "b", "c"}) {
    orvane::devnet::pb::AuthenticateRequest login;
    login.set_enrollment_key(std::string(config->setup_key(d)->key.reveal()));
    orvane::devnet::pb::AuthenticateResponse reply;
    ASSERT_FALSE(org.authenticate(login, std::string("key-") + d, reply)) << d;
  }
  const auto allowed_of_b = [](const orvane::devnet::pb::NetworkSnapshot& s) {
    for (const auto& p : s.offline_devices()) {
      if (p.tunnel_key() == "key-b") return std::vector<std::string>(p.allowed_prefixes().begin(), p.allowed_prefixes().end());
    }
    return std::vector<std::string>{"(b missing)"};
  };
  // a is given the default route through b; b's addresses stay its own.
  const auto a = org.map_for("a").snapshot();
  ASSERT_EQ(a.network_routes_size(), 1);
  EXPECT_EQ(a.network_routes(0).prefix(), "0.0.0.0/0");
  EXPECT_EQ(a.network_routes(0).router_key(), "key-b");
  EXPECT_EQ(allowed_of_b(a), std::vector<std::string>{"100.64.0.2/32"});
  // c, not in the route's groups, gets neither the route nor b as a way out.
  const auto c = org.map_for("c").snapshot();
  EXPECT_EQ(c.network_routes_size(), 0);
  EXPECT_EQ(allowed_of_b(c), std::vector<std::string>{"100.64.0.2/32"});
  // b lets a, and only a, through.
  const auto b = org.map_for("b").snapshot();
  EXPECT_EQ(b.network_routes_size(), 0);
  ASSERT_EQ(b.route_filter_rules_size(), 1);
  EXPECT_EQ(b.route_filter_rules(0).route_prefix(), "0.0.0.0/0");
  EXPECT_EQ(std::vector<std::string>(b.route_filter_rules(0).source_prefixes().begin(),
                                     b.route_filter_rules(0).source_prefixes().end()),
            std::vector<std::string>{"100.64.0.1/32"});
}

}  // namespace
}  // namespace organisation_cases
}  // namespace e2e

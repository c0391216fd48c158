// Two whole devices in network namespaces, b the router of a domain for a, answering a's queries
// with dnsmasq: what b's answers route through a's tunnel never takes traffic from a route a's
// host has, whether the route was there before the start or comes (or changes) while the session
// runs, and an address the host does not route still goes through the tunnel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

#include "host/tunnel/protection_mark.h"
#include "tests/support/session/device_pair.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using support::netns::Namespace;
using support::session_pair::Device;
using support::session_pair::DevicePair;
using support::session_pair::PairOptions;

// a's tunnel resolver: the last address below the broadcast of its overlay 100.64.0.0/16.
constexpr const char* kTunnelResolver = "@100.64.255.254";

// Asks `ns`'s tunnel resolver for `name` until the answer holds `address` or `limit` passes.
bool resolves(const Namespace& ns, const std::string& name, const std::string& address,
              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = ns.run({"drill", "-Q", name, kTunnelResolver});
    if (r.ok() && r.output.find(address) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The device the kernel picks for `address` now (for a marked socket with `marked`).
std::string device_for(const Namespace& ns, const std::string& address, bool marked = false) {
  std::vector<std::string> argv{"ip", "-j", "route", "get", address};
  if (marked) argv.insert(argv.end(), {"mark", std::to_string(host::kProtectionMark)});
  const auto r = ns.run(argv);
  if (!r.ok()) return "(no route)";
  const auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_array() || j.empty()) return "(unreadable)";
  return j[0].value("dev", "(no device)");
}

std::string uplink_of(const Namespace& ns) {
  const auto j = nlohmann::json::parse(ns.must_run({"ip", "-j", "route", "show", "default"}));
  return j.at(0).at("dev").get<std::string>();
}

// The routes of a table; none when the kernel never had the table.
std::string routes_in(const Namespace& ns, std::uint32_t table) {
  const auto r = ns.run({"ip", "-4", "route", "show", "table", std::to_string(table)});
  return r.ok() ? r.output : std::string();
}

// What of the tunnel's rules and tables is left in `ns`.
std::string leftovers(const Namespace& ns) {
  std::string out;
  for (const char* family : {"-4", "-6"}) {
    for (const auto& rule :
         nlohmann::json::parse(ns.must_run({"ip", "-j", family, "rule", "show"})))
      if (rule.value("fwmark", "") == "0x4f56") out += rule.dump() + "\n";
  }
  for (auto table : {host::kTunnelTable, host::kResolvedTable}) out += routes_in(ns, table);
  return out;
}

TEST(DomainRoutes, TheHostsOwnRoutesWinOverARoutersAnswersNowAndAsTheyChange) {
  if (auto reason = support::netns::unavailable_reason({"nft", "dnsmasq", "drill"}))
    GTEST_SKIP() << *reason;
  PairOptions options;
  options.hint = "hroute";
  options.routed_domains = {"*.corp.test"};
  DevicePair pair(options);
  auto& a = pair.a();
  auto& b = pair.b();
  const std::string uplink = uplink_of(a.ns);
  // A route of the host's own, set before the start, through its gateway.
  a.ns.must_run({"ip", "route", "add", "198.19.60.0/24", "via", "198.18.1.1"});

  pair.start(a);
  pair.start(b);
  ASSERT_TRUE(pair.ping_until(a, b, 60s)) << "no ping answer from b";
  // b's DNS service for the domain, on its overlay address.
  auto dns = b.ns.spawn(
      {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root",
       "--pid-file=", "--bind-interfaces", "--listen-address=100.64.0.2", "--port=5353",
       "--address=/app.corp.test/203.0.113.7", "--address=/static.corp.test/198.19.60.5",
       "--address=/bridge.corp.test/198.19.44.9", "--address=/gateway.corp.test/198.19.50.254"});
  const std::string tun = *a.tunnel->interface_name();

  for (const auto& [name, address] :
       std::vector<std::pair<std::string, std::string>>{{"app.corp.test", "203.0.113.7"},
                                                        {"static.corp.test", "198.19.60.5"},
                                                        {"bridge.corp.test", "198.19.44.9"},
                                                        {"gateway.corp.test", "198.19.50.254"}}) {
    ASSERT_TRUE(resolves(a.ns, name, address, 30s)) << name;
  }
  // Installed, each of them: the tunnel's table for answers holds them.
  const auto answered = routes_in(a.ns, host::kResolvedTable);
  for (const char* address : {"203.0.113.7", "198.19.60.5", "198.19.44.9", "198.19.50.254"})
    EXPECT_NE(answered.find(address), std::string::npos) << address << " not in\n" << answered;

  // An address the host does not route goes through the tunnel; a protected socket's does not.
  EXPECT_EQ(device_for(a.ns, "203.0.113.7"), tun);
  EXPECT_EQ(device_for(a.ns, "203.0.113.7", true), uplink);
  // The route set before the start keeps its traffic.
  EXPECT_EQ(device_for(a.ns, "198.19.60.5"), uplink);

  // Until the host has a route of its own, the answers go through the tunnel...
  EXPECT_EQ(device_for(a.ns, "198.19.44.9"), tun);
  EXPECT_EQ(device_for(a.ns, "198.19.50.254"), tun);
  // ...and from the moment it has one, they take it: a bridge brought up while the session runs,
  // as a container or virtual machine network would be,
  a.ns.must_run({"ip", "link", "add", "hrbr0", "type", "bridge"});
  a.ns.must_run({"ip", "addr", "add", "198.19.44.1/24", "dev", "hrbr0"});
  a.ns.must_run({"ip", "link", "set", "hrbr0", "up"});
  EXPECT_EQ(device_for(a.ns, "198.19.44.9"), "hrbr0");
  // and a default gateway replaced on the same uplink, in a network new to it.
  a.ns.must_run({"ip", "addr", "add", "198.19.50.2/24", "dev", uplink});
  a.ns.must_run({"ip", "route", "replace", "default", "via", "198.19.50.254"});
  EXPECT_EQ(device_for(a.ns, "198.19.50.254"), uplink);
  // Answers about other addresses still reach the tunnel with the new default in place.
  EXPECT_EQ(device_for(a.ns, "203.0.113.7"), tun);
  a.ns.must_run({"ip", "route", "replace", "default", "via", "198.18.1.1"});

  // Down, the tunnel leaves no rule and no route of its own.
  auto result = pair.stop(a);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  ASSERT_TRUE(a.tunnel->clear_now(10s));
  EXPECT_EQ(leftovers(a.ns), "");
  EXPECT_EQ(device_for(a.ns, "203.0.113.7"), uplink);
  EXPECT_EQ(device_for(a.ns, "198.19.44.9"), "hrbr0");
}

// The connection status a's latest peer list gives b.
std::string status_of(const Device& a, const Device& b) {
  const auto updates = a.platform->calls(Call::PeersUpdate);
  if (updates.empty()) return "(no peer list)";
  for (const auto& peer : updates.back().peers) {
    if (peer.public_key == b.public_key()) return peer.connection_status;
  }
  return "(not listed)";
}

// The packets the counter of the table "keep" in `ns` counted.
std::uint64_t counted(const Namespace& ns) {
  const auto j = nlohmann::json::parse(ns.must_run({"nft", "-j", "list", "table", "ip", "keep"}));
  for (const auto& item : j.at("nftables")) {
    if (!item.contains("rule")) continue;
    for (const auto& e : item["rule"].at("expr")) {
      if (e.contains("counter")) return e["counter"].at("packets").get<std::uint64_t>();
    }
  }
  return ~std::uint64_t{0};
}

// b answers a name with a day's lifetime; then a hostile network drops UDP between a and b until
// a counts b out of reach. All that while nothing to the answered address leaves a in the clear:
// the kernel sends it to the tunnel, which holds it. Once UDP passes again, with b's DNS service
// gone so that no answer can come anew, a's packets to the address reach b through the tunnel
// again.
TEST(DomainRoutes, AnAnsweredAddressStaysInTheTunnelWhileItsRouterIsOutOfReach) {
  if (auto reason = support::netns::unavailable_reason({"nft", "dnsmasq", "drill"}))
    GTEST_SKIP() << *reason;
  PairOptions options;
  options.hint = "hkeep";
  options.routed_domains = {"*.corp.test"};
  // b forwards what a sends into the answered network, as a router of it does.
  options.edit_map = [](mgmt_test::pb::NetworkSnapshot& map, const Device& self,
                        const Device& other) {
    if (self.name != "b") return;
    auto* rule = map.add_route_filter_rules();
    rule->add_source_prefixes(other.overlay + "/32");
    rule->set_verdict(mgmt_test::pb::RULE_VERDICT_ALLOW);
    rule->set_route_prefix("10.20.30.0/24");
    rule->set_ip_protocol(mgmt_test::pb::IP_PROTOCOL_ANY);
    map.set_no_route_filter_rules(false);
  };
  DevicePair pair(options);
  auto& a = pair.a();
  auto& b = pair.b();
  const std::string uplink = uplink_of(a.ns);
  // Counts what leaves a's uplink for the answered address.
  a.ns.must_run({"nft",
                 "add table ip keep; "
                 "add chain ip keep out { type filter hook output priority 0; }; "
                 "add rule ip keep out oifname \"" +
                     uplink + "\" ip daddr 10.20.30.40 counter"});

  pair.start(a);
  pair.start(b);
  ASSERT_TRUE(pair.ping_until(a, b, 60s)) << "no ping answer from b";
  // Counts what reaches b through its tunnel for the answered address.
  b.ns.must_run({"nft",
                 "add table ip keep; "
                 "add chain ip keep in { type filter hook prerouting priority -300; }; "
                 "add rule ip keep in iifname \"" +
                     *b.tunnel->interface_name() + "\" ip daddr 10.20.30.40 counter"});
  // Sends to the answered address from a until b has counted more than `seen` of them.
  const auto reaches_b = [&](std::uint64_t seen, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)pair.ping_until(a, "10.20.30.40", 1s);
      if (counted(b.ns) > seen) return true;
    }
    return false;
  };
  std::optional<support::Child> dns =
      b.ns.spawn({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root",
                  "--pid-file=", "--bind-interfaces", "--listen-address=100.64.0.2", "--port=5353",
                  "--local-ttl=86400", "--address=/intranet.corp.test/10.20.30.40"});
  const std::string tun = *a.tunnel->interface_name();
  ASSERT_TRUE(resolves(a.ns, "intranet.corp.test", "10.20.30.40", 30s));
  EXPECT_EQ(device_for(a.ns, "10.20.30.40"), tun);
  ASSERT_TRUE(reaches_b(0, 30s)) << "the answered address is not reached through the tunnel";
  ASSERT_EQ(status_of(a, b), "Connected");

  // A hostile local network: no UDP between a and b, either way.
  a.ns.must_run({"nft",
                 "add chain ip keep cut_out { type filter hook output priority -10; }; "
                 "add rule ip keep cut_out ip daddr 198.18.2.2 meta l4proto udp drop; "
                 "add chain ip keep cut_in { type filter hook input priority -10; }; "
                 "add rule ip keep cut_in ip saddr 198.18.2.2 meta l4proto udp drop"});
  dns.reset();  // and no answer anew once b is back
  std::vector<std::string> escaped;
  const auto watch = [&] {
    if (const auto dev = device_for(a.ns, "10.20.30.40"); dev != tun) escaped.push_back(dev);
    (void)pair.ping_until(a, "10.20.30.40", 1s);  // the traffic the kernel sends on
  };
  const auto down_deadline = std::chrono::steady_clock::now() + 120s;
  while (status_of(a, b) == "Connected" && std::chrono::steady_clock::now() < down_deadline)
    watch();
  ASSERT_NE(status_of(a, b), "Connected") << "b never went out of reach";
  // Out of reach for a good while after a noticed it.
  for (int i = 0; i < 10; ++i) watch();
  EXPECT_TRUE(escaped.empty()) << "left for " << escaped.front();
  EXPECT_EQ(counted(a.ns), 0u);

  // The network lets UDP pass again: b's answer of a day ago still carries the traffic.
  a.ns.must_run({"nft", "delete chain ip keep cut_out; delete chain ip keep cut_in"});
  EXPECT_TRUE(pair.ping_until(a, b, 120s)) << "b did not come back";
  EXPECT_TRUE(reaches_b(counted(b.ns), 60s)) << "the answered address is not reached again";
  EXPECT_EQ(device_for(a.ns, "10.20.30.40"), tun);
  EXPECT_EQ(counted(a.ns), 0u);
}

// A pair whose router b forwards what a sends into 10.20.30.0/24, with counters of what leaves a's
// uplink for `address` (in the clear) and of what reaches b through its tunnel for it.
struct AnsweredNetwork {
  explicit AnsweredNetwork(const std::string& hint, const std::string& address)
      : address(address), pair(options(hint)), a(pair.a()), b(pair.b()) {
    a.ns.must_run({"nft",
                   "add table ip keep; "
                   "add chain ip keep out { type filter hook output priority 0; }; "
                   "add rule ip keep out oifname \"" +
                       uplink_of(a.ns) + "\" ip daddr " + address + " counter"});
    pair.start(a);
    pair.start(b);
  }
  static PairOptions options(const std::string& hint) {
    PairOptions o;
    o.hint = hint;
    o.routed_domains = {"*.corp.test"};
    o.edit_map = [](mgmt_test::pb::NetworkSnapshot& map, const Device& self,
                    const Device& other) {
      if (self.name != "b") return;
      auto* rule = map.add_route_filter_rules();
      rule->add_source_prefixes(other.overlay + "/32");
      rule->set_verdict(mgmt_test::pb::RULE_VERDICT_ALLOW);
      rule->set_route_prefix("10.20.30.0/24");
      rule->set_ip_protocol(mgmt_test::pb::IP_PROTOCOL_ANY);
      map.set_no_route_filter_rules(false);
    };
    return o;
  }
  // After the pair is up: b's counter on its tunnel.
  void count_at_b() {
    b.ns.must_run({"nft",
                   "add table ip keep; "
                   "add chain ip keep in { type filter hook prerouting priority -300; }; "
                   "add rule ip keep in iifname \"" +
                       *b.tunnel->interface_name() + "\" ip daddr " + address + " counter"});
  }
  // b's DNS service answering `name` with `answer` and `ttl`.
  support::Child serve(const std::string& name, const std::string& answer, int ttl) {
    return b.ns.spawn({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
                       "--bind-interfaces", "--listen-address=100.64.0.2", "--port=5353",
                       "--local-ttl=" + std::to_string(ttl),
                       "--address=/" + name + "/" + answer});
  }
  // One echo to the address, as the flow's next datagram.
  void send() { (void)pair.ping_until(a, address, 1s); }
  // Sends on until b has counted more than `seen`.
  bool reaches_b(std::uint64_t seen, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      send();
      if (counted(b.ns) > seen) return true;
    }
    return false;
  }
  // Sends for `span`, noting every device other than the tunnel the kernel picks meanwhile.
  std::vector<std::string> flow_for(std::chrono::seconds span) {
    std::vector<std::string> escaped;
    const std::string tun = *a.tunnel->interface_name();
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (const auto dev = device_for(a.ns, address); dev != tun) escaped.push_back(dev);
      send();
    }
    return escaped;
  }
  std::string address;
  DevicePair pair;
  Device& a;
  Device& b;
};

// A name answered round-robin: one program's answer gives 10.20.30.81 and starts a flow to it,
// a second program's lookup gets 10.20.30.82. The flow to the first address stays in the tunnel
// and reaches b; nothing of it leaves a in the clear.
TEST(DomainRoutes, ARoundRobinNamesEarlierAnswerKeepsItsFlowInTheTunnel) {
  if (auto reason = support::netns::unavailable_reason({"nft", "dnsmasq", "drill"}))
    GTEST_SKIP() << *reason;
  AnsweredNetwork net("hrr", "10.20.30.81");
  ASSERT_TRUE(net.pair.ping_until(net.a, net.b, 60s)) << "no ping answer from b";
  net.count_at_b();
  std::optional<support::Child> dns = net.serve("app.corp.test", "10.20.30.81", 600);
  ASSERT_TRUE(resolves(net.a.ns, "app.corp.test", "10.20.30.81", 30s));
  ASSERT_TRUE(net.reaches_b(0, 30s)) << "the first answer's address is not reached";
  dns.reset();
  dns = net.serve("app.corp.test", "10.20.30.82", 600);
  ASSERT_TRUE(resolves(net.a.ns, "app.corp.test", "10.20.30.82", 30s));
  const auto before = counted(net.b.ns);
  const auto escaped = net.flow_for(5s);
  EXPECT_TRUE(escaped.empty()) << "left for " << escaped.front();
  EXPECT_TRUE(net.reaches_b(before, 30s)) << "the flow to the first answer stopped reaching b";
  EXPECT_EQ(device_for(net.a.ns, "10.20.30.82"), *net.a.tunnel->interface_name());
  EXPECT_EQ(counted(net.a.ns), 0u);
}

// Sets an environment variable for one test's lifetime: the sessions it starts read it.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  const char* name;
};

// An answer with a TTL of one second, the tunnel's lifetime floor set to 10 seconds: a flow to
// the address that runs for three lifetimes stays in the tunnel, with b reachable and then with
// UDP between a and b dropped by the local network; once the flow stops, the address leaves the
// tunnel when its lifetime ends.
TEST(DomainRoutes, AFlowKeepsItsAnsweredAddressInTheTunnelPastItsLifetime) {
  if (auto reason = support::netns::unavailable_reason({"nft", "dnsmasq", "drill"}))
    GTEST_SKIP() << *reason;
  ScopedEnv floor("ORVANE_RESOLVED_LIFETIME_FLOOR_SECONDS", "10");
  AnsweredNetwork net("huse", "10.20.30.40");
  ASSERT_TRUE(net.pair.ping_until(net.a, net.b, 60s)) << "no ping answer from b";
  net.count_at_b();
  const std::string tun = *net.a.tunnel->interface_name();
  {
    auto dns = net.serve("intranet.corp.test", "10.20.30.40", 1);
    ASSERT_TRUE(resolves(net.a.ns, "intranet.corp.test", "10.20.30.40", 30s));
  }
  ASSERT_TRUE(net.reaches_b(0, 30s)) << "the answered address is not reached";
  auto escaped = net.flow_for(30s);
  EXPECT_TRUE(escaped.empty()) << "left for " << escaped.front();
  const auto seen = counted(net.b.ns);
  EXPECT_TRUE(net.reaches_b(seen, 30s)) << "the flow stopped reaching b";

  // The local network drops UDP between a and b: the flow goes on into the tunnel.
  net.a.ns.must_run({"nft",
                     "add chain ip keep cut_out { type filter hook output priority -10; }; "
                     "add rule ip keep cut_out ip daddr 198.18.2.2 meta l4proto udp drop; "
                     "add chain ip keep cut_in { type filter hook input priority -10; }; "
                     "add rule ip keep cut_in ip saddr 198.18.2.2 meta l4proto udp drop"});
  escaped = net.flow_for(30s);
  EXPECT_TRUE(escaped.empty()) << "left for " << escaped.front();
  EXPECT_EQ(counted(net.a.ns), 0u);
  net.a.ns.must_run({"nft", "delete chain ip keep cut_out; delete chain ip keep cut_in"});
  EXPECT_TRUE(net.reaches_b(counted(net.b.ns), 120s)) << "the flow did not reach b again";

  // Unused, it lives out its lifetime and leaves.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (device_for(net.a.ns, "10.20.30.40") == tun && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(device_for(net.a.ns, "10.20.30.40"), tun) << "an unused address never left";
  EXPECT_EQ(counted(net.a.ns), 0u);
}

}  // namespace
}  // namespace orvane::virarov::session

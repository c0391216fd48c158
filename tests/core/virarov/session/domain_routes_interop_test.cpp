// Two whole devices in network namespaces, b the router of a domain for a, answering a's queries
// with dnsmasq: what b's answers route through a's tunnel never takes traffic from a route a's
// host has, whether the route was there before the start or comes (or changes) while the session
// runs, and an address the host does not route still goes through the tunnel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "host/tunnel/protection_mark.h"
#include "tests/support/session/device_pair.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using support::netns::Namespace;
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

}  // namespace
}  // namespace orvane::virarov::session

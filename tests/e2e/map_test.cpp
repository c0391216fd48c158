// Map changes made at the management service reach running devices and are enforced there: a
// network behind device b that a reaches through b's route (ping and TCP into it), a policy
// that drops one port (real TCP: that port blocked, another open) and a peer added to the map.
// Each case reports how long its change took to show on a device after the reload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace map_cases {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRouted = "198.18.77.0/24";
constexpr const char* kRoutedHost = "198.18.77.2";  // a host of the network behind b

bool has_peer(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return true;
  }
  return false;
}

void report(const char* what, Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  std::printf("[ figure ] %s: %lld ms\n", what, static_cast<long long>(ms.count()));
}

// A TCP listener inside a namespace, on every address.
struct Listener {
  int fd = -1;
  Listener(const support::netns::Namespace& ns, std::uint16_t port) {
    fd = ns.call([port] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    if (fd < 0) throw std::runtime_error("listen failed");
  }
  ~Listener() { ::close(fd); }
};

// One TCP connection attempt from inside `ns`, given up after `limit`.
bool connects(const support::netns::Namespace& ns, const std::string& ip, std::uint16_t port,
              std::chrono::milliseconds limit) {
  return ns.call([&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  });
}

// Repeats attempts until one connects or `limit` passes.
bool wait_connects(const support::netns::Namespace& ns, const std::string& ip, std::uint16_t port,
                   std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (connects(ns, ip, port, 2s)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(E2eMap, RoutedNetworkBehindADeviceCarriesPingAndTcp) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit;
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << kit.device_output("a");

  // The network behind b: a namespace of its own on a link from b, which forwards for it.
  const auto& b = kit.device_namespace("b");
  auto lan = support::netns::Namespace::create("e2elan");
  b.must_run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns",
              lan.name()});
  b.must_run({"ip", "addr", "add", "198.18.77.1/24", "dev", "lan0"});
  b.must_run({"ip", "link", "set", "lan0", "up"});
  b.must_run({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  lan.must_run({"ip", "addr", "add", std::string(kRoutedHost) + "/24", "dev", "eth0"});
  lan.must_run({"ip", "link", "set", "eth0", "up"});
  lan.must_run({"ip", "route", "add", "default", "via", "198.18.77.1"});

  // Before the route, b delivers nothing for that network.
  EXPECT_FALSE(kit.ping("a", kRoutedHost));

  const auto reload = Clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["routes"] = json::array({{{"prefix", kRouted}, {"router", "b"}, {"groups", {"staff"}}}});
  })) << kit.services_output();
  ASSERT_TRUE(probes::wait_route_via(kit.device_namespace("a"), kRoutedHost, "orvane0", 30s));
  report("reload to route installed on a", reload);

  EXPECT_TRUE(kit.wait_ping("a", kRoutedHost, 30s)) << kit.device_output("b");
  report("reload to first answered ping into the routed network", reload);
  const auto sent =
      probes::tcp_transfer(kit.device_namespace("a"), lan, kRoutedHost, 1 << 20);
  EXPECT_TRUE(sent.ok) << sent.error;
  // Hosts there cannot open connections to a: b forwards only what a's peers started.
  Listener on_a(kit.device_namespace("a"), 47101);
  EXPECT_FALSE(connects(lan, Kit::address_of("a"), 47101, 3s));

  // The route goes: b no longer delivers into it.
  ASSERT_TRUE(kit.change_config([](json& doc) { doc["routes"] = json::array(); }));
  const auto until = Clock::now() + 30s;
  bool gone = false;
  while (!gone && Clock::now() < until) gone = !kit.ping("a", kRoutedHost);
  EXPECT_TRUE(gone);

  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eMap, APolicyDroppingAPortAndAPeerAddedReachRunningDevices) {
  ORVANE_REQUIRE_NETNS("turnserver");
  // d is not in the organisation yet; its setup key is.
  Kit kit([](json& doc) {
    auto& devices = doc["devices"];
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const json& x) { return x["name"] == "d"; }),
                  devices.end());
    auto& keys = doc["setup_keys"];
    if (std::none_of(keys.begin(), keys.end(), [](const json& k) { return k["name"] == "laptop-d"; }))
      keys.push_back({{"name", "laptop-d"},
                      {"key", "00000000-0000-4000-8000-00000000000d"},
                      {"groups", {"staff"}}});
  });
  kit.start_device("a");
  kit.start_device("b");
  const auto b = Kit::address_of("b");
  ASSERT_TRUE(kit.wait_ping("a", b, 120s)) << kit.device_output("a");

  const auto& b_ns = kit.device_namespace("b");
  Listener open(b_ns, 47201), dropped(b_ns, 47202);
  ASSERT_TRUE(wait_connects(kit.device_namespace("a"), b, 47202, 30s));

  // Staff may still reach staff, but not on TCP 47202.
  const auto reload = Clock::now();
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["policies"].push_back({{"name", "no-47202"},
                               {"sources", {"staff"}},
                               {"destinations", {"staff"}},
                               {"protocol", "tcp"},
                               {"ports", {47202}},
                               {"action", "drop"}});
  })) << kit.services_output();
  // An attempt sends its one SYN as it starts: the first refused attempt's start bounds when the
  // drop took hold.
  const auto deadline = Clock::now() + 30s;
  bool blocked = false;
  auto attempt = Clock::now();
  while (!blocked && Clock::now() < deadline) {
    attempt = Clock::now();
    blocked = !connects(kit.device_namespace("a"), b, 47202, 1s);
  }
  ASSERT_TRUE(blocked);
  std::printf("[ figure ] reload to the port dropped: at most %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(attempt - reload).count()));
  EXPECT_FALSE(connects(kit.device_namespace("a"), b, 47202, 3s));
  EXPECT_TRUE(wait_connects(kit.device_namespace("a"), b, 47201, 30s));
  EXPECT_TRUE(kit.ping("a", b));

  // A device added to the organisation: a, already running, gains it and reaches it.
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["devices"].push_back({{"name", "d"},
                              {"setup_key", "laptop-d"},
                              {"address", "100.64.0.4"},
                              {"groups", {"staff"}},
                              {"path", "direct"}});
  })) << kit.services_output();
  const auto started = Clock::now();
  kit.start_device("d");
  const auto d = Kit::address_of("d");
  ASSERT_TRUE(kit.wait_status("a", [&](const json& s) { return has_peer(s, d); }, 60s))
      << kit.status("a").dump();
  report("device d started to d listed on a", started);
  EXPECT_TRUE(kit.wait_ping("a", d, 120s)) << kit.device_output("a");
  report("device d started to d answering a's ping", started);

  for (const auto* name : {"a", "b", "d"}) EXPECT_EQ(kit.stop_device(name), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace map_cases
}  // namespace e2e

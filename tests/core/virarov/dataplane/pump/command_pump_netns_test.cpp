// Held DNS replies of the real interceptor released by the command pump onto a real TUN device in
// a namespace: held while a configuration runs or a routed address is not yet in the routes,
// written once routed (refused addresses never hold one), dropped when the policy refuses or the
// reply is not for the tunnel's address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/dns/dns_test_util.h"
#include "tests/core/virarov/dataplane/pump/pump_rig.h"
#include "tests/core/virarov/dataplane/runtime/node.h"
#include "tests/support/netns.h"

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;
namespace dt = dnstest;
namespace netns = support::netns;

const dt::Ipv4 kTunnel{100, 64, 0, 1};
const dt::Ipv4 kIntercept{100, 64, 0, 54};
const dt::Ipv4 kRouter{100, 64, 0, 10};
const dt::Ipv4 kOtherRouter{100, 64, 0, 11};

net::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return net::IpAddress::v4({a, b, c, d});
}

struct HeldReplies : ::testing::Test, PumpRig {
  HeldReplies() : PumpRig(RigOptions{.tunnel_dns = true}) {}

  void SetUp() override {
    ORVANE_REQUIRE_NETNS();
    ns.emplace(netns::Namespace::create("pumpdns"));
    // Two devices share the tunnel's subnet over the test: no reverse-path filtering.
    for (const char* key : {"net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"})
      (void)ns->run({"sysctl", "-qw", key});
    configure_in_ns(1, {"100.64.0.0/16"});
    // The client's socket on the tunnel address, inside the namespace.
    client = ns->call([] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(5000);
      address.sin_addr.s_addr = htonl(0x64400001);  // 100.64.0.1
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
      return fd;
    });
    {
      auto filter = pump->shared().policy_filter()->lock();
      filter->policy = runtime::test::allow_all("100.64.0.1");
      filter->peer_addresses = policy_filter::PrefixMap{{peer, {"100.64.0.10/32"}}};
    }
    const auto ip = [](const char* text) { return *net::IpAddress::parse(text); };
    pump->handle_command(ec::SetDnsInterceptor{
        model::event::DnsInterceptorActivation{{{"*.corp.example", ip("100.64.0.10"), peer},
                                                {"*.other.example", ip("100.64.0.11"), other}},
                                               1,
                                               ip("100.64.0.54"),
                                               ip("100.64.0.1")}});
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
  }

  // Applies a configuration whose device is a fresh TUN in the namespace.
  void configure_in_ns(std::uint64_t revision, std::vector<std::string> routes,
                       std::optional<std::shared_future<void>> gate = std::nullopt) {
    ifname = netns::unique_ifname("pmp");
    // The device as the platform hands it over: with packet information.
    FakePlatform::TunnelAnswer answer{
        [this, name = ifname](FakePlatform&, const model::platform::TunnelConfig& config)
            -> tl::expected<std::int32_t, model::platform::PlatformError> {
          auto tun = ns->open_tun(name, config.address, int(config.mtu), true);
          const int fd = ::fcntl(tun.fd(), F_DUPFD_CLOEXEC, 0);
          std::lock_guard lock(tuns_mutex);
          tuns.push_back(std::move(tun));
          return fd;
        },
        gate};
    platform->script_tunnel(std::move(answer));
    pump->handle_command(configure(revision, "100.64.0.1/16", std::move(routes)));
    if (!gate) settle_one();
  }
  // A query from `from` that the router answers with `ips`: the interceptor holds the answer.
  std::uint16_t hold(const std::string& name, std::vector<dt::Ipv4> ips,
                     const dt::Ipv4& from = kTunnel, const dt::Ipv4& router = kRouter) {
    auto cell = runtime::lock_or_die(dns().cells().interceptor());
    const auto now = dns().cells().now();
    auto decision = cell->egress_classify(dt::query_packet(from, 5000, kIntercept, name), now);
    const auto* forward = std::get_if<dns_interceptor::Forward>(&decision);
    EXPECT_TRUE(forward);
    if (!forward) return 0;
    // The router answers the port and id it saw, which are not the client's.
    const auto seen = dt::parse_packet(forward->packet);
    const auto port = seen->view.src_port;
    const auto answer =
        dt::udp(router, 5353, kTunnel, port,
                dt::encode(dt::answer_to(dt::query_msg(seen->message.header.id, name), ips)));
    EXPECT_TRUE(std::holds_alternative<dns_interceptor::Resolved>(cell->decap_correlate(answer, now)));
    return port;
  }
  // Packets the data plane has written into the current device.
  std::uint64_t written() { return written(ifname); }
  std::uint64_t written(const std::string& device) {
    // /proc/net/dev as the namespace sees it: "name: rx_bytes rx_packets ...".
    std::istringstream table(ns->must_run({"cat", "/proc/net/dev"}));
    std::string line;
    while (std::getline(table, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto name = line.substr(0, colon);
      if (name.substr(name.find_first_not_of(' ')) != device) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t bytes = 0, packets = 0;
      fields >> bytes >> packets;
      return packets;
    }
    ADD_FAILURE() << "no device " << device;
    return 0;
  }
  // The reply the client received, waiting up to a generous bound.
  std::optional<dns::Message> received() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::array<std::uint8_t, 1500> buffer;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        auto message = dns::Message::parse(std::span(buffer.data(), std::size_t(n)));
        if (!message) return std::nullopt;
        return std::move(*message);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  bool held(std::uint16_t port) { return pump->held_replies().contains(port); }
  std::size_t pending() { return runtime::lock_or_die(dns().cells().interceptor())->pending_count(); }

  std::optional<netns::Namespace> ns;
  std::mutex tuns_mutex;
  std::vector<netns::Tun> tuns;
  std::string ifname;
  int client = -1;
  const std::string peer = peer_key(60);
  const std::string other = peer_key(61);
};

TEST_F(HeldReplies, HeldWhileAConfigurationRunsThenWrittenToTheClient) {
  const auto port = hold("a.corp.example", {{100, 64, 5, 1}});
  const auto before = written();
  const auto first = ifname;
  std::promise<void> gate;
  configure_in_ns(2, {"100.64.0.0/16"}, gate.get_future().share());
  pump->handle_command(ec::ResolverCommitted{1, {port}});
  pump->drive_ice();
  EXPECT_TRUE(held(port));
  EXPECT_EQ(written(first), before);
  gate.set_value();
  settle_one();
  EXPECT_FALSE(held(port));
  EXPECT_EQ(written(), 1u);  // the new device got the one reply
  auto reply = received();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);
  const std::vector<dns::Ipv4> expected{{100, 64, 5, 1}};
  EXPECT_EQ(dns::a_addresses(reply->answers), expected);
}

TEST_F(HeldReplies, AnUnroutedAnswerWaitsForItsRouteThenGoesOutWithinOneDrive) {
  const auto port = hold("b.corp.example", {{100, 64, 5, 2}, {198, 18, 77, 1}});
  pump->handle_command(ec::ResolverCommitted{1, {port}, {v4(100, 64, 5, 2), v4(198, 18, 77, 1)}});
  pump->drive_ice();
  EXPECT_TRUE(held(port));
  configure_in_ns(2, {"100.64.0.0/16", "198.18.77.0/24"});
  pump->drive_ice();
  EXPECT_FALSE(held(port));
  auto reply = received();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answers.size(), 2u);
}

// Addresses the control plane refused (claimed, past the answer's count or the router's share)
// are never routed: they go to the client with the rest, and never hold the answer.
TEST_F(HeldReplies, RefusedAddressesNeverHoldTheAnswer) {
  struct Case {
    const char* what;
    std::vector<dt::Ipv4> ips;
    std::vector<dt::Ipv4> routed;
  };
  std::vector<dt::Ipv4> many;
  for (int i = 1; i <= 64; ++i) many.push_back({100, 64, 6, static_cast<std::uint8_t>(i)});
  const auto routed_many = many;
  many.push_back({198, 51, 100, 65});
  const Case cases[] = {
      {"one claimed, one admissible", {{198, 18, 1, 1}, {100, 64, 5, 7}}, {{100, 64, 5, 7}}},
      {"65 addresses, 64 routed", many, routed_many},
      {"none routed", {{198, 18, 1, 1}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto port = hold("e" + std::to_string(n++) + ".corp.example", c.ips);
    std::vector<net::IpAddress> routed;
    for (const auto& ip : c.routed) routed.push_back(net::IpAddress::v4(ip));
    pump->handle_command(ec::ResolverCommitted{1, {port}, std::move(routed)});
    EXPECT_FALSE(held(port));
    auto reply = received();
    ASSERT_TRUE(reply);
    EXPECT_EQ(dns::a_addresses(reply->answers), c.ips);
  }
}

// An address routed at the commit and withdrawn before the configuration that follows it was
// applied no longer holds the answer: that configuration is the control plane's latest word.
TEST_F(HeldReplies, AnAddressWithdrawnBeforeTheNextConfigurationNoLongerHoldsTheAnswer) {
  const auto port = hold("f.corp.example", {{198, 18, 78, 1}});
  std::promise<void> gate;
  configure_in_ns(2, {"100.64.0.0/16"}, gate.get_future().share());
  pump->handle_command(ec::ResolverCommitted{1, {port}, {v4(198, 18, 78, 1)}});
  pump->drive_ice();
  EXPECT_TRUE(held(port));
  gate.set_value();
  settle_one();
  EXPECT_FALSE(held(port));
  auto reply = received();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answers.size(), 1u);
}

TEST_F(HeldReplies, RefusedOrMisaddressedRepliesAreDropped) {
  const auto before = written();
  // The policy does not let the other router speak for its address: the query goes too.
  const auto refused = hold("c.other.example", {{100, 64, 5, 3}}, kTunnel, kOtherRouter);
  // A reply for another address than the tunnel's.
  const auto elsewhere = hold("d.corp.example", {{100, 64, 5, 4}}, {100, 64, 0, 7});
  ASSERT_EQ(pending(), 2u);
  pump->handle_command(ec::ResolverCommitted{1, {refused, elsewhere}});
  EXPECT_TRUE(pump->held_replies().empty());
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(written(), before);
}

}  // namespace
}  // namespace orvane::virarov::dataplane

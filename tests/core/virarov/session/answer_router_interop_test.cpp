// Device b routes the names under "svc.pair.test" for device a, and b's DNS service (dnsmasq on
// b's tunnel address, port 5353) answers a's queries through the tunnel. An answer reaches a's
// client at once with only the addresses whose traffic goes where a means it to: into a's
// tunnel, or to what a's host reaches itself; addresses a never routes (its loopback, own
// addresses, special blocks, the overlay's, those past what one answer may route) are taken out,
// and an answer left with none has no data, at once (NOERROR: a stub resolver stops there). The
// cases share one pair: building and connecting it is most of their time.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/session/device_pair.h"
#include "tests/support/temp_dir.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using support::session_pair::Device;
using support::session_pair::DevicePair;
using support::session_pair::PairOptions;
using Clock = std::chrono::steady_clock;

// The virtual DNS address of a's /16 overlay, where a's applications send their queries.
constexpr const char* kVirtualDns = "100.64.255.254";

// Addresses no answer may hand a's client, as a router binding the organisation's names to a's
// loopback and neighbourhood would (DNS rebinding): loopback, this network, link-local (the
// cloud metadata service), multicast, broadcast, a's own underlay address, its gateway, its
// network's broadcast, b's overlay address, a's own tunnel address, the tunnel resolver, the
// rest of the overlay.
constexpr const char* kNeverRouted[] = {
    "127.0.0.1",       "0.0.0.0",        "169.254.169.254", "224.0.0.251",  "239.255.255.250",
    "255.255.255.255", "198.18.1.2",     "198.18.1.1",      "198.18.1.255", "100.64.0.2",
    "100.64.0.1",      "100.64.255.254", "100.64.9.9"};
// And their IPv6 forms, which a never routes at all.
constexpr const char* kNeverRouted6[] = {
    "::1", "fe80::1", "ff02::fb", "::ffff:127.0.0.1", "::ffff:169.254.169.254", "2001:db8::7"};

class AnswerRouter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = DevicePair::skip_reason(false);
    if (!skip_) skip_ = support::netns::unavailable_reason({"dnsmasq", "drill", "ss"});
    if (skip_) return;
    PairOptions options;
    options.hint = "answers";
    options.edit_map = [](mgmt_test::pb::NetworkSnapshot& map, const Device& self,
                          const Device& other) {
      if (self.name != "a") return;
      map.mutable_device_config()->set_router_resolves_dns(true);
      map.mutable_dns_settings()->set_enabled(true);
      auto* route = map.add_network_routes();
      route->set_id("svc");
      route->set_route_kind(3);
      route->set_router_key(other.public_key());
      route->set_network_name("svc");
      route->add_domains("*.svc.pair.test");
      route->set_metric(100);
    };
    pair_ = std::make_unique<DevicePair>(options);
    dir_ = std::make_unique<support::TempDir>();
    {
      // 198.18.1.77 is in a's own network, reached by a's host itself.
      std::ofstream hosts(dir_->path() / "hosts");
      hosts << "198.18.1.77 mixed.svc.pair.test\n203.0.113.7 mixed.svc.pair.test\n";
      for (int i = 1; i <= 65; ++i) hosts << "203.0.113." << 100 + i << " many.svc.pair.test\n";
      for (std::size_t i = 0; i < std::size(kNeverRouted); ++i) {
        hosts << kNeverRouted[i] << " rebind.svc.pair.test\n";
        hosts << kNeverRouted[i] << " only" << i << ".svc.pair.test\n";
      }
      hosts << "203.0.113.9 rebind.svc.pair.test\n";
      for (const char* v6 : kNeverRouted6) hosts << v6 << " six.svc.pair.test\n";
      hosts << "203.0.113.10 six.svc.pair.test\n";
      hosts << "::1 sixonly.svc.pair.test\n::ffff:127.0.0.1 sixonly.svc.pair.test\n";
      hosts << "203.0.113.11 badsvc.svc.pair.test\n";
    }
    pair_->start(pair_->a());
    pair_->start(pair_->b());
    connected_ = pair_->a().platform->wait_for(Call::ConfigureTunnel, 1, 60s) &&
                 pair_->ping_until(pair_->a(), pair_->b(), 60s);
    if (!connected_) return;
    // b's DNS service starts once b's tunnel address exists, bound to it, and the cases ask
    // only once it listens there: a query sent before would meet a closed port on b.
    start_router_dns();
    router_dns_listens_ = router_dns_listens(30s);
  }
  static void start_router_dns() {
    router_dns_.emplace(pair_->b().ns.spawn(
        {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + pair_->b().overlay, "--port=5353",
         "--edns-packet-max=4096", "--addn-hosts=" + (dir_->path() / "hosts").string(),
         // A service record with a compressed target (a laxer reader may follow it to its
         // loopback hint), beside an address a routes.
         "--dns-rr=badsvc.svc.pair.test,65,0001C00C000400047F000001"}));
  }
  static void TearDownTestSuite() {
    router_dns_.reset();
    pair_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    ASSERT_TRUE(connected_) << "the pair did not connect";
    ASSERT_TRUE(router_dns_listens_)
        << "b's DNS service never listened on " << pair_->b().overlay << ":5353:\n"
        << router_dns_->output();
  }

  // Whether b's DNS service holds its UDP socket on b's tunnel address, asked of b's kernel
  // until it does, the service ends or `limit` passes.
  static bool router_dns_listens(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto bound = pair_->b().overlay + ":5353";
    while (Clock::now() < deadline && router_dns_->running()) {
      const auto r = pair_->b().ns.run({"ss", "-H", "-u", "-l", "-n", "src", bound});
      if (r.ok() && r.output.find(bound) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  struct Asked {
    std::string output;
    Clock::duration took{};
  };
  // Asks a's virtual DNS address for `name`, as an application of a does.
  static Asked ask(const std::string& name, const std::string& type = "A") {
    const auto start = Clock::now();
    auto result =
        pair_->a().ns.run({"drill", "-b", "4096", name, type, std::string("@") + kVirtualDns});
    return {result.output, Clock::now() - start};
  }
  // The addresses of the answer section drill printed.
  static std::vector<std::string> answered(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream lines(output);
    bool in_answer = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(";; ")) {
        in_answer = line.starts_with(";; ANSWER SECTION");
        continue;
      }
      if (!in_answer || line.empty()) continue;
      std::istringstream fields(line);
      std::string owner, ttl, cls, type, data;
      if (fields >> owner >> ttl >> cls >> type >> data && (type == "A" || type == "AAAA"))
        out.push_back(data);
    }
    return out;
  }
  // The device `ip route get` picks on a for `address`.
  static std::string route_device(const std::string& address) {
    const auto out = pair_->a().ns.run({"ip", "-o", "route", "get", address}).output;
    const auto at = out.find(" dev ");
    if (at == std::string::npos) return out;
    const auto from = at + 5;
    return out.substr(from, out.find(' ', from) - from);
  }
  static std::string tunnel_device() { return route_device(pair_->b().overlay); }

  static inline std::optional<std::string> skip_;
  static inline std::unique_ptr<DevicePair> pair_;
  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::optional<support::Child> router_dns_;
  static inline bool connected_ = false;
  static inline bool router_dns_listens_ = false;
};

// Far below the 15 s an answer is held at most, far above the milliseconds one takes.
constexpr auto kPrompt = 10s;

TEST_F(AnswerRouter, AnAnswerWithAClaimedAddressIsDeliveredAndRoutesTheOther) {
  const auto asked = ask("mixed.svc.pair.test");
  EXPECT_LT(asked.took, kPrompt);
  EXPECT_NE(asked.output.find("NOERROR"), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("198.18.1.77"), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("203.0.113.7"), std::string::npos) << asked.output;
  EXPECT_EQ(route_device("203.0.113.7"), tunnel_device());
  EXPECT_NE(route_device("198.18.1.77"), tunnel_device());
}

// Past the 64 addresses one answer may route, the rest would leave by a's default route, outside
// the tunnel: they are taken out, and the answer carries the 64 it routes.
TEST_F(AnswerRouter, AnAnswerOfMoreAddressesThanOneMayRouteCarriesThoseItRoutes) {
  const auto asked = ask("many.svc.pair.test");
  EXPECT_LT(asked.took, kPrompt);
  EXPECT_NE(asked.output.find("NOERROR"), std::string::npos) << asked.output;
  const auto addresses = answered(asked.output);
  EXPECT_EQ(addresses.size(), 64u) << asked.output;
  std::ofstream batch(dir_->path() / "many.batch");
  for (const auto& address : addresses) {
    EXPECT_TRUE(address.starts_with("203.0.113.")) << address;
    batch << "route get " << address << "\n";
  }
  batch.close();
  // One `ip` for all 65: a program run in the namespace costs far more than its answer.
  std::istringstream routes(
      pair_->a().ns.run({"ip", "-o", "-batch", (dir_->path() / "many.batch").string()}).output);
  const auto through_tunnel = " dev " + tunnel_device() + " ";
  int routed = 0;
  for (std::string line; std::getline(routes, line);) {
    routed += line.find(through_tunnel) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(routed, 64);
}

// An answer that binds the names to what a never routes: those records leave the answer, the
// rest of it comes at once; an answer of nothing else has no data at once, not a wait.
TEST_F(AnswerRouter, AnAnswerCarriesNoAddressTheDeviceNeverRoutes) {
  {
    SCOPED_TRACE("beside an address a routes");
    const auto asked = ask("rebind.svc.pair.test");
    EXPECT_LT(asked.took, kPrompt);
    EXPECT_NE(asked.output.find("NOERROR"), std::string::npos) << asked.output;
    EXPECT_EQ(answered(asked.output), std::vector<std::string>{"203.0.113.9"}) << asked.output;
    EXPECT_EQ(route_device("203.0.113.9"), tunnel_device());
  }
  for (std::size_t i = 0; i < std::size(kNeverRouted); ++i) {
    SCOPED_TRACE(kNeverRouted[i]);
    const auto asked = ask("only" + std::to_string(i) + ".svc.pair.test");
    EXPECT_LT(asked.took, kPrompt);
    EXPECT_NE(asked.output.find("rcode: NOERROR"), std::string::npos) << asked.output;
    EXPECT_TRUE(answered(asked.output).empty()) << asked.output;
  }
  {
    // The AAAA records an answer to another type carries, v4-mapped ones among them.
    SCOPED_TRACE("IPv6");
    const auto asked = ask("six.svc.pair.test", "ANY");
    EXPECT_LT(asked.took, kPrompt);
    EXPECT_EQ(answered(asked.output), std::vector<std::string>{"203.0.113.10"}) << asked.output;
    const auto only = ask("sixonly.svc.pair.test", "ANY");
    EXPECT_LT(only.took, kPrompt);
    EXPECT_NE(only.output.find("rcode: NOERROR"), std::string::npos) << only.output;
    EXPECT_TRUE(answered(only.output).empty()) << only.output;
  }
  {
    // A record the device cannot read whole leaves the answer, whatever it may hint at.
    SCOPED_TRACE("an unreadable service record");
    const auto asked = ask("badsvc.svc.pair.test", "ANY");
    EXPECT_LT(asked.took, kPrompt);
    EXPECT_EQ(answered(asked.output), std::vector<std::string>{"203.0.113.11"}) << asked.output;
    EXPECT_EQ(asked.output.find("TYPE65"), std::string::npos) << asked.output;
    EXPECT_EQ(asked.output.find("HTTPS"), std::string::npos) << asked.output;
  }
}

// b's DNS service gone: b's kernel answers a's query with a port unreachable, which comes back
// through the tunnel and ends the query at once with SERVFAIL, rather than the 15 s a held query
// lives. The service then comes back for the cases after.
TEST_F(AnswerRouter, AClosedDnsPortAtTheRouterIsAnErrorAtOnce) {
  router_dns_.reset();
  const auto asked = ask("mixed.svc.pair.test");
  start_router_dns();
  EXPECT_LT(asked.took, 3s) << asked.output;
  EXPECT_NE(asked.output.find("rcode: SERVFAIL"), std::string::npos) << asked.output;
  EXPECT_TRUE(answered(asked.output).empty()) << asked.output;
  EXPECT_TRUE(router_dns_listens(30s)) << router_dns_->output();
}

}  // namespace
}  // namespace orvane::virarov::session

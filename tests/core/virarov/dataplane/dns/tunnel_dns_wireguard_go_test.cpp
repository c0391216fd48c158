// The DNS cells in our data plane against dnsmasq behind wireguard-go: the device's namespace
// runs our data plane on a TUN device with the cells plugged in; the peer's namespace runs
// wireguard-go with dnsmasq on its tunnel address, as a name-server group's server (port 53,
// UDP and TCP) and as the router's DNS service (port 5353). drill asks the virtual addresses.
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"
#include "lib/secret/encoding.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"
#include "tests/support/dataplane/host_data_plane.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace orvane::virarov::dataplane::runtime {
namespace {

using namespace std::chrono_literals;
namespace netns = support::netns;

constexpr const char* kOurs = "100.64.0.1";
constexpr const char* kTheirs = "100.64.0.2";
constexpr std::uint16_t kWgPort = 51820;

model::netmap::CompiledPolicy policy() {
  model::netmap::CompiledPolicy p;
  p.local_address = *net::IpAddress::parse(kOurs);
  using model::netmap::RuleDirection, model::netmap::RuleVerdict, model::netmap::RuleProtocol;
  // Only outbound traffic has an accepting rule, so dnsmasq's answers can come back only as
  // replies to queries this side sent.
  p.rules.push_back({RuleDirection::Outbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct DnsOverWireGuardGo : ::testing::Test {
  void SetUp() override {
    ORVANE_REQUIRE_NETNS("wireguard-go", "wg", "dnsmasq", "drill");
    // Both data planes attach to an end of this pair, so it has to exist before either starts.
    veth.emplace(netns::make_veth_pair("dnswg"));
    // Our side starts before the peer is configured, because the config below needs its public
    // key.
    start_ours();
    theirs_keys = wg::generate_keypair();
    theirs_id = secret::base64_encode(theirs_keys.public_key);
    wg_interop::WireGuardGoConfig config;
    config.keys = theirs_keys;
    config.address_cidr = std::string(kTheirs) + "/16";
    config.listen_port = kWgPort;
    config.peer_public = ours->keys.public_key;
    config.peer_allowed_ips = std::string(kOurs) + "/32";
    config.mtu = 1280;
    theirs.emplace(veth->b, config);
    ASSERT_TRUE(ours->add_peer(theirs_id, theirs_keys.public_key, kTheirs, policy(),
                               net::SocketAddress::parse("198.18.0.2:" + std::to_string(kWgPort))));
    std::string txt = "--txt-record=big.corp.example";
    // Four strings of 200 bytes give a record of over 800 bytes. That is more than the 512 bytes a
    // DNS answer may have over UDP without EDNS, and each string stays under the 255-byte limit of
    // a TXT string.
    for (char c : {'x', 'y', 'z', 'w'}) txt += ",\"" + std::string(200, c) + "\"";
    const auto log = (dir / "dnsmasq.log").string();
    // The two servers differ only in their port and share one log. With --no-resolv and --no-hosts
    // they answer from the records given here, and -k keeps each in the foreground, as the process
    // that its Child holds.
    for (const char* port : {"53", "5353"})
      servers.push_back(veth->b.spawn(
          {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root",
           "--pid-file=", "--bind-interfaces", std::string("--listen-address=") + kTheirs,
           std::string("--port=") + port, "--log-queries", "--log-facility=" + log,
           "--address=/a.corp.example/100.64.1.1", "--address=/app.routed.example/198.18.77.7",
           txt}));
  }
  void TearDown() override {
    // The order runs from user to used: the servers listen on the peer's tunnel address, both data
    // planes sit on the veth pair, and the pair goes last.
    servers.clear();
    theirs.reset();
    ours.reset();
    veth.reset();
  }

  void start_ours() {
    test_support::HostDataPlaneOptions options;
    options.extra_routes = {{"100.100.0.0", "255.255.255.0"}};
    // The cells are registered before the loop runs. The test keeps its own reference in dns, to
    // activate name-server groups and interceptors later.
    options.before_loop = [this](DataPlaneShared& shared) {
      dns = dataplane::DataPlaneDns::make(shared);
      shared.set_tunnel_dns(dns);
    };
    // The DNS cells open their sockets from the loop, inside the device's namespace.
    options.loop_in_namespace = true;
    ours.emplace(veth->a, options);
    // Both pointers reach into ours and dangle once TearDown resets it.
    shared = &*ours->shared;
    engine_events = &*ours->engine_events;
  }

  std::string drill(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"drill"};
    argv.insert(argv.end(), args.begin(), args.end());
    // This blocks until drill exits, so it can't be used for a query whose answer the test itself
    // must release.
    return veth->a.run(argv).output;
  }
  // Asks until an answer holding `expect` comes back: the first query also waits for the
  // WireGuard handshake.
  std::string drill_until(const std::vector<std::string>& args, const std::string& expect) {
    std::string out;
    // At most 20 runs are made. If none matches, the last output is returned, so that the caller's
    // expectation can print it.
    for (int i = 0; i < 20 && !has(out, expect); ++i) out = drill(args);
    return out;
  }

  support::TempDir dir{"orvane-dnswg"};
  std::optional<netns::VethPair> veth;
  std::optional<test_support::HostDataPlane> ours;
  DataPlaneShared* shared = nullptr;
  async::Receiver<model::event::EngineEvent>* engine_events = nullptr;
  std::shared_ptr<dataplane::DataPlaneDns> dns;
  std::optional<wg_interop::WireGuardGoPeer> theirs;
  wg::KeyPair theirs_keys;
  std::string theirs_id;
  std::vector<support::Child> servers;
};

TEST_F(DnsOverWireGuardGo, GroupServerOverUdpAndTcpAndRouterService) {
  dns->set_ns_groups(*shared,
                     model::event::NsGroupsActivation{
                         {{"corp.example", {*net::SocketAddress::parse("100.64.0.2:53")}, false}},
                         1,
                         *net::IpAddress::parse("100.100.0.53"),
                         *net::IpAddress::parse(kOurs)});
  auto a = drill_until({"@100.100.0.53", "a.corp.example"}, "100.64.1.1");
  EXPECT_TRUE(has(a, "100.64.1.1")) << a << "\n" << theirs->daemon_output();
  // Truncated over UDP, then TCP from the user-space stack through the tunnel.
  auto big = drill({"@100.100.0.53", "big.corp.example", "TXT"});
  // The w string is the last of the four given to dnsmasq, so finding it whole shows that the
  // answer wasn't cut off.
  EXPECT_TRUE(has(big, std::string(200, 'w'))) << big;
  // The log shows that the query really reached dnsmasq at the far end.
  EXPECT_TRUE(has(read_file(dir / "dnsmasq.log"), "big.corp.example"));

  dns->set_dns_interceptor(*shared,
                           model::event::DnsInterceptorActivation{
                               {{"*.routed.example", *net::IpAddress::parse(kTheirs), theirs_id}},
                               2,
                               *net::IpAddress::parse("100.100.0.54"),
                               *net::IpAddress::parse(kOurs)});
  // This query has to run in the background: its answer is held until the test commits the release
  // below.
  support::Child pending = veth->a.spawn({"drill", "@100.100.0.54", "app.routed.example"});
  std::optional<model::event::ResolvedDomainSignal> resolved;
  // Polling lasts about 5 s when the queue stays empty (1000 tries of 5 ms). Other events are
  // discarded and use up a try without sleeping.
  for (int i = 0; i < 1000 && !resolved; ++i) {
    auto e = engine_events->try_recv();
    if (!e) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (auto* r = e->get_if<model::event::engine_event::ResolvedDomain>()) resolved = r->signal;
  }
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->peer, theirs_id);
  // The name is already resolved, yet drill is still waiting, which shows that the answer is held
  // back and not merely reported.
  EXPECT_TRUE(pending.running());
  {
    // The inner scope lets go of cell before the wait for drill.
    auto cell = dns->cells().interceptor().lock();
    auto released = cell->commit_release(resolved->pending_key);
    ASSERT_TRUE(released);
    // Committing only hands back the held answer; drill gets nothing until it is written to the
    // TUN device.
    shared->tun_write(*released);
  }
  ASSERT_TRUE(pending.wait(10s));
  EXPECT_TRUE(has(pending.output(), "198.18.77.7")) << pending.output();
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime

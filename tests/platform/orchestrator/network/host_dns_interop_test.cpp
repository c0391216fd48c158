// The host DNS controller against a kernel path and dnsmasq as the host's resolver, and the
// configure road against a real TUN device, in network namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/dns/host_dns_reader.h"
#include "host/tunnel/tunnel_settings.h"
#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/network/tunnel_configuration.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;

// One A query for probe.test to `server`:53 from the calling thread's namespace; the answer's
// last four bytes, as text, or empty.
std::string lookup(const std::string& server) {
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b',
                                 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  unsigned char answer[512];
  ssize_t n = ::poll(&p, 1, 2000) > 0 ? ::recv(fd, answer, sizeof answer, 0) : -1;
  ::close(fd);
  if (n < 16) return {};
  return std::to_string(answer[n - 4]) + "." + std::to_string(answer[n - 3]) + "." + std::to_string(answer[n - 2]) +
         "." + std::to_string(answer[n - 1]);
}

template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(HostDNSInterop, SettledListIsAnnouncedOnceAndPushedServersAnswer) {
  ORVANE_REQUIRE_NETNS("dnsmasq");
  auto pair = support::netns::make_veth_pair("hdns");
  pair.a.must_run({"ip", "route", "add", "default", "via", pair.b_address});
  pair.b.add_address(pair.b_if, "198.18.0.3/24");
  auto dnsmasq = pair.b.spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "-u", "root", "--pid-file",
                               "--listen-address=" + pair.b_address, "--listen-address=198.18.0.3",
                               "--bind-interfaces", "--address=/probe.test/198.18.7.7"});
  support::TempDir dir;
  host::ResolvConfWriter::Paths paths{dir.path() / "resolv.conf", dir.path() / "saved"};
  auto writeResolvConf = [&](const std::string& server) {
    std::ofstream(paths.target) << "# host\nnameserver " << server << "\n";
  };
  writeResolvConf(pair.b_address);

  HostDNSController::Options options;
  options.queueLabel = "test.host-dns";
  options.read = [&] { return pair.a.call([&] { return host::read_host_dns(paths, dir.path() / "none"); }); };
  options.makeMonitor = [&] {
    return std::make_unique<host::RtnlPathMonitor>(
        host::RtnlPathMonitor::Options{pair.a.name(), {host::LinkKind::other, host::LinkKind::loopback}});
  };
  auto controller = HostDNSController::make(options);
  std::mutex lock;
  std::vector<HostDNSController::Update> updates;
  controller->start("s1", true, [&](HostDNSController::Update u) {
    std::lock_guard guard(lock);
    updates.push_back(u);
  });
  auto latest = [&]() -> std::optional<HostDNSController::Update> {
    std::lock_guard guard(lock);
    if (updates.empty()) return std::nullopt;
    return updates.back();
  };
  std::vector<std::string> answers;
  auto push = [&](const std::vector<std::string>& servers) -> tl::expected<void, std::string> {
    for (const auto& server : servers) answers.push_back(pair.a.call([&] { return lookup(server); }));
    return {};
  };
  // Apply whatever is announced until one push went through.
  ASSERT_TRUE(eventually([&] {
    if (auto u = latest()) controller->apply(*u, push);
    return !answers.empty();
  }));
  EXPECT_EQ(answers, std::vector<std::string>{"198.18.7.7"});
  auto applied = controller->state();
  ASSERT_TRUE(applied.applied);
  EXPECT_EQ(*applied.applied, std::vector<std::string>{pair.b_address});
  auto announced = [&] {
    std::lock_guard guard(lock);
    return updates.size();
  };
  auto settledCount = announced();

  // The host switches resolvers: the new list is announced once it is stable, and pushed.
  writeResolvConf("198.18.0.3");
  // Tunnel settings applied again (same resolvers): the controller samples now, not in 30 s.
  controller->didApplyTunnelSettings({}, "s1");
  ASSERT_TRUE(eventually([&] {
    if (auto u = latest(); u && announced() > settledCount) controller->apply(*u, push);
    auto s = controller->state();
    return s.applied && *s.applied == std::vector<std::string>{"198.18.0.3"};
  }));
  EXPECT_EQ(answers.back(), "198.18.7.7");
  {
    std::lock_guard guard(lock);
    for (std::size_t i = settledCount; i + 1 < updates.size(); ++i) EXPECT_EQ(updates[i], updates[i + 1]);
  }
  // The uplink goes down: samples are rejected while the path is not ready.
  pair.b.must_run({"ip", "link", "set", pair.b_if, "down"});
  ASSERT_TRUE(eventually([&] {
    auto line = controller->lastFailure();
    return line && line->find("reason=transitioning") != std::string::npos;
  }));
  controller->stop();
}

// The provider's side of a datapath session for the configure road.
struct Session : TunnelOwnership {
  std::mutex lock;
  std::optional<std::string> dnsSession = "d1";
  std::shared_ptr<TunnelSettingsTarget> provider;
  std::shared_ptr<StartCompletionGate> gate;
  std::int64_t count = 0;
  bool whileOwner(const std::string& s, const std::function<void()>& inside) override {
    std::lock_guard guard(lock);
    if (dnsSession != s) return false;
    inside();
    return true;
  }
  ConfigureCall beginConfigureCall() override {
    std::lock_guard guard(lock);
    return {++count, provider, gate};
  }
  void recordAppliedTunnelDNS(const std::vector<std::string>&, const std::string&) override {}
  void storeDeviceAddressLocked(const std::string&) override {}
};

TEST(ConfigureInterop, RealTunCarriesAPingAndAStaleSessionAppliesNothing) {
  ORVANE_REQUIRE_NETNS();
  auto ns = support::netns::Namespace::create("cfg");
  auto tunnel = host::LinuxTunnel::create({"orvcfg%d", ns.name()});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  Session session;
  session.provider = std::make_shared<ApplierTunnelTarget>(**tunnel);
  int starts = 0;
  session.gate = std::make_shared<StartCompletionGate>([&](auto error) { starts += error ? 100 : 1; });
  auto ledger = std::make_shared<NetworkSettingsEffectLedger>();
  ASSERT_TRUE(ledger->beginOwner());
  TunnelConfigurator configurator({ledger, {true, false}});
  api::TunnelConfig config{"100.64.0.7/16", 1280, {}, {}, {"100.64.0.0/16"}, {}};
  auto fd = configurator.configure(session, config, "d1");
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ(starts, 1);
  // A datagram to an overlay peer leaves through the TUN: read it from the core's duplicate.
  bool sawEcho = eventually([&] {
    ns.call([] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "100.64.0.9", &to.sin_addr);
      ::sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
    });
    unsigned char packet[2048];
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return false;
    auto n = ::read(*fd, packet, sizeof packet);
    // The TUN carries packet information (2 bytes of flags and the protocol, IPv4) and then
    // the 10-byte virtio-net header of its offloads before the packet itself.
    if (n < 4 + 10 + 28 || packet[2] != 0x08 || packet[3] != 0x00) return false;
    const unsigned char* ip = packet + 4 + 10;
    return (ip[0] >> 4) == 4 && ip[9] == 17 && ip[16] == 100 && ip[19] == 9;
  });
  EXPECT_TRUE(sawEcho);
  ::close(*fd);

  auto second = configurator.configure(session, config, "d1");
  ASSERT_TRUE(second);
  ::close(*second);
  EXPECT_EQ(starts, 1);  // a second configure completes nothing

  {
    std::lock_guard guard(session.lock);
    session.dnsSession = "d2";
  }
  config.address = "100.64.0.99/16";
  auto stale = configurator.configure(session, config, "d1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "discarded settings from an unowned session");
  auto addresses = ns.must_run({"ip", "-j", "addr", "show"});
  EXPECT_EQ(addresses.find("100.64.0.99"), std::string::npos);
  EXPECT_NE(addresses.find("100.64.0.7"), std::string::npos);
}

}  // namespace
}  // namespace orvane::provider

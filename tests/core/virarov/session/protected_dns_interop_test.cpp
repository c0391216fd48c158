// Management-name resolution against dnsmasq as the host's DNS server, inside a namespace so
// that it can own port 53: the cap of eight addresses, address literals, a silent server and a
// platform that refuses to protect the DNS sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "core/virarov/session/protected_dns.h"
#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/netns.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

class HostDns : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS("dnsmasq");
    ns.emplace(support::netns::Namespace::create("h24dns"));
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                                     "-u", "root", "--pid-file", "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--address=/one.test/198.18.7.1"};
    for (int i = 1; i <= 12; ++i) {
      argv.push_back("--host-record=many.test,198.18.8." + std::to_string(i));
    }
    // The same address twice, and once more over IPv6-free duplicates.
    argv.push_back("--host-record=twice.test,198.18.9.1");
    argv.push_back("--host-record=twice.test,198.18.9.1");
    argv.push_back("--host-record=twice.test,198.18.9.2");
    dnsmasq.emplace(ns->spawn(argv));
    // The runtime's threads are made inside the namespace, so its sockets belong there.
    runtime = ns->call([] { return std::make_unique<async::Runtime>("h24-dns", 2); });
    // A server that takes queries and never answers.
    silent = ns->call([] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{AF_INET, htons(53), {htonl(0x7f000003)}, {}};
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      return fd;
    });
    platform->set_protect_mode(support::FakePlatform::ProtectMode::Accept);
  }
  void TearDown() override {
    if (silent >= 0) ::close(silent);
    runtime.reset();
  }

  std::vector<IpAddr> lookup(std::string host, std::vector<IpAddr> servers,
                             std::shared_ptr<async::Clock> clock = async::SystemClock::shared()) {
    auto resolver = explicit_resolver(servers, platform_protect_hook(platform), clock);
    const auto deadline = clock->now() + 5s;
    return runtime->block_on(resolve_host_ips(*clock, deadline, std::move(host), std::move(resolver)));
  }
  // Waits until dnsmasq answers, so a slow start never reads as a failure.
  void wait_for_dnsmasq() {
    for (int i = 0; i < 100; ++i) {
      if (!lookup("one.test", {ip("127.0.0.1")}).empty()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "dnsmasq did not answer";
  }
  std::size_t queued_queries() {
    std::size_t n = 0;
    char buffer[512];
    while (::recv(silent, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

  std::optional<support::netns::Namespace> ns;
  std::optional<support::Child> dnsmasq;
  std::unique_ptr<async::Runtime> runtime;
  int silent = -1;
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
};

TEST_F(HostDns, AnswersAreCappedDeduplicatedAndLiteralsNeedNoServer) {
  wait_for_dnsmasq();
  auto many = lookup("many.test", {ip("127.0.0.1")});
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(std::set<IpAddr>(many.begin(), many.end()).size(), 8u);
  for (const auto& a : many) EXPECT_EQ(a.to_string().rfind("198.18.8.", 0), 0u);
  auto twice = lookup("twice.test", {ip("127.0.0.1")});
  EXPECT_EQ(std::set<IpAddr>(twice.begin(), twice.end()),
            (std::set<IpAddr>{ip("198.18.9.1"), ip("198.18.9.2")}));
  EXPECT_EQ(twice.size(), 2u);
  // Every DNS socket went through the platform's protection.
  EXPECT_GT(platform->count(Call::ProtectSocket), 0u);

  const auto before = platform->count(Call::ProtectSocket);
  EXPECT_EQ(lookup("198.18.3.3", {}), std::vector<IpAddr>{ip("198.18.3.3")});
  EXPECT_EQ(lookup("2001:db8::7", {ip("127.0.0.3")}), std::vector<IpAddr>{ip("2001:db8::7")});
  EXPECT_TRUE(lookup("one.test", {}).empty());
  EXPECT_EQ(platform->count(Call::ProtectSocket), before);
  EXPECT_EQ(queued_queries(), 0u);

  // The control endpoint stage: literals with and without brackets, and a name.
  auto clock = async::SystemClock::shared();
  auto stage = [&](std::string url, std::vector<IpAddr> servers) {
    return runtime->block_on(resolve_control_endpoints(
        std::move(url), std::move(servers), platform_protect_hook(platform), clock->now() + 5s,
        clock));
  };
  EXPECT_EQ(*stage("https://[2001:db8::9]:444/x", {}),
            std::vector<SocketAddr>{*SocketAddr::parse("[2001:db8::9]:444")});
  EXPECT_EQ(*stage("https://one.test", {ip("127.0.0.1")}),
            std::vector<SocketAddr>{*SocketAddr::parse("198.18.7.1:443")});
  EXPECT_EQ(stage("https://one.test", {}).error(), no_addresses_error());
  EXPECT_EQ(stage("http://one.test", {}).error(),
            model::error::Error(
                model::error::Transient{"control endpoint is not a valid HTTPS authority"}));
}

TEST_F(HostDns, ASilentServerYieldsNothingAtTheLookupDeadline) {
  auto clock = std::make_shared<async::ManualClock>();
  auto resolver = explicit_resolver({ip("127.0.0.3")}, platform_protect_hook(platform), clock);
  auto task = async::spawn(runtime->executor(),
                           resolve_host_ips(*clock, clock->now() + 5s, "one.test", resolver));
  ASSERT_TRUE(clock->wait_for_pending(1));
  // The query reached the silent server; nothing comes back before the deadline.
  for (int i = 0; i < 200 && queued_queries() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(task.is_finished());
  clock->advance(5s);
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

TEST_F(HostDns, ARefusingPlatformSendsNoQuery) {
  platform->set_protect_mode(support::FakePlatform::ProtectMode::Refuse);
  EXPECT_TRUE(lookup("one.test", {ip("127.0.0.3")}).empty());
  EXPECT_GT(platform->count(Call::ProtectSocket), 0u);
  for (const auto& call : platform->calls(Call::ProtectSocket)) EXPECT_FALSE(call.protect_answer);
  EXPECT_EQ(queued_queries(), 0u);
}

}  // namespace
}  // namespace orvane::virarov::session

// Protected lookups of the management host against dnsmasq in a network namespace: the facade
// asks only the host DNS servers it was given (and an update reaches contexts made earlier), and
// an address literal is connected to without any query. The core runtime of this process is
// started inside the namespace, so every socket of the facade lives there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/core/auth/auth_fixture.h"
#include "tests/support/netns.h"

namespace orvane::auth::test {
namespace {

class HostDns : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS("dnsmasq");
    ns.emplace(support::netns::Namespace::create("h26dns"));
    dnsmasq.emplace(ns->spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "-u", "root",
                               "--pid-file", "--listen-address=127.0.0.1", "--bind-interfaces",
                               "--address=/localhost/127.0.0.1", "--log-queries",
                               "--log-facility=-"}));
    // Everything that opens sockets starts inside the namespace.
    ns->call([this] {
      runtime::core_runtime();
      mgmt.emplace();
      silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{AF_INET, htons(53), {htonl(0x7f000003)}, {}};
      EXPECT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      return 0;
    });
  }
  void TearDown() override {
    stop = true;
    if (refuser.joinable()) refuser.join();
    if (silent >= 0) ::close(silent);
  }

  // The server at 127.0.0.3 counts every query and refuses it at once, so a lookup that asks it
  // fails quickly instead of waiting out the resolver's retries.
  void start_refusing() {
    refuser = std::thread([this] {
      char buffer[512];
      while (!stop) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        timeval tv{0, 50'000};
        ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto n = ::recvfrom(silent, buffer, sizeof buffer, 0,
                                  reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 12) continue;
        ++queries;
        buffer[2] = static_cast<char>(buffer[2] | 0x80);             // a response
        buffer[3] = static_cast<char>((buffer[3] & 0xF0) | 0x05);  // REFUSED
        ::sendto(silent, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      }
    });
  }

  std::shared_ptr<AuthClient> client_for(const std::string& host, std::vector<std::string> dns) {
    nlohmann::ordered_json doc;
    doc["ManagementURL"] = nlohmann::ordered_json::parse(
        profile::url_object_value("https://" + host + ":" + std::to_string(mgmt->port()))
            .value()
            .dump());
    std::ofstream(dir / "orvane.cfg", std::ios::trunc) << doc.dump();
    AuthClientOptions options;
    options.extra_roots_pem = mgmt->ca_pem();
    return AuthClient::from_profile(profile::OrvaneProfile::open(dir / "orvane.cfg").value(),
                                    std::move(dns), std::make_shared<AcceptingPlatform>(),
                                    std::make_shared<RecordingCallbacks>(), options)
        .value();
  }
  std::size_t queued_queries() { return queries.exchange(0); }
  Result<bool> connects(AuthClient& client) {
    auto context = client.operation_context().value();
    auto attempt = [](AuthOperationContext c) -> Task<Result<bool>> {
      auto connected = co_await c.connect();
      if (!connected) co_return tl::unexpected(connected.error());
      auto key = co_await connected->get_server_public_key();
      co_return key.has_value();
    };
    return run(attempt(std::move(context)));
  }

  std::optional<support::netns::Namespace> ns;
  std::optional<support::Child> dnsmasq;
  std::optional<mgmt_test::FakeManagement> mgmt;
  support::TempDir dir{"orvane-auth-dns"};
  int silent = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> queries{0};
  std::thread refuser;
};

TEST_F(HostDns, LookupsAskOnlyTheGivenServers) {
  // dnsmasq may take a moment to listen.
  start_refusing();
  auto client = client_for("localhost", {"127.0.0.1"});
  Result<bool> first = tl::unexpected(OrvaneError::Panic());
  for (int i = 0; i < 100 && !(first = connects(*client)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(queued_queries(), 0u);

  // After the update, the same facade's next connection asks the silent server alone.
  auto context = client->operation_context().value();
  ASSERT_TRUE(client->on_updated_host_dns({"127.0.0.3"}));
  auto failed = run([](AuthOperationContext c) -> Task<Result<bool>> {
    auto connected = co_await c.connect();
    if (!connected) co_return tl::unexpected(connected.error());
    co_return true;
  }(std::move(context)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OrvaneError::Case::Management);
  EXPECT_GT(queued_queries(), 0u);

  // An address literal connects without a query to anyone.
  auto literal = client_for("127.0.0.1", {"127.0.0.3"});
  ASSERT_TRUE(connects(*literal));
  EXPECT_EQ(queued_queries(), 0u);
}

}  // namespace
}  // namespace orvane::auth::test

// The home relay at start-up against the in-process relay server over TLS: the first accepted
// relay that answers becomes the home relay, a dead one or one whose certificate is not trusted
// costs only its share of the budget, and a stop or a spent budget dials nothing.
#include <gtest/gtest.h>

#include "core/encryption/keys.h"
#include "core/relay_client/client.h"
#include "core/relay_client/fake_relay_server.h"
#include "core/relay_client/manager.h"
#include "core/virarov/session/startup.h"
#include "lib/async/manual_clock.h"
#include "tests/support/free_port.h"
#include "tests/support/turn/test_pki.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
namespace nm = mgmt_client::network_map;

relay_client::ResolvedRelayEndpoint loopback_endpoint(std::uint16_t port) {
  return {"rels://127.0.0.1:" + std::to_string(port),
          {*relay_client::SocketAddress::parse("127.0.0.1", port)}};
}

relay_client::FakeRelayServer::TlsIdentity identity_of(const testing_turn::TestPki& pki) {
  return {pki.cert_pem, pki.key_pem};
}

std::shared_ptr<peer::relay_mgr::RelayManagerPort> serve_real(relay_client::ManagerConfig config,
                                                              relay_client::ResolvedMap resolved,
                                                              const CancelFlag& cancel) {
  auto manager =
      std::make_shared<relay_client::RelayManager>(std::move(config), std::move(resolved), true);
  if (!manager->serve_with_cancel(cancel)) return nullptr;
  return peer::relay_mgr::port_for(std::move(manager));
}

struct Dialled {
  std::vector<std::string> urls;
  std::vector<std::chrono::nanoseconds> timeouts;
};

RelayInputs inputs(std::vector<relay_client::ResolvedRelayEndpoint> endpoints,
                   std::shared_ptr<Dialled> dialled,
                   std::shared_ptr<const async::Clock> clock = async::SystemClock::shared()) {
  RelayInputs in;
  nm::RelayConfig config;
  for (const auto& e : endpoints) config.urls.push_back(e.relay_url);
  config.token_payload = secret::String("payload");
  // A signature is 32 bytes; the relay client refuses to dial with any other length.
  config.token_signature = secret::String("c2lnbmF0dXJlLXRoaXJ0eS10d28tYnl0ZXMtbG9uZyE=");
  in.config = std::move(config);
  for (const auto& e : endpoints) in.resolution.accepted.insert(e.relay_url);
  in.resolution.endpoints = std::move(endpoints);
  in.local_peer_id = std::string(encryption::PrivateKey::generate().public_key().to_base64());
  in.protect =
      std::make_shared<std::function<bool(std::int32_t)>>([](std::int32_t) { return true; });
  in.deadline = clock->now() + 5s;
  in.clock = std::move(clock);
  in.serve = [dialled](relay_client::ManagerConfig config, relay_client::ResolvedMap resolved,
                       const CancelFlag& cancel) {
    dialled->urls.push_back(config.home_server_url);
    dialled->timeouts.push_back(config.connect_timeout);
    return serve_real(std::move(config), std::move(resolved), cancel);
  };
  return in;
}

class ManagementRelay : public ::testing::Test {
 protected:
  void SetUp() override { relay_client::set_extra_trust_anchors(pki.ca_pem); }
  void TearDown() override { relay_client::set_extra_trust_anchors(""); }

  testing_turn::TestPki pki = testing_turn::make_test_pki({}, {"127.0.0.1"});
};

TEST_F(ManagementRelay, TheFirstRelayThatAnswersBecomesHomeAfterADeadAndAnUntrustedOne) {
  auto server = relay_client::FakeRelayServer::start_tls(identity_of(pki));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dial_url(), "rels://127.0.0.1:" + std::to_string(server->port()));
  // Same address, a certificate from an authority nobody trusts.
  const auto foreign = testing_turn::make_test_pki({}, {"127.0.0.1"});
  auto stranger = relay_client::FakeRelayServer::start_tls(identity_of(foreign));
  auto dialled = std::make_shared<Dialled>();
  // Nothing listens there, and the port stays bound for the test: connections are refused at once.
  const support::RefusedPort dead_port;
  const auto dead = loopback_endpoint(dead_port.port());
  const auto untrusted = loopback_endpoint(stranger->port());
  const auto live = loopback_endpoint(server->port());
  auto setup =
      compose_management_relay(inputs({dead, untrusted, live}, dialled), make_cancel_flag());
  // Held here so the manager outlives the setup's release of it.
  const auto adapter = setup.adapter();
  ASSERT_TRUE(adapter);
  auto* manager = adapter->manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->ready());
  EXPECT_EQ(manager->home_dial_url(), live.relay_url);
  // The server names itself by its dial URL, which peers are told to meet at.
  auto instance = adapter->instance_address();
  ASSERT_TRUE(instance);
  EXPECT_EQ(*instance, live.relay_url);
  EXPECT_EQ(dialled->urls,
            (std::vector<std::string>{dead.relay_url, untrusted.relay_url, live.relay_url}));
  // The dead relay had a third of the budget, never all of it.
  ASSERT_EQ(dialled->timeouts.size(), 3u);
  EXPECT_LE(dialled->timeouts[0], std::chrono::nanoseconds(5s) / 3);
  EXPECT_GT(dialled->timeouts[0], 1000ms);
  // Every accepted URL stays accepted, whether it answered or not.
  EXPECT_EQ(setup.accepted().size(), 3u);
  setup.close_adapter();
  EXPECT_TRUE(manager->is_closed());
}

TEST_F(ManagementRelay, NothingIsDialledWithoutConfigurationAfterAStopOrPastTheBudget) {
  auto server = relay_client::FakeRelayServer::start_tls(identity_of(pki));
  ASSERT_TRUE(server);
  const auto live = loopback_endpoint(server->port());
  {
    auto dialled = std::make_shared<Dialled>();
    auto in = inputs({live}, dialled);
    in.config.reset();
    auto setup = compose_management_relay(std::move(in), make_cancel_flag());
    EXPECT_FALSE(setup.adapter());
    EXPECT_EQ(setup.accepted().size(), 1u);
    EXPECT_TRUE(dialled->urls.empty());
  }
  {
    auto dialled = std::make_shared<Dialled>();
    auto cancel = make_cancel_flag();
    cancel->store(true);
    auto setup = compose_management_relay(inputs({live}, dialled), cancel);
    EXPECT_FALSE(setup.adapter());
    EXPECT_TRUE(dialled->urls.empty());
  }
  {
    auto clock = std::make_shared<async::ManualClock>();
    auto dialled = std::make_shared<Dialled>();
    auto in = inputs({live}, dialled, clock);
    clock->advance(5s);
    auto setup = compose_management_relay(std::move(in), make_cancel_flag());
    EXPECT_FALSE(setup.adapter());
    EXPECT_TRUE(dialled->urls.empty());
  }
}

// A stop raised while the home relay is being served closes what was served: the setup holds
// no adapter and the manager it made is closed.
TEST_F(ManagementRelay, AStopDuringTheServeClosesTheServedManager) {
  auto server = relay_client::FakeRelayServer::start_tls(identity_of(pki));
  ASSERT_TRUE(server);
  auto dialled = std::make_shared<Dialled>();
  auto in = inputs({loopback_endpoint(server->port())}, dialled);
  auto cancel = make_cancel_flag();
  std::shared_ptr<relay_client::RelayManager> served;
  in.serve = [&](relay_client::ManagerConfig config, relay_client::ResolvedMap resolved,
                 const CancelFlag& flag) -> std::shared_ptr<peer::relay_mgr::RelayManagerPort> {
    served = std::make_shared<relay_client::RelayManager>(std::move(config), std::move(resolved),
                                                          true);
    if (!served->serve_with_cancel(flag)) return nullptr;
    cancel->store(true);
    return peer::relay_mgr::port_for(served);
  };
  auto setup = compose_management_relay(std::move(in), cancel);
  EXPECT_FALSE(setup.adapter());
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->is_closed());
}

}  // namespace
}  // namespace orvane::virarov::session

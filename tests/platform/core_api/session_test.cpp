// The core client on the real session runner, end to end through the platform classes: the
// product library's flat functions linked into the test, trusting the fakes' throw-away
// certificate authorities; the fake management service and the fake rendezvous service (gRPC C++
// servers with TLS on loopback); and the one fake Platform behind the host's callbacks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/grpc_transport/trust_anchors.h"
#include "platform/core_api/auth_client.h"
#include "platform/core_api/orvane_client.h"
#include "tests/platform/core_api/fake_host.h"
#include "tests/platform/core_api/host_task.h"
#include "tests/platform/core_api/recording_auth.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/session_fakes.h"
#include "tests/support/temp_dir.h"

namespace orvane::core_api {
namespace {

namespace fs = std::filesystem;
namespace pb = orvane::control::v1;
namespace vp = orvane::virarov::model::platform;
namespace session_fakes = ::support::session_fakes;
using namespace std::chrono_literals;
using host_task::AwaitedCall;
using host_task::caught;
using host_task::eventually;
using Call = ::support::FakePlatform::CallKind;
using Case = OrvaneError::Case;

// The management service's error domain, as its refusals carry it.
constexpr char kErrorDomain[] = "control.orvane.net";
constexpr char kSetupKey[] = "8e0a9c4e-6c1e-4d0b-9b39-1d9ad3a6f3b1";
// Two peers of the organisation, each the router of one network.
constexpr char kPeerA[] = "AqVQp0s3m1Fq6qNnX9Yx8QvJr2wYbL1u0cD4eT5fG6g=";
constexpr char kPeerB[] = "BrWRq1t4n2Gr7rOoY0Zy9RwKs3xZcM2v1dE5fU6gH7h=";

std::set<unsigned long> inet_sockets() {
  return session_fakes::held_sockets(session_fakes::SocketKind::Inet);
}

// No TCP or UDP socket beyond those held before (some of which may have closed since).
bool no_sockets_beyond(const std::set<unsigned long>& before) {
  return session_fakes::no_sockets_beyond(session_fakes::SocketKind::Inet, before);
}

pb::DeviceStateUpdate map_update(std::uint64_t revision) {
  pb::DeviceStateUpdate update;
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(revision);
  snapshot->mutable_device_config()->set_tunnel_address("100.64.0.1/16");
  snapshot->mutable_device_config()->set_dns_name("laptop.orvane.test");
  snapshot->set_no_filter_rules(true);
  snapshot->set_no_route_filter_rules(true);
  const struct {
    const char* key;
    const char* ip;
    const char* name;
    const char* network;
    const char* prefix;
  } peers[] = {{kPeerA, "100.64.0.2/32", "peer-a.orvane.test", "net-a", "100.80.0.0/16"},
               {kPeerB, "100.64.0.3/32", "peer-b.orvane.test", "net-b", "100.81.0.0/16"}};
  for (const auto& p : peers) {
    auto* device = snapshot->add_reachable_devices();
    device->set_tunnel_key(p.key);
    device->add_allowed_prefixes(p.ip);
    device->set_dns_name(p.name);
    device->set_presence(pb::DEVICE_PRESENCE_ONLINE);
    auto* route = snapshot->add_network_routes();
    route->set_id(p.network);
    route->set_network_name(p.network);
    route->set_prefix(p.prefix);
    route->set_router_key(p.key);
    route->set_metric(9999);
  }
  return update;
}

class CoreSession : public ::testing::Test {
 protected:
  // The logging registry starts on the main thread, before any core thread logs.
  static void SetUpTestSuite() { (void)spdlog::default_logger(); }

  void SetUp() override {
    grpc_transport::set_extra_trust_anchors(mgmt->ca_pem() + rendezvous.ca_pem());
    mgmt->on("Authenticate", [this](mgmt_test::Exchange& exchange) {
      const auto request = exchange.request<pb::AuthenticateRequest>();
      if (request.enrollment_key() == kSetupKey) registered = true;
      if (!registered) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
      if (auto refused = current_refusal()) return *refused;
      exchange.reply(session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port())));
      return grpc::Status::OK;
    });
    std::ofstream(config) << "{}";
    auto prefs = OrvanePreferences::open(config.string());
    prefs->setManagementUrl("https://127.0.0.1:" + std::to_string(mgmt->port()));
    prefs->commit();
  }
  void TearDown() override { grpc_transport::set_extra_trust_anchors(""); }

  std::shared_ptr<OrvaneProfile> profile() { return OrvaneProfile::open(config.string()); }

  void login_with_setup_key() {
    auto auth = AuthClient::fromProfile(*profile(), {}, host, std::make_shared<RecordingAuth>());
    AwaitedCall login([auth]() { return auth->loginSetupKey(kSetupKey, "laptop"); });
    login.result();
    ASSERT_TRUE(registered.load());
  }

  std::shared_ptr<OrvaneClient> client() {
    return OrvaneClient::fromProfile(*profile(), "127.0.0.1:0", base, {"127.0.0.1"}, host);
  }

  std::vector<vp::SessionState> states() const {
    std::vector<vp::SessionState> out;
    for (const auto& call : fake->calls(Call::StateChange)) out.push_back(*call.state);
    return out;
  }
  bool reaches(vp::SessionState state, std::size_t times = 1) const {
    return eventually(
        [&] {
          const auto seen = states();
          return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), state)) >= times;
        },
        60s);
  }
  // Waits until the client lists both peers of the map and both of its networks.
  static bool publishes_the_map(OrvaneClient& client) {
    return eventually(
        [&] {
          const auto peers = client.peers();
          const auto networks = client.networks();
          if (peers.size() != 2 || networks.size() != 2) return false;
          std::set<std::string> names;
          for (const auto& peer : peers) names.insert(peer.fqdn.value_or(""));
          return names == std::set<std::string>{"peer-a.orvane.test", "peer-b.orvane.test"};
        },
        60s);
  }
  static std::map<std::string, bool> selection(OrvaneClient& client) {
    std::map<std::string, bool> out;
    for (const auto& network : client.networks()) out[network.name] = network.selected;
    return out;
  }

  // Declared before the management fake, whose handler reads them until it is gone.
  rendezvous_test::FakeRendezvous rendezvous;
  std::atomic<bool> registered{false};
  std::optional<grpc::Status> current_refusal() {
    std::lock_guard guard(refusal_lock);
    return refusal;
  }
  void refuse_with(grpc::Status status) {
    std::lock_guard guard(refusal_lock);
    refusal = std::move(status);
  }
  std::mutex refusal_lock;
  std::optional<grpc::Status> refusal;
  std::unique_ptr<mgmt_test::FakeManagement> mgmt = std::make_unique<mgmt_test::FakeManagement>();
  std::shared_ptr<::support::FakePlatform> fake = std::make_shared<::support::FakePlatform>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(fake);
  ::support::TempDir dir{"orvane-core-session"};
  fs::path config = dir / "orvane.cfg";
  std::string base = (dir / "state" / "orvane").string();
};

TEST_F(CoreSession, SetupKeyLoginThenARunConnectsPublishesThePeersAndStopsWithNothingLeft) {
  login_with_setup_key();
  mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(3)}, mgmt_test::Hang{}});
  const auto sockets_before = inet_sockets();
  {
    auto made = client();
    AwaitedCall run([made]() { return made->runWithoutLogin(); }, 60s);
    ASSERT_TRUE(reaches(vp::SessionState::Connected));
    ASSERT_TRUE(publishes_the_map(*made));
    // The tunnel was configured through the host, and the shared socket protected.
    EXPECT_TRUE(fake->wait_for(Call::ConfigureTunnel, 1, 60s));
    EXPECT_GE(fake->count(Call::ProtectSocket), 1u);
    // The host's own callbacks saw the same peers.
    EXPECT_TRUE(eventually([&] {
      const auto updates = fake->calls(Call::PeersUpdate);
      return !updates.empty() && updates.back().peers.size() == 2;
    }));
    const Diagnostics live = made->getDiagnostics();
    EXPECT_EQ(live.connection.state, SessionState::connected);
    EXPECT_FALSE(live.tenantBlock);
    // The rendezvous token of the login travelled with the Open call.
    ASSERT_TRUE(rendezvous.wait_calls("Open", 1));
    bool token_sent = false;
    const auto opens = rendezvous.opens();
    for (const auto& [key, value] : opens.front().metadata) {
      token_sent |= value.find("signal-token") != std::string::npos;
    }
    EXPECT_TRUE(token_sent);
    // The run's login carried no setup key: the device signs in by its key.
    EXPECT_EQ(mgmt->exchanges("Authenticate").back().request<pb::AuthenticateRequest>()
                  .enrollment_key(),
              "");

    made->stop();
    run.result();
    const auto seen = states();
    EXPECT_EQ(seen.back(), vp::SessionState::Idle);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), vp::SessionState::Idle), 1);
    // Stopped, the client may run again.
    mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(4)}, mgmt_test::Hang{}});
    AwaitedCall again([made]() { return made->runWithoutLogin(); }, 60s);
    ASSERT_TRUE(reaches(vp::SessionState::Connected, 2));
    made->stop();
    again.result();
  }
  // Every TCP and UDP socket of the runs is closed once the client is gone (the fakes close
  // their ends of the connections when they notice).
  EXPECT_TRUE(eventually([&] { return no_sockets_beyond(sockets_before); }, 30s));
}

TEST_F(CoreSession, RouteSelectionRunsThroughTheLiveSession) {
  login_with_setup_key();
  mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(3)}, mgmt_test::Hang{}});
  auto made = client();
  // Without a session nothing is applied.
  EXPECT_EQ(caught([&] { made->selectAllNetworks(); }).message(),
            "lifecycle stage selection failed: route selection requires a connected session");
  AwaitedCall run([made]() { return made->runWithoutLogin(); }, 60s);
  ASSERT_TRUE(reaches(vp::SessionState::Connected));
  ASSERT_TRUE(publishes_the_map(*made));

  const SelectionReceipt only_a = made->selectNetworks({"net-a"}, false);
  EXPECT_TRUE(std::holds_alternative<SelectionPersistence::persisted>(only_a.persistence.value));
  EXPECT_EQ(only_a.unrecognizedIds, 0u);
  EXPECT_EQ(selection(*made), (std::map<std::string, bool>{{"net-a", true}, {"net-b", false}}));

  const SelectionReceipt partial = made->selectNetworks({"net-b", "net-gone"}, true);
  EXPECT_EQ(partial.unrecognizedIds, 1u);
  EXPECT_EQ(selection(*made), (std::map<std::string, bool>{{"net-a", true}, {"net-b", true}}));

  // No known id: refused, and nothing changes.
  const OrvaneError unknown = caught([&] { made->deselectNetworks({"net-gone"}); });
  EXPECT_EQ(unknown.kind(), Case::Session);
  EXPECT_EQ(unknown.message(),
            "lifecycle stage selection failed: route selection referenced 1 unknown route id(s) "
            "and no known route id");
  EXPECT_EQ(selection(*made), (std::map<std::string, bool>{{"net-a", true}, {"net-b", true}}));

  const SelectionReceipt none = made->deselectAllNetworks();
  EXPECT_EQ(none.unrecognizedIds, 0u);
  EXPECT_EQ(selection(*made), (std::map<std::string, bool>{{"net-a", false}, {"net-b", false}}));
  // The host's callbacks saw the same change.
  EXPECT_TRUE(eventually([&] {
    const auto updates = fake->calls(Call::NetworksUpdate);
    if (updates.empty()) return false;
    for (const auto& network : updates.back().networks) {
      if (network.selected) return false;
    }
    return true;
  }));
  made->stop();
  run.result();
}

TEST_F(CoreSession, NetworkChangesBeforeAndDuringARunResetTheGenerationAndReconnect) {
  login_with_setup_key();
  // One stream per generation: the first run's, then the ones after a reset.
  for (int i = 0; i < 4; ++i) {
    mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(3 + i)}, mgmt_test::Hang{}});
  }
  auto made = client();
  // A change while idle is taken; the run's first generation starts after it and connects.
  made->onNetworkChanged();
  made->onUpdatedHostDns({"198.18.0.53", "198.18.0.53", "0.0.0.0"});
  AwaitedCall run([made]() { return made->runWithoutLogin(); }, 60s);
  ASSERT_TRUE(reaches(vp::SessionState::Connected));
  ASSERT_TRUE(publishes_the_map(*made));
  EXPECT_EQ(mgmt->calls("Subscribe"), 1);
  const int logins = mgmt->calls("Authenticate");

  // While running, the change reaches the engine, which resets the generation (its engine stops
  // and reports Idle on the way): the run logs in again, takes a new stream and is connected
  // again, without ending. Selections meet the next generation's engine.
  made->onNetworkChanged();
  made->onNetworkChanged();
  ASSERT_TRUE(mgmt->wait_calls("Subscribe", 2, 60s));
  EXPECT_GT(mgmt->calls("Authenticate"), logins);
  ASSERT_TRUE(reaches(vp::SessionState::Connected, 2));
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return made->selectAllNetworks().unrecognizedIds == 0u;
        } catch (const OrvaneError&) {
          return false;  // between generations: no engine to take it yet
        }
      },
      60s));
  ASSERT_TRUE(publishes_the_map(*made));
  EXPECT_EQ(made->getDiagnostics().connection.state, SessionState::connected);
  EXPECT_EQ(states().back(), vp::SessionState::Connected);
  EXPECT_FALSE(run.finished(0ms));
  made->stop();
  run.result();
  EXPECT_EQ(states().back(), vp::SessionState::Idle);
}

TEST_F(CoreSession, RefusedLoginsEndTheRunWithTheirError) {
  // Never registered: the management service refuses the device's key.
  {
    auto made = client();
    auto auth = std::make_shared<RecordingAuth>();
    AwaitedCall run([made, auth]() { return made->run(auth); }, 60s);
    const OrvaneError refused = caught([&] { run.result(); });
    EXPECT_EQ(refused.kind(), Case::RegistrationRequired);
    std::lock_guard guard(auth->lock);
    ASSERT_EQ(auth->errors.size(), 1u);
    EXPECT_EQ(auth->errors[0].kind(), Case::RegistrationRequired);
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), vp::SessionState::Connected), 0);
  }
  // A suspended organisation: not an end, but a block the host can read while the run waits.
  login_with_setup_key();
  refuse_with(mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "blocked",
                                 "TENANT_SUSPENDED", kErrorDomain, std::chrono::seconds(120)));
  auto made = client();
  AwaitedCall run([made]() { return made->runWithoutLogin(); }, 60s);
  ASSERT_TRUE(eventually([&] { return made->getDiagnostics().tenantBlock.has_value(); }, 60s));
  const auto block = *made->getDiagnostics().tenantBlock;
  EXPECT_EQ(block.reason, TenantBlockReason::suspended);
  EXPECT_TRUE(block.nextAttemptEpochMs.has_value());
  EXPECT_FALSE(run.finished(0ms));
  made->stop();
  run.result();
  EXPECT_FALSE(made->getDiagnostics().tenantBlock);
}

TEST_F(CoreSession, TheManagementServiceGoingAwayMidRunIsRetriedUntilStopped) {
  login_with_setup_key();
  // The first stream ends as a restarting server's would; the second hangs.
  mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(3)},
                       mgmt_test::Finish{grpc::Status(grpc::StatusCode::UNAVAILABLE, "restart")}});
  mgmt->add_subscribe({mgmt_test::SendUpdate{map_update(4)}, mgmt_test::Hang{}});
  const auto sockets_before = inet_sockets();
  {
    auto made = client();
    AwaitedCall run([made]() { return made->runWithoutLogin(); }, 120s);
    ASSERT_TRUE(mgmt->wait_calls("Subscribe", 2, 60s));
    ASSERT_TRUE(publishes_the_map(*made));
    EXPECT_TRUE(reaches(vp::SessionState::Connected));

    // Now the service is gone for good: every later attempt is refused at connect. The run
    // keeps retrying (each attempt protects a new socket through the host) and never ends.
    mgmt.reset();
    const std::size_t protected_before = fake->count(Call::ProtectSocket);
    EXPECT_TRUE(eventually([&] { return fake->count(Call::ProtectSocket) >= protected_before + 2; },
                           60s));
    EXPECT_FALSE(run.finished(0ms));

    made->stop();
    run.result();
    EXPECT_EQ(states().back(), vp::SessionState::Idle);
  }
  EXPECT_TRUE(eventually([&] { return no_sockets_beyond(sockets_before); }, 30s));
}

}  // namespace
}  // namespace orvane::core_api

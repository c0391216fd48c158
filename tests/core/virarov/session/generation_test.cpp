// Whole generations on local fakes: the fake management service (gRPC C++), the fake rendezvous
// service, the one fake Platform, the real engine actor and control plane, and a scripted data
// plane. Addresses are literals, so no DNS server is needed.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/encryption/keys.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/scripted_data_plane.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
namespace pb = orvane::control::v1;

class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    mgmt.on("Authenticate", [this](mgmt_test::Exchange& exchange) {
      pb::AuthenticateResponse reply;
      auto* endpoints = reply.mutable_service_endpoints();
      endpoints->mutable_rendezvous_endpoint()->set_address("127.0.0.1:" +
                                                            std::to_string(rendezvous.port()));
      endpoints->mutable_rendezvous_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_HTTPS);
      endpoints->mutable_rendezvous_auth()->set_token("planted-signal-token");
      reply.mutable_device_config()->set_tunnel_address("100.64.0.1/16");
      exchange.reply(reply);
      return grpc::Status::OK;
    });
  }

  std::shared_ptr<Session> make_session(SessionAuth auth = {}) {
    SessionEnvironment env;
    env.data_plane = support::scripted_data_plane(log);
    env.channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
    ConnectedSessionConfig config;
    config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
    auto key = encryption::PrivateKey::generate();
    config.private_key = secret::Array<32>(key.bytes());
    config.udp_bind = *SocketAddr::parse("127.0.0.1:0");
    config.selection_store = std::make_shared<selection_store::InMemorySelectionStore>();
    return Session::new_with_platform_cache(std::move(config), std::move(auth), platform, {},
                                            std::move(env));
  }

  static pb::DeviceStateUpdate map_update(std::uint64_t serial) {
    pb::DeviceStateUpdate update;
    auto* snapshot = update.mutable_snapshot();
    snapshot->set_revision(serial);
    snapshot->mutable_device_config()->set_tunnel_address("100.64.0.1/16");
    snapshot->set_no_filter_rules(true);
    snapshot->set_no_route_filter_rules(true);
    return update;
  }

  std::vector<platform::SessionState> states() {
    std::vector<platform::SessionState> out;
    for (const auto& call : platform->calls(Call::StateChange)) out.push_back(*call.state);
    return out;
  }

  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
  std::shared_ptr<support::ScriptedDataPlaneLog> log =
      std::make_shared<support::ScriptedDataPlaneLog>();
  async::Runtime runtime{"generation-test", 2};
};

TEST_F(Generation, ConnectsConfiguresTheTunnelAndStopsCleanly) {
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}});
  auto session = make_session();
  auto run = Session::run_owned(session);
  ASSERT_TRUE(run);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  EXPECT_TRUE(platform->wait_for(Call::PolicyVerified, 1, 30s));
  ASSERT_TRUE(rendezvous.wait_calls("Open", 1));
  // The rendezvous token from the login travels with the Open call.
  const auto opens = rendezvous.opens();
  bool token_sent = false;
  for (const auto& [k, v] : opens.front().metadata) token_sent |= v.find("planted-signal-token") != std::string::npos;
  EXPECT_TRUE(token_sent);
  EXPECT_TRUE(session->control().has_engine());
  ASSERT_TRUE(session->control().diagnostics());

  session->control().stop();
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << (result->has_value() ? "" : result->error().message());
  EXPECT_FALSE(session->control().has_engine());
  EXPECT_FALSE(session->control().diagnostics());
  EXPECT_EQ(log->shut_down.load(), 1);
  EXPECT_EQ(log->sockets_open.load(), 0);
  const auto seen = states();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), platform::SessionState::Connecting);
  EXPECT_EQ(seen.back(), platform::SessionState::Idle);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), platform::SessionState::Idle), 1);
}

TEST_F(Generation, RefusedLoginsEndTheRun) {
  struct Case {
    grpc::StatusCode code;
    SessionAuth auth;
    bool needs_login;  // else registration required
  };
  SessionAuth keyed;
  keyed.setup_key = secret::String("A2C8E62B-38F5-4553-B31E-DD66C696CEBB");
  const Case cases[] = {
      // Without login material a refusal means the device must register first.
      {grpc::StatusCode::PERMISSION_DENIED, {}, false},
      {grpc::StatusCode::PERMISSION_DENIED, keyed, true},
      {grpc::StatusCode::UNAUTHENTICATED, keyed, true},
  };
  for (const auto& c : cases) {
    platform = std::make_shared<support::FakePlatform>();
    mgmt.on("Authenticate", [code = c.code](mgmt_test::Exchange&) { return grpc::Status(code, "no"); });
    auto session = make_session(c.auth);
    auto run = Session::run_owned(session);
    auto result = runtime.block_on(std::move(*run));
    ASSERT_FALSE(result);
    if (c.needs_login) {
      EXPECT_TRUE(result.error().is<error::PermissionDenied>()) << log_form(result.error());
      ASSERT_TRUE(platform->wait_for(Call::StateChange, 2));
      EXPECT_EQ(states().back(), platform::SessionState::NeedsLogin);
    } else {
      EXPECT_TRUE(result.error().is<error::RegistrationRequired>()) << log_form(result.error());
    }
    EXPECT_EQ(log->spawned.load(), 0);
  }
}

TEST_F(Generation, AStopDuringAHungLoginIsCancelledAtOnce) {
  mgmt.hang_public_key(true);
  auto session = make_session();
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(mgmt.wait_calls("GetPublicKey", 1));
  session->control().stop();
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);  // Cancelled ends the run as a stop
  mgmt.hang_public_key(false);
  EXPECT_EQ(log->spawned.load(), 0);
}

TEST_F(Generation, ANetworkChangeDuringAHungLoginResetsAtOnce) {
  mgmt.hang_public_key(true);
  auto session = make_session();
  GenerationBody real = run_connected_session_inner;
  std::promise<Result> first;
  auto first_result = first.get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  session->set_generation_body([real, &first, once](GenerationContext ctx)
                                   -> boost::asio::awaitable<Result> {
    auto generation = real(std::move(ctx));
    auto result = co_await std::move(generation);
    if (!once->exchange(true)) first.set_value(result);
    co_return Result(tl::unexpect, error::Cancelled{});
  });
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(mgmt.wait_calls("GetPublicKey", 1));
  ASSERT_TRUE(runtime.block_on(session->control().on_network_changed()));
  ASSERT_EQ(first_result.wait_for(10s), std::future_status::ready);
  auto result = first_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            error::Error(error::ResetConnection{"host network changed during session startup"}));
  mgmt.hang_public_key(false);
  ASSERT_TRUE(task.join_blocking());
}

}  // namespace
}  // namespace orvane::virarov::session

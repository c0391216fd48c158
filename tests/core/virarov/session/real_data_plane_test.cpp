// One whole generation on the real data plane (shared state, data-plane thread, lifecycle
// subsystems, tunnel reconfiguration) over the local fakes: the fake management and rendezvous
// services and the fake Platform answering configure_tunnel with a socketpair.
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/encryption/keys.h"
#include "core/virarov/session/real_data_plane.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/session_fakes.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
namespace pb = orvane::control::v1;
namespace rt = dataplane::runtime;
namespace session_fakes = ::support::session_fakes;

// Counters shared by the test thread and the pump coroutine. They are atomic because the pump runs
// on the runtime's threads while the test polls, and held by shared_ptr so that a pump frame
// destroyed late still has something to count in.
struct PumpLog {
  std::atomic<int> configured{0};
  std::atomic<int> ended{0};
};

// Applies ConfigureTunnel through the runtime's reconfigurer with the TUN reader attached and
// reports TunnelConfigured, as the command pump does; drops everything else.
rt::CommandPumpStarter configuring_pump(std::shared_ptr<PumpLog> log) {
  // The starter holds only the log and builds a fresh coroutine on each call. The STUN receiver is
  // left unnamed, because this pump reads nothing from it.
  return [log](const boost::asio::any_io_executor& executor, rt::CommandPumpParts parts,
               rt::CommandReceiver commands, rt::StunReceiver) {
    // The body captures nothing and takes its state as parameters. A coroutine copies its
    // parameters into its frame, while captures would stay in the closure object, which is gone as
    // soon as the starter returns.
    auto body = [](rt::CommandPumpParts parts, rt::CommandReceiver commands,
                   std::shared_ptr<PumpLog> log) -> boost::asio::awaitable<void> {
      // Counts from a destructor, so `ended` goes up however the frame goes away: by a return, an
      // exception or an abort.
      struct Ended {
        std::shared_ptr<PumpLog> log;
        ~Ended() { ++log->ended; }
      } ended{log};
      for (;;) {
        auto command = co_await commands.recv();
        // An empty receive means that no more commands will come, and is the loop's one normal way
        // out.
        if (!command) co_return;
        const auto* configure = command->get_if<model::event::engine_command::ConfigureTunnel>();
        if (!configure) continue;
        // The fake platform answers at once, so the call may run on the runtime's thread.
        auto applied = parts.reconfigurer.apply(configure->config, parts.tun_tx);
        // A failed apply is neither counted nor reported, so it shows up in the test as
        // `configured` staying at 0.
        if (!applied) continue;
        ++log->configured;
        model::event::EngineEvent done =
            model::event::engine_event::TunnelConfigured{configure->config, configure->revision};
        // The send does not wait for room and its result is dropped, so the pump goes straight
        // back to receiving whether or not the event was taken.
        auto engine = parts.engine;
        (void)engine.try_send(std::move(done));
      }
    };
    return async::spawn(executor, body(std::move(parts), std::move(commands), log));
  };
}

// Runs a session until the tunnel is configured, stops it, and then compares sockets, pump and
// reported states with what was there before. The fakes and the runtime are declared before the
// session, so they are destroyed after it.
TEST(RealDataPlane, AGenerationConnectsConfiguresTheTunnelAndStopsWithNothingLeft) {
  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  auto platform = std::make_shared<support::FakePlatform>();
  async::Runtime runtime{"real-data-plane-test", 2};
  // The login reply carries the port the fake rendezvous really listens on, so that fake has to
  // exist before the reply is built.
  session_fakes::answer_logins(
      mgmt, session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port())));
  mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(3)}});

  // Taken after the fakes and the runtime are up but before the session exists, so that sockets of
  // their own appear on both sides of the later comparisons.
  const auto udp_before = session_fakes::held_sockets(session_fakes::SocketKind::Udp);
  auto pump = std::make_shared<PumpLog>();
  SessionEnvironment env;
  env.data_plane = real_data_plane({configuring_pump(pump), true});
  // One PEM text with both fakes' CA certificates, since the session makes TLS connections to two
  // servers with separate roots.
  env.channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
  ConnectedSessionConfig config;
  config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
  auto key = encryption::PrivateKey::generate();
  config.private_key = secret::Array<32>(key.bytes());
  // Port 0 lets the system choose a free port, so the test cannot collide with another process.
  config.udp_bind = *SocketAddr::parse("127.0.0.1:0");
  config.selection_store = std::make_shared<model::selection_store::InMemorySelectionStore>();
  auto session =
      Session::new_with_platform_cache(std::move(config), {}, platform, {}, std::move(env));
  auto run = Session::run_owned(session);
  ASSERT_TRUE(run);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  EXPECT_TRUE(platform->wait_for(Call::PolicyVerified, 1, 30s));
  // The pump counts after the platform call returns: wait for it rather than race it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pump->configured.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Exactly one: 0 means that the wait above ran out, and 2 that the tunnel was configured again.
  EXPECT_EQ(pump->configured.load(), 1);
  // The shared socket was protected and is the only UDP socket the generation added.
  EXPECT_GE(platform->calls(Call::ProtectSocket).size(), 1u);
  EXPECT_EQ(session_fakes::held_sockets(session_fakes::SocketKind::Udp).size(), udp_before.size() + 1);
  EXPECT_TRUE(session->control().has_engine());

  // The stop is only a signal. The join below waits for the run to finish, so the checks after it
  // see the state after teardown.
  session->control().stop();
  auto result = task.join_blocking();
  // There are two layers of result: the outer one says that the task ran to its end, the inner one
  // is what the run itself returned.
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << (result->has_value() ? "" : result->error().message());
  EXPECT_FALSE(session->control().has_engine());
  EXPECT_EQ(pump->ended.load(), 1);
  // Compares the held sockets themselves and not just their number, so one leaked socket cannot
  // hide behind another that was closed.
  EXPECT_EQ(session_fakes::held_sockets(session_fakes::SocketKind::Udp), udp_before);
  std::vector<model::platform::SessionState> seen;
  for (const auto& call : platform->calls(Call::StateChange)) seen.push_back(*call.state);
  // Makes `back()` valid. Together with the two checks below, it also means that some other state
  // was reported before the single, final Idle.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), model::platform::SessionState::Idle);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), model::platform::SessionState::Idle), 1);
}

// Every line logged while it lives, at debug level, on the default logger.
class LogCapture {
 public:
  // The sink keeps a reference to `text_`, so the stream must be constructed before the sink and
  // outlive it; the member order below sees to that.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    auto logger = spdlog::default_logger();
    level_ = logger->level();
    // The sink lets everything through, which leaves the logger's own level, set to debug below,
    // as the one filter.
    sink_->set_level(spdlog::level::trace);
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
  }
  // Puts back the old level and removes this sink alone, found by pointer. The default logger
  // outlives the capture, and would otherwise go on writing to a destroyed stream.
  ~LogCapture() {
    auto logger = spdlog::default_logger();
    logger->set_level(level_);
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Returns a copy of what has been captured so far. The stream is read outside the sink's lock,
  // so call this once the run has been joined, as the test below does.
  std::string text() {
    sink_->flush();
    return text_.str();
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Gives the session six secrets: two through the login reply, two through the auth and two through
// the config. It then searches the debug log of the whole run for each of them.
TEST(RealDataPlane, PlantedKeysAndTokensNeverReachTheLogOfAWholeRun) {
  (void)spdlog::default_logger();
  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  auto platform = std::make_shared<support::FakePlatform>();
  async::Runtime runtime{"log-scan-test", 2};
  const std::string signal_token = "planted-signal-token-5f1c";
  const std::string turn_credential = "planted-turn-credential-77ab";
  const std::string setup_key = "9C1F3A52-PLANTED-SETUP-KEY-4E1D";
  const std::string jwt = "eyJplanted.jwt-token.signature9d";
  auto login = session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port()),
                                          signal_token);
  auto* turn = login.mutable_service_endpoints()->add_turn_servers();
  turn->mutable_endpoint()->set_address("turn:127.0.0.1:9?transport=udp");
  turn->set_login_name("planted-user");
  turn->set_credential(turn_credential);
  // The reply is moved away here, so the TURN server has to be added through `turn` before this
  // call.
  session_fakes::answer_logins(mgmt, std::move(login));
  auto peer_key = encryption::PrivateKey::generate();
  pb::DeviceStateUpdate update;
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(3);
  snapshot->mutable_device_config()->set_tunnel_address("100.64.0.1/16");
  auto* peer = snapshot->add_reachable_devices();
  peer->set_tunnel_key(std::string(peer_key.public_key().to_base64()));
  peer->add_allowed_prefixes("100.64.0.2/32");
  snapshot->set_no_filter_rules(true);
  snapshot->set_no_route_filter_rules(true);
  mgmt.add_subscribe({mgmt_test::SendUpdate{update}});

  auto key = encryption::PrivateKey::generate();
  // The scan looks for the base64 text of the keys, so a key logged in another form, such as hex,
  // would not be found by it.
  const std::string key_text(key.to_base64().reveal());
  auto psk = encryption::PrivateKey::generate();
  const std::string psk_text(psk.to_base64().reveal());
  // Declared outside the block below so that it outlives the session: lines logged while the
  // session is being destroyed are scanned too.
  LogCapture capture;
  {
    auto pump = std::make_shared<PumpLog>();
    SessionEnvironment env;
    env.data_plane = real_data_plane({configuring_pump(pump), true});
    env.channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
    ConnectedSessionConfig config;
    config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
    config.private_key = secret::Array<32>(key.bytes());
    config.pre_shared_key = secret::Array<32>(psk.bytes());
    config.udp_bind = *SocketAddr::parse("127.0.0.1:0");
    config.selection_store = std::make_shared<model::selection_store::InMemorySelectionStore>();
    SessionAuth auth;
    auth.setup_key = secret::String(setup_key);
    auth.jwt_token = secret::String(jwt);
    auto session = Session::new_with_platform_cache(std::move(config), std::move(auth), platform,
                                                    {}, std::move(env));
    auto run = Session::run_owned(session);
    ASSERT_TRUE(run);
    auto task = async::spawn(runtime.executor(), std::move(*run));
    // Stopping only after the tunnel call makes sure that the login and the network map, which
    // carry planted values, have been handled and had their chance to be logged.
    ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
    session->control().stop();
    auto result = task.join_blocking();
    // Checks only that the task finished; the run's own result does not matter to this test.
    ASSERT_TRUE(result);
  }
  const auto text = capture.text();
  // The run logged at debug level at all, so the scan means something.
  EXPECT_NE(text.find("debug"), std::string::npos);
  for (const auto& planted : {signal_token, turn_credential, setup_key, jwt, key_text, psk_text}) {
    EXPECT_EQ(text.find(planted), std::string::npos) << "planted secret in the log: " << planted;
  }
}

}  // namespace
}  // namespace orvane::virarov::session

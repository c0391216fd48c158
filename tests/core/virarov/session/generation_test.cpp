// Whole generations on local fakes: the fake management service (gRPC C++), the fake rendezvous
// service, the one fake Platform, the real engine actor and control plane, and a scripted data
// plane. Addresses are literals, so no DNS server is needed.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>

#include "core/encryption/keys.h"
#include "core/runtime/core_runtime.h"
#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/session/real_data_plane.h"
#include "core/virarov/session/session.h"
#include "lib/async/manual_clock.h"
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

  std::shared_ptr<Session> make_session(
      SessionAuth auth = {}, SessionEnvironment env = {},
      std::shared_ptr<model::selection_store::SelectionStore> store = nullptr) {
    // An empty factory is the real data plane.
    if (!real_data_plane) env.data_plane = support::scripted_data_plane(log);
    env.channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
    ConnectedSessionConfig config;
    config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
    auto key = encryption::PrivateKey::generate();
    config.private_key = secret::Array<32>(key.bytes());
    config.udp_bind = *SocketAddr::parse("127.0.0.1:0");
    config.selection_store =
        store ? std::move(store)
              : std::make_shared<model::selection_store::InMemorySelectionStore>();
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

  std::vector<model::platform::SessionState> states() {
    std::vector<model::platform::SessionState> out;
    for (const auto& call : platform->calls(Call::StateChange)) out.push_back(*call.state);
    return out;
  }

  void start_stop_cycles(int cycles);

  bool real_data_plane = false;
  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
  std::shared_ptr<support::ScriptedDataPlaneLog> log =
      std::make_shared<support::ScriptedDataPlaneLog>();
  async::Runtime runtime{"generation-test", 2};
};

// The in-memory store, noting every load made off the blocking pool.
struct WatchedStore final : model::selection_store::SelectionStore {
  model::selection_store::LoadResult load() override {
    if (runtime::current_thread_kind() != runtime::ThreadKind::Blocking) ++off_the_pool;
    ++loads;
    return inner.load();
  }
  model::selection_store::SaveResult save(
      const model::selection_store::PersistedSelection& s) override {
    return inner.save(s);
  }
  model::selection_store::InMemorySelectionStore inner;
  std::atomic<int> loads{0};
  std::atomic<int> off_the_pool{0};
};

TEST_F(Generation, ConnectsConfiguresTheTunnelAndStopsCleanly) {
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}});
  auto store = std::make_shared<WatchedStore>();
  auto session = make_session({}, {}, store);
  auto run = Session::run_owned(session);
  ASSERT_TRUE(run);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  EXPECT_TRUE(platform->wait_for(Call::PolicyVerified, 1, 30s));
  ASSERT_TRUE(rendezvous.wait_calls("Open", 1));
  // The rendezvous token from the login travels with the Open call.
  const auto opens = rendezvous.opens();
  bool token_sent = false;
  for (const auto& [k, v] : opens.front().metadata)
    token_sent |= v.find("planted-signal-token") != std::string::npos;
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
  EXPECT_EQ(seen.front(), model::platform::SessionState::Connecting);
  EXPECT_EQ(seen.back(), model::platform::SessionState::Idle);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), model::platform::SessionState::Idle), 1);
  // The selection is read from its file on the blocking pool, never on a core worker.
  EXPECT_EQ(store->loads.load(), 1);
  EXPECT_EQ(store->off_the_pool.load(), 0);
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
    mgmt.on("Authenticate",
            [code = c.code](mgmt_test::Exchange&) { return grpc::Status(code, "no"); });
    auto session = make_session(c.auth);
    auto run = Session::run_owned(session);
    auto result = runtime.block_on(std::move(*run));
    ASSERT_FALSE(result);
    if (c.needs_login) {
      EXPECT_TRUE(result.error().is<model::error::PermissionDenied>()) << log_form(result.error());
      ASSERT_TRUE(platform->wait_for(Call::StateChange, 2));
      EXPECT_EQ(states().back(), model::platform::SessionState::NeedsLogin);
    } else {
      EXPECT_TRUE(result.error().is<model::error::RegistrationRequired>())
          << log_form(result.error());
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
  session->set_generation_body(
      [real, &first, once](GenerationContext ctx) -> boost::asio::awaitable<Result> {
        auto generation = real(std::move(ctx));
        auto result = co_await std::move(generation);
        if (!once->exchange(true)) first.set_value(result);
        co_return Result(tl::unexpect, model::error::Cancelled{});
      });
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(mgmt.wait_calls("GetPublicKey", 1));
  ASSERT_TRUE(runtime.block_on(session->control().on_network_changed()));
  ASSERT_EQ(first_result.wait_for(10s), std::future_status::ready);
  auto result = first_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), model::error::Error(model::error::ResetConnection{
                                "host network changed during session startup"}));
  mgmt.hang_public_key(false);
  ASSERT_TRUE(task.join_blocking());
}

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (auto* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Runs the real generation body and hands its first result to the test; later generations run
// as they are.
struct FirstResult {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  std::atomic<bool> taken{false};
  void install(Session& session) {
    GenerationBody real = run_connected_session_inner;
    session.set_generation_body(
        [real, this](GenerationContext ctx) -> boost::asio::awaitable<Result> {
          auto generation = real(std::move(ctx));
          auto result = co_await std::move(generation);
          if (!taken.exchange(true)) promise.set_value(result);
          co_return result;
        });
  }
};

// Moves a manual clock on in steps until `done` holds or the real-time bound passes.
template <typename Done>
bool advance_until(async::ManualClock& clock, std::chrono::nanoseconds step, Done done,
                   std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    clock.advance(step);
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits in real time until `done` holds or the bound passes.
template <typename Done>
bool holds_within(Done done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(Generation, AHungRendezvousOpenMeetsTheStartupDeadline) {
  rendezvous.hang_open(true);
  auto clock = std::make_shared<async::ManualClock>();
  SessionEnvironment env;
  env.clock = clock;
  auto session = make_session({}, std::move(env));
  FirstResult first;
  first.install(*session);
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(rendezvous.wait_calls("Open", 1, 30s));
  // Nothing gives up before the start-up budget is spent.
  clock->advance(29s);
  EXPECT_EQ(first.future.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(advance_until(
      *clock, 1s, [&] { return first.future.wait_for(0s) == std::future_status::ready; }));
  auto result = first.future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            model::error::Error(model::error::Transient{"control-plane startup deadline exceeded"}))
      << log_form(result.error());
  EXPECT_FALSE(session->control().has_engine());
  session->control().stop();
  rendezvous.hang_open(false);
  ASSERT_TRUE(task.join_blocking());
  EXPECT_EQ(log->sockets_open.load(), 0);
}

TEST_F(Generation, AnActorOutlivingStopEndsTheRunWithTheCleanupDeadline) {
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}});
  auto clock = std::make_shared<async::ManualClock>();
  SessionEnvironment env;
  env.clock = clock;
  // The actor never answers: it outlives Stop until the session gives up on it.
  auto actor_dropped = std::make_shared<std::atomic<bool>>(false);
  env.actor_body = [actor_dropped](std::shared_ptr<void> actor) -> boost::asio::awaitable<Result> {
    struct Dropped {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Dropped() { flag->store(true); }
    } dropped{actor_dropped};
    auto held = std::move(actor);
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return Result{};
  };
  auto session = make_session({}, std::move(env));
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(advance_until(*clock, 10ms, [&] { return session->control().has_engine(); }));
  session->control().stop();
  // Just short of the limit the run still waits for the actor.
  clock->advance(4900ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(actor_dropped->load());
  ASSERT_TRUE(advance_until(*clock, 100ms, [&] { return actor_dropped->load(); }));
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(
      result->error(),
      model::error::Error(model::error::ResetConnection{"engine actor cleanup deadline exceeded"}))
      << log_form(result->error());
  // The terminal report still goes out, once.
  const auto seen = states();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), model::platform::SessionState::Idle);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), model::platform::SessionState::Idle), 1);
  EXPECT_EQ(log->shut_down.load(), 1);
  EXPECT_EQ(log->sockets_open.load(), 0);
}

TEST_F(Generation, AMapAboveTheAmplificationCapEndsTheGenerationAndTheNextOneConnects) {
  auto too_large = map_update(3);
  for (std::uint64_t i = 0; i < kAmplificationCap + 1; ++i)
    too_large.mutable_snapshot()->add_filter_rules();
  too_large.mutable_snapshot()->set_no_filter_rules(false);
  mgmt.add_subscribe({mgmt_test::SendUpdate{too_large}});
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(4)}});
  auto session = make_session();
  FirstResult first;
  first.install(*session);
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_EQ(first.future.wait_for(60s), std::future_status::ready);
  auto result = first.future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            model::error::Error(model::error::Policy{model::netmap::PolicyError::TooLarge}))
      << log_form(result.error());
  // The refused map reached neither the tunnel nor the policy report.
  EXPECT_EQ(platform->count(Call::ConfigureTunnel), 0u);
  EXPECT_EQ(platform->count(Call::PolicyVerified), 0u);
  // The retry takes the next stream and connects.
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  EXPECT_TRUE(platform->wait_for(Call::PolicyVerified, 1, 30s));
  EXPECT_EQ(mgmt.calls("Subscribe"), 2);
  session->control().stop();
  auto ended = task.join_blocking();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST_F(Generation, ANetworkChangeOnAConnectedGenerationResetsItAndTheNextOneConnects) {
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}, mgmt_test::Hang{}});
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(4)}, mgmt_test::Hang{}});
  auto session = make_session();
  FirstResult first;
  first.install(*session);
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  ASSERT_TRUE(holds_within([&] { return session->control().has_engine(); }));
  // The running engine takes the change and hints a reset: the generation ends with it.
  ASSERT_TRUE(runtime.block_on(session->control().on_network_changed()));
  ASSERT_EQ(first.future.wait_for(60s), std::future_status::ready);
  auto result = first.future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            model::error::Error(model::error::ResetConnection{"host network changed"}))
      << log_form(result.error());
  // The run goes on: the next generation takes the next stream and configures the tunnel.
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 2, 60s));
  EXPECT_EQ(mgmt.calls("Subscribe"), 2);
  EXPECT_EQ(log->spawned.load(), 2);
  session->control().stop();
  auto ended = task.join_blocking();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(log->shut_down.load(), 2);
}

// The host refuses the first tunnel: that generation ends with the error instead of staying
// "connected" with every packet dropped, and after the back-off the next one configures it.
TEST_F(Generation, AFailedTunnelConfigurationEndsTheGenerationAndTheNextOneConnects) {
  real_data_plane = true;
  platform->script_tunnel(support::FakePlatform::TunnelAnswer::failure(
      model::platform::PlatformError::configure_tunnel("refused")));
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}, mgmt_test::Hang{}});
  mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(4)}, mgmt_test::Hang{}});
  auto session = make_session();
  FirstResult first;
  first.install(*session);
  auto run = Session::run_owned(session);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  ASSERT_EQ(first.future.wait_for(60s), std::future_status::ready);
  auto result = first.future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), model::error::Error(model::error::Transient{
                                "tunnel configuration failed: configure tunnel failed"}))
      << log_form(result.error());
  ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 2, 60s));
  EXPECT_TRUE(platform->wait_for(Call::PolicyVerified, 1, 30s));
  EXPECT_EQ(mgmt.calls("Subscribe"), 2);
  session->control().stop();
  auto ended = task.join_blocking();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  // What the host was last told of the failed generation, before the next one connects, is
  // "idle", not "connected".
  const auto seen = states();
  const auto second = std::find(
      std::next(std::find(seen.begin(), seen.end(), model::platform::SessionState::Connecting)),
      seen.end(), model::platform::SessionState::Connecting);
  ASSERT_NE(second, seen.end());
  EXPECT_EQ(*std::prev(second), model::platform::SessionState::Idle);
}

// A command pump that ends by a fault (here its first drive throws) takes every later ICE, relay
// and route command with it: the generation ends with a reset, and the next one connects. While
// its command channel stays open (held here) only the generation's watch can see the end; when
// the channel goes with it, the actor closes on its next command, and either end resets.
TEST_F(Generation, APumpWhoseDriveThrowsEndsItsGenerationAndTheNextOneConnects) {
  real_data_plane = true;
  for (const bool hold_channel : {true, false}) {
    SCOPED_TRACE(hold_channel ? "channel held" : "channel closed");
    platform = std::make_shared<support::FakePlatform>();
    mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}, mgmt_test::Hang{}});
    mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(4)}, mgmt_test::Hang{}});
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto held = std::make_shared<std::optional<dataplane::runtime::CommandReceiver>>();
    RealDataPlaneOptions options;
    options.pump = [starts, held, hold_channel, real = dataplane::command_pump_starter()](
                       const boost::asio::any_io_executor& executor,
                       dataplane::runtime::CommandPumpParts parts,
                       dataplane::runtime::CommandReceiver commands,
                       dataplane::runtime::StunReceiver stun) -> async::Task<void> {
      if (starts->fetch_add(1) > 0)
        return real(executor, std::move(parts), std::move(commands), std::move(stun));
      auto faulty = [](dataplane::runtime::CommandReceiver commands,
                       std::shared_ptr<std::optional<dataplane::runtime::CommandReceiver>> held)
          -> boost::asio::awaitable<void> {
        (void)co_await commands.recv();
        if (held) held->emplace(std::move(commands));
        throw std::length_error("STUN message too large");
      };
      return async::spawn(executor, faulty(std::move(commands), hold_channel ? held : nullptr));
    };
    SessionEnvironment env;
    env.data_plane = session::real_data_plane(std::move(options));
    auto session = make_session({}, std::move(env));
    FirstResult first;
    first.install(*session);
    auto run = Session::run_owned(session);
    auto task = async::spawn(runtime.executor(), std::move(*run));
    ASSERT_EQ(first.future.wait_for(60s), std::future_status::ready);
    auto result = first.future.get();
    ASSERT_FALSE(result);
    const model::error::Error pump_ended(
        model::error::ResetConnection{"command pump task panicked (payload withheld)"});
    if (hold_channel) {
      EXPECT_EQ(result.error(), pump_ended) << log_form(result.error());
    } else {
      EXPECT_TRUE(result.error() == pump_ended ||
                  result.error() == model::error::Error(model::error::ActorClosed{}))
          << log_form(result.error());
    }
    ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
    EXPECT_EQ(starts->load(), 2);
    session->control().stop();
    auto ended = task.join_blocking();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
  }
}

// Runs `cycles` start/stop cycles after a warm-up and checks that they leave no descriptor and
// no thread behind (beyond a pool growing by a thread or two under load).
void Generation::start_stop_cycles(int cycles) {
  for (int i = 0; i < cycles + 4; ++i) mgmt.add_subscribe({mgmt_test::SendUpdate{map_update(3)}});
  auto cycle = [&](int i) {
    // The fake keeps its end of every tunnel socketpair for its own life: a platform per cycle,
    // so those ends close with it and only what the session leaves behind is counted. It also
    // shows a session that kept its platform alive after the run.
    platform = std::make_shared<support::FakePlatform>();
    std::weak_ptr<support::FakePlatform> cycle_platform = platform;
    {
      auto session = make_session();
      auto run = Session::run_owned(session);
      ASSERT_TRUE(run);
      auto task = async::spawn(runtime.executor(), std::move(*run));
      // Every other cycle stops while the generation starts; the rest once the tunnel is up.
      if (i % 2 == 1) {
        ASSERT_TRUE(platform->wait_for(Call::ConfigureTunnel, 1, 60s));
      }
      session->control().stop();
      auto result = task.join_blocking();
      ASSERT_TRUE(result);
      EXPECT_TRUE(*result) << "cycle " << i << ": " << log_form(result->error());
      EXPECT_FALSE(session->control().has_engine());
    }
    platform.reset();
    // gRPC's own threads may finish tearing a channel down (with its socket protector) just
    // after the run has answered.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!cycle_platform.expired() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(cycle_platform.expired()) << "cycle " << i << ": the platform outlived its run";
  };
  // Warm-up: the process-wide pools, the reaper and gRPC's own threads start once.
  for (int i = 0; i < 4; ++i) cycle(i);
  const auto threads = entries_in("/proc/self/task");
  const auto fds = entries_in("/proc/self/fd");
  for (int i = 0; i < cycles; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  // The fake services close their ends of the connections on their own threads: wait for them.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((entries_in("/proc/self/fd") > fds || entries_in("/proc/self/task") > threads + 2) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(entries_in("/proc/self/fd"), fds);
  // A blocking pool may grow by a thread or two under load; a leak would be one per cycle.
  EXPECT_LE(entries_in("/proc/self/task"), threads + 2);
}

TEST_F(Generation, AHundredStartStopCyclesLeaveNoThreadOrDescriptorBehind) {
  start_stop_cycles(100);
  EXPECT_EQ(log->spawned.load(), log->shut_down.load());
  EXPECT_EQ(log->sockets_open.load(), 0);
}

// The same on the real data plane: its shared socket, data-plane thread, command pump and tunnel
// descriptor go with each generation.
TEST_F(Generation, StartStopCyclesOnTheRealDataPlaneLeaveNoThreadOrDescriptorBehind) {
  real_data_plane = true;
  start_stop_cycles(20);
  EXPECT_EQ(log->spawned.load(), 0);
}

}  // namespace
}  // namespace orvane::virarov::session

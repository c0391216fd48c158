/*
 * Checks how an engine I/O runtime starts and how it ends, using a relay port that only records
 * its closing. A test fills in an input, spawns it with the fixture's executor and subsystems, and
 * gets back either an error or an owning handle. The pump callback wraps the draining pump, so a
 * test can see whether it was called and with what parts. Ends are judged from outside: by the
 * port's close count and by a weak pointer to the TURN registry that must expire.
 */
#include "core/virarov/dataplane/runtime/io_runtime.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "core/runtime/core_runtime.h"
#include "lib/async/runtime.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::dataplane::runtime {
namespace {

using support::FakePlatform;

// A relay port with no connections and no events. It counts closes rather than setting a flag, so
// that a second close shows up as 2.
class NoRelay final : public peer::relay_mgr::RelayManagerPort {
 public:
  relay_client::ManagerResult<peer::relay_mgr::PeerConn> open_conn_or_replace(
      const std::string&, const std::string&) override {
    return tl::unexpected(relay_client::ManagerError::not_connected());
  }
  relay_client::ManagerResult<void> close_conn(const std::string&) override { return {}; }
  relay_client::ManagerResult<void> pause_inbound(const std::string&) override { return {}; }
  relay_client::ManagerResult<void> resume_inbound(const std::string&) override { return {}; }
  std::optional<peer::relay_mgr::ManagerEvent> try_recv_event() override { return std::nullopt; }
  std::optional<peer::relay_mgr::PeerConn> get_conn(const std::string&) override {
    return std::nullopt;
  }
  relay_client::ManagerResult<std::string> instance_address() override { return std::string(); }
  void close() override {
    // Stored before the count goes up: a test that polls the count until it leaves zero can then
    // read the thread kind and find it already set.
    closed_on = orvane::runtime::current_thread_kind();
    ++closed;
  }
  std::atomic<int> closed{0};
  std::atomic<orvane::runtime::ThreadKind> closed_on{orvane::runtime::ThreadKind::Other};
};

struct IoRuntimeFixture : ::testing::Test {
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  IoRuntimeFixture() { EXPECT_TRUE(subsystems.prepare_shared_udp()); }
  EngineIoRuntime runtime_input() {
    EngineIoRuntime input;
    input.private_key = peer::tunnel::generate_keypair().private_key;
    return input;
  }
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  // Declared after the platform it is built from. Port 0 lets the system pick a free port, so
  // parallel runs do not collide.
  DataPlaneSubsystems subsystems{platform, *net::SocketAddress::parse("127.0.0.1:0")};
  async::Runtime runtime{"io-runtime-test", 1};
};

TEST_F(IoRuntimeFixture, RefusesARelayWithoutProtectHookAndStartsNothing) {
  auto input = runtime_input();
  // The adapter is built without its second argument, the protect hook; this is the one thing that
  // makes the spawn fail here.
  input.relay_adapter =
      std::make_shared<peer::relay_mgr::RelayManagerAdapter>(std::make_shared<NoRelay>());
  bool started = false;
  input.pump = [&](const boost::asio::any_io_executor& ex, CommandPumpParts parts,
                   CommandReceiver c, StunReceiver s) {
    started = true;
    return draining_command_pump()(ex, std::move(parts), std::move(c), std::move(s));
  };
  auto [engine, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity,
                                                     subsystems.filter_authority());
  auto [tx, rx] = async::channel<model::event::EngineCommand>(256);
  auto spawned = std::move(input).spawn(runtime.executor(), engine, std::move(rx), subsystems);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), model::error::Error(model::error::Transient{kUnprotectedRelay}));
  EXPECT_FALSE(started);
}

TEST_F(IoRuntimeFixture, PumpGetsItsPartsAndEveryEndRunsInOrder) {
  for (const bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "shutdown" : "destruction");
    auto port = std::make_shared<NoRelay>();
    auto input = runtime_input();
    input.local_id = "me";
    relay_client::ProtectHook hook =
        std::make_shared<std::function<bool(int)>>([](int) { return true; });
    input.relay_adapter = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(port, hook);
    // Shared with the callback by value, so the flag stays valid for as long as the runtime keeps
    // the callback.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    // The parts are inspected before they are moved on into the draining pump.
    input.pump = [seen](const boost::asio::any_io_executor& ex, CommandPumpParts parts,
                        CommandReceiver c, StunReceiver s) {
      *seen = parts.local_id == "me" && parts.shared.udp_socket() != nullptr;
      return draining_command_pump()(ex, std::move(parts), std::move(c), std::move(s));
    };
    auto [engine, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity,
                                                       subsystems.filter_authority());
    auto [tx, rx] = async::channel<model::event::EngineCommand>(256);
    auto handle = std::move(input).spawn(runtime.executor(), engine, std::move(rx), subsystems);
    ASSERT_TRUE(handle);
    // Read with no wait: the pump callback must have run by the time spawn returns.
    EXPECT_TRUE(*seen);
    // Weak, so that the test itself does not keep the registry alive.
    std::weak_ptr<peer::turn::TurnRegistry> turn = (*handle)->shared().turn_shared();
    if (orderly) {
      runtime.block_on((*handle)->shutdown());
      EXPECT_EQ(port->closed, 1);
    }
    // Resets the pointer inside the expected, which destroys the runtime. After an orderly
    // shutdown the count must stay at 1, so this must not close the relays again.
    handle->reset();
    EXPECT_EQ(port->closed, 1) << "the relays close once, after the thread";
    // With no TURN allocation there is nothing to drain: the registry is gone with the runtime.
    EXPECT_TRUE(turn.expired());
    EXPECT_TRUE(
        tx.try_send(model::event::EngineCommand{model::event::engine_command::NetworkChanged{}}) ||
        tx.is_closed());
  }
}

// A generation dropped without its orderly end, on one of the core's few workers: the drain, the
// thread's join and the relays' close run on the blocking pool, in order, and the worker is free.
TEST_F(IoRuntimeFixture, ADropOnACoreWorkerLeavesItsWaitsToTheBlockingPool) {
  auto port = std::make_shared<NoRelay>();
  auto input = runtime_input();
  relay_client::ProtectHook hook =
      std::make_shared<std::function<bool(int)>>([](int) { return true; });
  input.relay_adapter = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(port, hook);
  auto [engine, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity,
                                                     subsystems.filter_authority());
  auto [tx, rx] = async::channel<model::event::EngineCommand>(256);
  auto handle = std::move(input).spawn(runtime.executor(), engine, std::move(rx), subsystems);
  ASSERT_TRUE(handle);
  std::weak_ptr<peer::turn::TurnRegistry> turn = (*handle)->shared().turn_shared();
  std::promise<orvane::runtime::ThreadKind> dropped;
  boost::asio::post(orvane::runtime::core_runtime(), [&] {
    handle->reset();
    // Set after the reset, so a ready future means the drop has returned; the kind proves it
    // really ran on a core worker.
    dropped.set_value(orvane::runtime::current_thread_kind());
  });
  auto where = dropped.get_future();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(where.get(), orvane::runtime::ThreadKind::Worker);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The drop may return before the teardown is done, so both signs are polled. The deadline turns
  // a stuck teardown into failed expectations instead of a hang.
  while ((port->closed == 0 || !turn.expired()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(port->closed, 1);
  EXPECT_EQ(port->closed_on.load(), orvane::runtime::ThreadKind::Blocking);
  EXPECT_TRUE(turn.expired()) << "the thread and the shared state went with the job";
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime

#include "core/virarov/dataplane/pump/command_pump.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/async/manual_clock.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::io {
namespace {

using support::FakePlatform;
using namespace std::chrono_literals;
namespace ec = event::engine_command;
namespace ee = event::engine_event;
namespace dc = peer::driver_command;
namespace dv = peer::driver_event;

const auto kLoopback = *stun::SocketAddress::parse("127.0.0.1:0");

// Socketpair answers whose far ends the test keeps, to see when a handed-out end was closed.
struct Pairs {
  FakePlatform::TunnelAnswer answer() {
    return {[this](FakePlatform&, const platform::TunnelConfig&)
                -> tl::expected<std::int32_t, platform::PlatformError> {
              int fds[2];
              if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
              std::lock_guard lock(mutex);
              far.push_back(fds[1]);
              return fds[0];
            },
            std::nullopt};
  }
  bool closed(std::size_t i) {
    std::lock_guard lock(mutex);
    char byte;
    return ::recv(far[i], &byte, 1, MSG_DONTWAIT) == 0;
  }
  ~Pairs() {
    for (int fd : far) ::close(fd);
  }
  std::mutex mutex;
  std::vector<int> far;
};

// A relay manager whose opens wait on a gate; it records the order of what it was asked.
struct GatedRelay final : relay_mgr::RelayManagerPort {
  relay_client::ManagerResult<relay_mgr::PeerConn> open_conn_or_replace(
      const std::string&, const std::string& server) override {
    record("open " + server);
    gate.wait();
    return tl::unexpected(relay_client::ManagerError::not_connected());
  }
  relay_client::ManagerResult<void> close_conn(const std::string&) override {
    record("close");
    return {};
  }
  relay_client::ManagerResult<void> pause_inbound(const std::string&) override { return {}; }
  relay_client::ManagerResult<void> resume_inbound(const std::string&) override { return {}; }
  std::optional<relay_mgr::ManagerEvent> try_recv_event() override { return std::nullopt; }
  std::optional<relay_mgr::PeerConn> get_conn(const std::string&) override { return std::nullopt; }
  relay_client::ManagerResult<std::string> instance_address() override { return std::string(); }
  void close() override {}
  void record(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::mutex mutex;
  std::vector<std::string> log;
  std::shared_future<void> gate;
};

struct PumpFixture : ::testing::Test {
  explicit PumpFixture(std::size_t engine_capacity = 256,
                       std::shared_ptr<relay_mgr::RelayManagerAdapter> relay = nullptr) {
    auto [handle, rx] = engine::make_engine_handle(engine_capacity);
    events.emplace(std::move(rx));
    auto [tun_tx, tun_rx] = tun::unix::tun_inbound_channel(16);
    tun_inbound.emplace(std::move(tun_rx));
    auto [signal_tx, signal_rx] = async::channel<SignalOutbound>(4);
    signals.emplace(std::move(signal_rx));
    runtime::DataPlaneShared shared(subsystems.handles(), relay,
                                    raroder::generate_keypair().private_key, handle,
                                    ice::socket::noop_protect(), clock);
    runtime::CommandPumpParts parts{std::move(tun_tx),
                                    "local",
                                    {},
                                    std::nullopt,
                                    subsystems.reconfigurer(),
                                    subsystems.udp_rebinder(),
                                    handle,
                                    shared,
                                    ice::socket::noop_protect(),
                                    {"rels://relay.example:443"},
                                    std::any(SignalSender(std::move(signal_tx))),
                                    relay,
                                    false};
    pump = std::make_unique<CommandPump>(std::move(parts), CommandPumpOptions{clock, {}, {}});
  }

  // Runs the pump's configuration source until the run in flight has been handled.
  void settle_one() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pump->poll_configuration()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    pump->after_turn();
  }
  std::vector<event::EngineEvent> drain_events() {
    std::vector<event::EngineEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::uint64_t> configured_revisions() {
    std::vector<std::uint64_t> out;
    for (auto& e : drain_events())
      if (auto* c = e.get_if<ee::TunnelConfigured>()) out.push_back(c->revision);
    return out;
  }
  static event::EngineCommand configure(std::uint64_t revision, std::string address,
                                        std::vector<std::string> routes = {}) {
    return ec::ConfigureTunnel{revision, platform::TunnelConfig{.address = std::move(address),
                                                                .mtu = 1280,
                                                                .routes = std::move(routes)}};
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  runtime::DataPlaneSubsystems subsystems{platform, kLoopback};
  Pairs pairs;
  std::optional<async::Receiver<event::EngineEvent>> events;
  std::optional<tun::unix::TunInboundReceiver> tun_inbound;
  std::optional<async::Receiver<SignalOutbound>> signals;
  std::unique_ptr<CommandPump> pump;
};

// A valid WireGuard public key in base64, as peer ids are.
std::string peer_key(std::uint8_t seed) {
  std::string out(43, 'A');
  out[0] = char('A' + seed % 26);
  return out + "=";
}

TEST_F(PumpFixture, ABurstOfConfigurationsAppliesOnlyTheNewestAndReportsIt) {
  std::promise<void> gate;
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  platform->script_tunnel(pairs.answer());
  pump->handle_command(configure(1, "100.64.0.1/16"));
  ASSERT_TRUE(platform->wait_for(FakePlatform::CallKind::ConfigureTunnel, 1));
  pump->handle_command(configure(2, "100.64.0.2/16"));
  pump->handle_command(configure(3, "100.64.0.3/16"));
  EXPECT_FALSE(pump->settled());
  gate.set_value();
  settle_one();  // A: superseded, C starts
  EXPECT_TRUE(pairs.closed(0));
  EXPECT_TRUE(configured_revisions().empty());
  settle_one();  // C: applied and reported
  EXPECT_TRUE(pump->settled());
  EXPECT_EQ(configured_revisions(), std::vector<std::uint64_t>{3});
  std::vector<std::string> asked;
  for (const auto& call : platform->calls())
    if (call.kind == FakePlatform::CallKind::ConfigureTunnel) asked.push_back(call.config->address);
  EXPECT_EQ(asked, (std::vector<std::string>{"100.64.0.1/16", "100.64.0.3/16"}));  // B never ran
}

TEST_F(PumpFixture, AFailedConfigurationBlocksAndStaysFailedAfterALaterSuccess) {
  platform->script_tunnel(
      FakePlatform::TunnelAnswer::failure(platform::PlatformError::configure_tunnel("refused")));
  platform->script_tunnel(pairs.answer());
  pump->handle_command(configure(1, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  settle_one();
  EXPECT_TRUE(pump->configure_failed());
  EXPECT_TRUE(configured_revisions().empty());
  pump->handle_command(configure(2, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  settle_one();
  EXPECT_TRUE(pump->configure_failed());
  EXPECT_EQ(configured_revisions(), std::vector<std::uint64_t>{2});

  auto registered = pump->shared().engine().receipts()->lock()->register_pending();
  ASSERT_TRUE(registered);
  pump->handle_command(ec::SelectionApplied{registered->first, selection_store::SelectionReceipt{}});
  auto outcome = registered->second.try_receive();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), error::Error(error::Transient{"tunnel configuration failed"}));
}

TEST_F(PumpFixture, DefaultRouteGating) {
  const auto peer = peer_key(1);
  const auto outside = *stun::IpAddress::parse("8.8.8.8");
  const auto inside = *stun::IpAddress::parse("100.64.9.9");
  struct Case {
    const char* name;
    std::vector<std::string> routes;
    bool published;
  };
  const Case cases[] = {
      {"IPv4 default alone", {"0.0.0.0/0"}, false},
      {"no default", {"100.64.0.0/10"}, false},
      {"both defaults", {"0.0.0.0/0", "::/0"}, true},
  };
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  pump->handle_command(ec::PeerOpened{peer_key(2), {}, {"100.64.0.3/32"}, 2});
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform->script_tunnel(pairs.answer());
    pump->handle_command(configure(++revision, "100.64.0.1/16", c.routes));
    pump->handle_command(ec::SetPeerRoutes{{{peer, {"0.0.0.0/0", "100.64.9.0/24"}}}});
    EXPECT_FALSE(pump->shared().route_lookup(outside));  // not while the run is in flight
    EXPECT_EQ(pump->shared().route_lookup(inside), peer);  // other prefixes are never gated
    settle_one();
    EXPECT_EQ(pump->shared().route_lookup(outside).has_value(), c.published);
  }
  // Published once settled, a default route stays while a reconfiguration runs.
  std::promise<void> gate;
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  pump->handle_command(configure(++revision, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  gate.set_value();
  settle_one();
  ASSERT_TRUE(pump->shared().route_lookup(outside));
  std::promise<void> gate2;
  platform->script_tunnel(pairs.answer().held_until(gate2.get_future().share()));
  pump->handle_command(configure(++revision, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  const auto other = peer_key(2);
  pump->handle_command(
      ec::SetPeerRoutes{{{peer, {"0.0.0.0/0"}}, {other, {"0.0.0.0/0", "100.64.7.0/24"}}}});
  EXPECT_EQ(pump->shared().route_lookup(outside), peer);  // kept in flight, the new one not
  gate2.set_value();
  settle_one();
  EXPECT_TRUE(pump->shared().route_lookup(outside));
}

TEST_F(PumpFixture, SelectionReceipts) {
  auto receipts = pump->shared().engine().receipts();
  // Superseded by a later configuration.
  auto first = receipts->lock()->register_pending();
  ASSERT_TRUE(first);
  std::promise<void> gate;
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  pump->handle_command(configure(1, "100.64.0.1/16"));
  pump->handle_command(ec::SelectionApplied{first->first, selection_store::SelectionReceipt{}});
  EXPECT_FALSE(first->second.ready());  // held until settled
  pump->handle_command(configure(2, "100.64.0.1/16"));
  auto superseded = first->second.try_receive();
  ASSERT_TRUE(superseded && !*superseded);
  EXPECT_EQ(superseded->error(),
            error::Error(error::Transient{"route selection configuration superseded"}));
  // Held until settled, then completed with its outcome.
  auto second = receipts->lock()->register_pending();
  pump->handle_command(ec::SelectionApplied{second->first, selection_store::SelectionReceipt{}});
  gate.set_value();
  settle_one();
  EXPECT_FALSE(second->second.ready());  // the waiting configuration runs now
  settle_one();
  auto done = second->second.try_receive();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  // A failure text fails at once with the selection stage.
  auto third = receipts->lock()->register_pending();
  pump->handle_command(ec::SelectionApplied{third->first, tl::unexpected(std::string("bad"))});
  auto failed = third->second.try_receive();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), error::Error(error::Lifecycle{"selection", "bad"}));
  // Dropping the pump fails what still waits.
  std::promise<void> gate3;
  platform->script_tunnel(pairs.answer().held_until(gate3.get_future().share()));
  pump->handle_command(configure(3, "100.64.0.1/16"));
  auto fourth = receipts->lock()->register_pending();
  pump->handle_command(ec::SelectionApplied{fourth->first, selection_store::SelectionReceipt{}});
  pump.reset();
  gate3.set_value();
  auto dropped = fourth->second.try_receive();
  ASSERT_TRUE(dropped && !*dropped);
}

struct FullEngine : PumpFixture {
  FullEngine() : PumpFixture(1) {}
};

TEST_F(FullEngine, QueuedEventsSupersedeAndKeepTheirOrder) {
  const auto peer = peer_key(3);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  ASSERT_TRUE(pump->shared().engine().try_send(ee::PeerActivity{"filler"}));
  const auto ready = peer::PeerDriverEvent(dv::IceReady{});
  pump->reenter_peer_event(peer, ready);
  pump->reenter_peer_event(peer, peer::PeerDriverEvent(dv::IceLost{}));
  pump->reenter_peer_event(peer, ready);
  pump->reenter_peer_event(peer, peer::PeerDriverEvent(dv::GuardTick{}));
  pump->reenter_peer_event(peer, peer::PeerDriverEvent(dv::GuardTick{}));
  ASSERT_EQ(pump->pending_events().at(peer).size(), 3u);
  std::vector<std::size_t> kinds;
  for (int i = 0; i < 5; ++i) {
    drain_events();
    pump->flush_pending_events();
    for (auto& e : drain_events())
      kinds.push_back(e.get_if<ee::Worker>()->result.get_if<event::worker::PeerEvent>()->event.index());
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 5}));  // IceLost, IceReady, one GuardTick
  EXPECT_TRUE(pump->pending_events().empty());
}

TEST_F(PumpFixture, CommandTable) {
  const auto peer = peer_key(4);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  pump->handle_command(ec::PeerOpened{"not a key", {}, {"100.64.0.3/32"}, 2});
  EXPECT_EQ(pump->shared().registered_peers(), std::vector<std::string>{peer});
  EXPECT_EQ(pump->peers().size(), 2u);  // the undecodable peer still gets ICE
  pump->handle_command(ec::NotifyState{});
  pump->handle_command(ec::NotifyPeers{});
  pump->handle_command(ec::NotifyNetworks{});
  EXPECT_TRUE(drain_events().empty());
  // Go-idle refused by a full signalling channel comes back as activity.
  for (int i = 0; i < 4; ++i) pump->handle_command(ec::SignalGoIdle{peer});
  pump->handle_command(ec::SignalGoIdle{peer});
  auto seen = drain_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], event::EngineEvent(ee::PeerActivity{peer}));
  pump->handle_command(ec::Peer{peer, dc::SetWgEndpoint{peer::path_kind::Ice{},
                                                        *stun::SocketAddress::parse("198.18.0.2:51820"),
                                                        std::nullopt}});
  EXPECT_FALSE(pump->peers().at(peer).wg_next_check);  // no watchdog off the relay path
  pump->handle_command(ec::PeerParked{peer});
  pump->handle_command(ec::PeerActivated{peer});
  EXPECT_EQ(pump->peers().size(), 2u);
  pump->handle_command(ec::PeerClosed{peer});
  EXPECT_TRUE(pump->shared().registered_peers().empty());
  EXPECT_EQ(pump->peers().size(), 1u);
  // Events for a peer without runtime are dropped.
  pump->reenter_peer_event(peer, peer::PeerDriverEvent(dv::GuardTick{}));
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(PumpFixture, RelayWatchdogReportsAStaleHandshakeAfterThirtySeconds) {
  const auto peer = peer_key(5);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  pump->handle_command(ec::Peer{peer, dc::SetWgEndpoint{peer::path_kind::Relay{},
                                                        *stun::SocketAddress::parse("198.18.0.2:1"),
                                                        std::nullopt}});
  ASSERT_TRUE(pump->peers().at(peer).wg_next_check);
  clock->advance(29s);
  pump->drive_ice();
  for (auto& e : drain_events()) EXPECT_FALSE(e.is<ee::Worker>());
  clock->advance(1s);
  pump->drive_ice();
  bool stale = false;
  for (auto& e : drain_events())
    if (auto* w = e.get_if<ee::Worker>())
      stale |= w->result.get_if<event::worker::PeerEvent>()->event.is<dv::WgHandshakeStale>();
  EXPECT_TRUE(stale);
  EXPECT_FALSE(pump->peers().at(peer).wg_next_check);
}

struct RelayPump : PumpFixture {
  RelayPump()
      : PumpFixture(256, std::make_shared<relay_mgr::RelayManagerAdapter>(
                             relay_port = std::make_shared<GatedRelay>(),
                             std::make_shared<std::function<bool(int)>>([](int) { return true; }))) {}
  static inline std::shared_ptr<GatedRelay> relay_port;
};

TEST_F(RelayPump, OpensRunOffThePumpAndACloseWaitsForThePeersOpen) {
  std::promise<void> gate;
  relay_port->gate = gate.get_future().share();
  const auto peer = peer_key(6);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  // Plain transport is refused even when listed; unlisted addresses are refused.
  for (const char* address : {"rel://relay.example:443", "rels://other.example:443"})
    pump->handle_command(ec::Peer{peer, dc::OpenRelay{address}});
  pump->handle_command(ec::Peer{peer, dc::OpenRelay{"rels://relay.example:443"}});
  pump->handle_command(ec::Peer{peer, dc::CloseRelay{}});  // returns at once
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relay_port->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  pump->drive_ice();  // the drive goes on while the open waits
  EXPECT_EQ(relay_port->seen(), std::vector<std::string>{"open rels://relay.example:443"});
  gate.set_value();
  while (pump->relay_jobs().in_flight() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(relay_port->seen(),
            (std::vector<std::string>{"open rels://relay.example:443", "close"}));
}

}  // namespace
}  // namespace orvane::virarov::io

namespace orvane::virarov::io {
namespace {

TEST_F(PumpFixture, NetworkChangeMovesEveryPeerToTheNewSocketAndTicksItsGuard) {
  platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
  // Without a shared socket the change is ignored.
  pump->handle_command(ec::NetworkChanged{});
  EXPECT_TRUE(drain_events().empty());
  ASSERT_TRUE(subsystems.prepare_shared_udp());
  std::vector<std::string> ids;
  for (std::uint8_t i = 10; i < 13; ++i) {
    ids.push_back(peer_key(i));
    pump->handle_command(ec::PeerOpened{ids.back(), {}, {"100.64.0.2/32"}, i});
  }
  const auto before = pump->shared().udp_socket();
  pump->handle_command(ec::NetworkChanged{});
  const auto after = pump->shared().udp_socket();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  std::set<std::string> ticked;
  for (auto& e : drain_events())
    if (auto* w = e.get_if<ee::Worker>())
      if (auto* pe = w->result.get_if<event::worker::PeerEvent>(); pe && pe->event.is<dv::GuardTick>())
        ticked.insert(pe->peer);
  EXPECT_EQ(ticked, std::set<std::string>(ids.begin(), ids.end()));
  for (const auto& [peer, rt] : pump->peers()) EXPECT_EQ(rt.driver.shared_socket(), after);
}

}  // namespace
}  // namespace orvane::virarov::io

namespace orvane::virarov::io {
namespace {

TEST_F(PumpFixture, TheTaskRunsCommandsAndEndsWhenTheChannelCloses) {
  boost::asio::io_context context;
  auto [commands_tx, commands_rx] = async::channel<event::EngineCommand>(256);
  auto [stun_tx, stun_rx] = async::channel<runtime::StunDatagram>(256);

  const auto peer = peer_key(20);
  ASSERT_TRUE(commands_tx.try_send(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1}));
  ASSERT_TRUE(commands_tx.try_send(ec::ArmTimer{event::TimerTick(event::timer::Engine{}), 0s}));
  ASSERT_TRUE(commands_tx.try_send(ec::SignalGoIdle{peer}));
  { auto closing = std::move(commands_tx); }
  auto task = async::spawn(context.get_executor(),
                           CommandPump::run(std::move(pump), std::move(commands_rx), std::move(stun_rx)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!task.abort_handle().is_finished()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    context.run_for(10ms);
  }
  context.run_for(50ms);  // the timer outlives the pump
  bool timer = false;
  for (auto& e : drain_events()) timer |= e.is<ee::Timer>();
  EXPECT_TRUE(timer);
  auto item = signals->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, SignalOutbound(session::signal_outbound::GoIdle{peer}));
}

}  // namespace
}  // namespace orvane::virarov::io

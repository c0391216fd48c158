/*
 * Feeds engine commands into the command pump and checks what comes out: engine events, tunnel
 * routes, selection receipts, relay calls, DNS answers and log text. Most tests call
 * handle_command and drive_ice themselves, while two hand the pump to a task on an io_context.
 * Platform answers are scripted before the configuration that uses them and can be held behind a
 * promise; settle_one then lets the pump take one finished run back. Pump time moves only when the
 * rig's clock is advanced, so the steady_clock deadlines merely bound waits for real threads and
 * sockets. Events stay in the engine queue until drain_events removes them, so a drain also resets
 * what the next check sees.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime/core_runtime.h"
#include "core/virarov/peer/candidates/signal_encoding.h"
#include "lib/secret/encoding.h"
#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"
#include "tests/core/virarov/dataplane/pump/pump_rig.h"

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

// A relay manager whose opens wait on a gate; it records the order of what it was asked.
struct GatedRelay final : peer::relay_mgr::RelayManagerPort {
  // Records the request before it waits, so a test that polls seen() knows the open has begun
  // while it is still blocked. The outcome is a not-connected error even after the gate opens, so
  // no test here gets a working relay connection; what counts is when the call starts and ends.
  relay_client::ManagerResult<peer::relay_mgr::PeerConn> open_conn_or_replace(
      const std::string&, const std::string& server) override {
    record("open " + server);
    gate.wait();
    ++opens_done;
    return tl::unexpected(relay_client::ManagerError::not_connected());
  }
  // Does not wait on the gate. If a close were started while an open is still blocked, "close"
  // would show up in the log at once, which is how the tests notice a broken order.
  relay_client::ManagerResult<void> close_conn(const std::string&) override {
    record("close");
    return {};
  }
  // Pausing and resuming leave no entry in the log, so the exact comparisons of seen() cover opens
  // and closes only.
  relay_client::ManagerResult<void> pause_inbound(const std::string&) override { return {}; }
  relay_client::ManagerResult<void> resume_inbound(const std::string&) override { return {}; }
  std::optional<peer::relay_mgr::ManagerEvent> try_recv_event() override { return std::nullopt; }
  std::optional<peer::relay_mgr::PeerConn> get_conn(const std::string&) override {
    return std::nullopt;
  }
  relay_client::ManagerResult<std::string> instance_address() override { return std::string(); }
  void close() override {}
  void record(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  // Returns a copy made under the lock, because an open may append from a job thread while the
  // test is polling.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::mutex mutex;
  std::vector<std::string> log;
  // Must be assigned before the first open is requested: waiting on a default-constructed
  // shared_future is undefined. Being shared, it lets several opens wait on the same promise, and
  // once the promise is set later opens pass straight through.
  std::shared_future<void> gate;
  // Counted after the gate, so zero means that no open has returned yet. It is atomic because
  // tests read it without taking the mutex.
  std::atomic<int> opens_done{0};
};

// GoogleTest default-constructs its fixtures, so a fixture that needs other rig options derives
// from this one and passes them up from its own default constructor.
struct PumpFixture : ::testing::Test, PumpRig {
  explicit PumpFixture(RigOptions options = {}) : PumpRig(std::move(options)) {}
};

// Three configurations, called A, B and C below, arrive while the platform still holds the answer
// to A. Only one can wait behind the run in progress, so C takes the place of B. A's answer is
// then discarded as out of date, C runs, and revision 3 is the only one reported.
TEST_F(PumpFixture, ABurstOfConfigurationsAppliesOnlyTheNewestAndReportsIt) {
  std::promise<void> gate;
  // Answers are used in the order they were scripted: the held one goes to revision 1 and the
  // immediate one to the next run that reaches the platform. Two answers are enough because
  // revision 2 must never ask for one.
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  platform->script_tunnel(pairs.answer());
  pump->handle_command(configure(1, "100.64.0.1/16"));
  // Makes sure revision 1 is already inside the platform call. Without this wait, revisions 2 and
  // 3 could arrive before the first run had started, and the test would no longer cover a run that
  // is overtaken.
  ASSERT_TRUE(platform->wait_for(FakePlatform::CallKind::ConfigureTunnel, 1));
  pump->handle_command(configure(2, "100.64.0.2/16"));
  pump->handle_command(configure(3, "100.64.0.3/16"));
  EXPECT_FALSE(pump->settled());
  gate.set_value();
  settle_one();  // A: superseded, C starts
  // Index 0 is the device from the first answer. A superseded run still receives a descriptor from
  // the platform, and the pump has to close it or it would leak.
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

// A failed run keeps the generation closed and says so: the engine hears the error (also when
// its queue was full at first) and ends the generation; nothing later reports it configured.
struct OneSlotEngine : PumpFixture {
  // With a single slot, one filler event is enough to make the pump's next report find the queue
  // full.
  OneSlotEngine() : PumpFixture(RigOptions{.engine_capacity = 1}) {}
};

TEST_F(OneSlotEngine, AFailedConfigurationStaysClosedAndIsReportedWithItsError) {
  const auto refused = model::platform::PlatformError::configure_tunnel("refused");
  platform->script_tunnel(FakePlatform::TunnelAnswer::failure(refused));
  platform->script_tunnel(pairs.answer());
  auto& engine = pump->shared().engine();
  ASSERT_TRUE(engine.try_send(ee::PeerActivity{"other"}));  // the queue is full
  pump->handle_command(configure(1, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  settle_one();
  EXPECT_TRUE(pump->configure_failed());
  EXPECT_TRUE(pump->shared().policy_filter()->lock()->blocked);
  auto events = drain_events();
  // Only the filler comes out. The failure report found no room, so it has to be waiting inside
  // the pump; the next step shows that it was not lost.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<ee::PeerActivity>());
  pump->after_turn();  // room again: the waiting report goes
  events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], model::event::EngineEvent(
                           ee::TunnelConfigureFailed{1, model::error::Platform{refused}}));

  // A later run that the host accepts changes nothing for this generation.
  pump->handle_command(configure(2, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
  // The host accepts this second run, yet the generation has already failed: no TunnelConfigured
  // follows and the policy filter stays blocked. Reopening the filter here would let traffic
  // through on a generation that the engine was told had failed.
  settle_one();
  EXPECT_TRUE(drain_events().empty()) << "no TunnelConfigured after a failure";
  EXPECT_TRUE(pump->shared().policy_filter()->lock()->blocked);
  auto registered = engine.receipts()->lock()->register_pending();
  ASSERT_TRUE(registered);
  // No run is in flight at this point, so the receipt is answered immediately, and with an error.
  // The success of revision 2 does not count for a selection that belongs to a failed generation.
  pump->handle_command(
      ec::SelectionApplied{registered->first, model::selection_store::SelectionReceipt{}});
  // Two layers have to be told apart here and in the later receipt checks: the outer value says
  // whether an outcome has arrived at all, the inner one whether that outcome is a success.
  // Testing the outer layer alone would accept a failure as well.
  auto outcome = registered->second.try_receive();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(),
            model::error::Error(model::error::Transient{"tunnel configuration failed"}));
}

TEST_F(PumpFixture, DefaultRouteGating) {
  const auto peer = peer_key(1);
  const auto outside = *net::IpAddress::parse("8.8.8.8");
  const auto inside = *net::IpAddress::parse("100.64.9.9");
  struct Case {
    const char* name;
    std::vector<std::string> routes;
    bool published;
  };
  // The case that publishes has to stay last. A published default route survives the next
  // reconfiguration, so a case placed after it would already find a route for the outside address
  // while its own run is in flight, and the first check in the loop would fail.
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
    // Sent after the configuration and before settle_one, so the peer's routes arrive during the
    // run. The default is held back until the outcome is known, and then published or not
    // according to the configured routes.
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
  // Checks only that some peer has the default route. Two peers claim the same prefix once the run
  // has settled, and the test leaves open which of them wins.
  EXPECT_TRUE(pump->shared().route_lookup(outside));
}

// Follows four receipts, each to a different end: failed by a newer configuration, completed when
// its configuration settles, failed at once by an error text, and failed because the pump goes
// away. A receipt left without an answer would keep whoever waits for that selection waiting.
TEST_F(PumpFixture, SelectionReceipts) {
  auto receipts = pump->shared().engine().receipts();
  // Superseded by a later configuration.
  auto first = receipts->lock()->register_pending();
  ASSERT_TRUE(first);
  std::promise<void> gate;
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  pump->handle_command(configure(1, "100.64.0.1/16"));
  pump->handle_command(
      ec::SelectionApplied{first->first, model::selection_store::SelectionReceipt{}});
  EXPECT_FALSE(first->second.ready());  // held until settled
  // The receipt is tied to the configuration that was current when the selection was applied.
  // Revision 2 replaces revision 1 as the wanted one, so the receipt fails right here, before the
  // gate opens and without waiting for run 1 to end.
  pump->handle_command(configure(2, "100.64.0.1/16"));
  auto superseded = first->second.try_receive();
  ASSERT_TRUE(superseded && !*superseded);
  EXPECT_EQ(
      superseded->error(),
      model::error::Error(model::error::Transient{"route selection configuration superseded"}));
  // Held until settled, then completed with its outcome.
  auto second = receipts->lock()->register_pending();
  // Now tied to revision 2, which is still waiting behind run 1. Two settles are therefore needed:
  // the first takes back the outdated run 1 and starts revision 2, the second brings the outcome
  // that completes this receipt.
  pump->handle_command(
      ec::SelectionApplied{second->first, model::selection_store::SelectionReceipt{}});
  gate.set_value();
  settle_one();
  EXPECT_FALSE(second->second.ready());  // the waiting configuration runs now
  settle_one();
  auto done = second->second.try_receive();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  // A failure text fails at once with the selection stage.
  auto third = receipts->lock()->register_pending();
  // The text ends up as the detail of a Lifecycle error whose stage is "selection". No settle_one
  // comes before the check, so the failure has to be delivered by the command itself.
  pump->handle_command(ec::SelectionApplied{third->first, tl::unexpected(std::string("bad"))});
  auto failed = third->second.try_receive();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), model::error::Error(model::error::Lifecycle{"selection", "bad"}));
  // Dropping the pump fails what still waits.
  std::promise<void> gate3;
  platform->script_tunnel(pairs.answer().held_until(gate3.get_future().share()));
  pump->handle_command(configure(3, "100.64.0.1/16"));
  auto fourth = receipts->lock()->register_pending();
  pump->handle_command(
      ec::SelectionApplied{fourth->first, model::selection_store::SelectionReceipt{}});
  // Revision 3 is still held when the pump is destroyed, and the gate opens only afterwards. The
  // reset therefore has to return without waiting for the run, unlike with a rig that has
  // own_threads set, and the failed receipt can only come from the pump's end.
  pump.reset();
  gate3.set_value();
  auto dropped = fourth->second.try_receive();
  ASSERT_TRUE(dropped && !*dropped);
}

struct FullEngine : PumpFixture {
  FullEngine() : PumpFixture(RigOptions{.engine_capacity = 1}) {}
};

// Events that find the engine queue full wait in the pump, per peer. Of ready, lost, ready, tick,
// tick, three remain: the first IceReady gives way, the second stands behind IceLost, and the two
// ticks become one. The order matters, since an engine that heard IceLost last would take a
// working path for a dead one.
TEST_F(FullEngine, QueuedEventsSupersedeAndKeepTheirOrder) {
  const auto peer = peer_key(3);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  ASSERT_TRUE(pump->shared().engine().try_send(ee::PeerActivity{"filler"}));
  const auto ready = model::event::PeerDriverEvent(dv::IceReady{});
  pump->reenter_peer_event(peer, ready);
  pump->reenter_peer_event(peer, model::event::PeerDriverEvent(dv::IceLost{}));
  pump->reenter_peer_event(peer, ready);
  pump->reenter_peer_event(peer, model::event::PeerDriverEvent(dv::GuardTick{}));
  pump->reenter_peer_event(peer, model::event::PeerDriverEvent(dv::GuardTick{}));
  ASSERT_EQ(pump->pending_events().at(peer).size(), 3u);
  std::vector<std::size_t> kinds;
  // Each flush can deliver one event because the queue has one slot. The leading drain of the
  // first round removes the filler, the first three rounds carry the waiting events, and the last
  // two would expose a duplicate or a leftover.
  for (int i = 0; i < 5; ++i) {
    drain_events();
    pump->flush_pending_events();
    for (auto& e : drain_events())
      kinds.push_back(
          e.get_if<ee::Worker>()->result.get_if<model::event::worker::PeerEvent>()->event.index());
  }
  // The numbers are positions in the PeerDriverEvent variant: 0 is IceReady, 1 is IceLost and 5 is
  // GuardTick. The ICE tests further down compare against the same positions, so reordering the
  // variant's alternatives breaks them together.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 5}));  // IceLost, IceReady, one GuardTick
  EXPECT_TRUE(pump->pending_events().empty());
}

TEST_F(PumpFixture, CommandTable) {
  const auto peer = peer_key(4);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  pump->handle_command(ec::PeerOpened{"not a key", {}, {"100.64.0.3/32"}, 2});
  // A peer whose key cannot be decoded is left out of the registered peers, yet it still gets an
  // entry in peers(), which is why the two views differ by one here.
  EXPECT_EQ(pump->shared().registered_peers(), std::vector<std::string>{peer});
  EXPECT_EQ(pump->peers().size(), 2u);  // the undecodable peer still gets ICE
  pump->handle_command(ec::NotifyState{});
  pump->handle_command(ec::NotifyPeers{});
  pump->handle_command(ec::NotifyNetworks{});
  EXPECT_TRUE(drain_events().empty());
  // Go-idle refused by a full signalling channel comes back as activity.
  for (int i = 0; i < 4; ++i) pump->handle_command(ec::SignalGoIdle{peer});
  // Nothing reads the signalling channel in this test, so the four messages before this one fill
  // it. The fifth is refused and turns into PeerActivity, so the engine does not go on believing
  // the peer was told to go idle. Exactly one event proves that the first four were accepted.
  pump->handle_command(ec::SignalGoIdle{peer});
  auto seen = drain_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], model::event::EngineEvent(ee::PeerActivity{peer}));
  pump->handle_command(ec::Peer{
      peer, dc::SetWgEndpoint{model::event::path_kind::Ice{},
                              *net::SocketAddress::parse("198.18.0.2:51820"), std::nullopt}});
  EXPECT_FALSE(pump->peers().at(peer).wg_next_check);  // no watchdog off the relay path
  pump->handle_command(ec::PeerParked{peer});
  pump->handle_command(ec::PeerActivated{peer});
  EXPECT_EQ(pump->peers().size(), 2u);
  // Removes the peer from the registered set as well as from peers(). The single runtime left is
  // that of the undecodable key.
  pump->handle_command(ec::PeerClosed{peer});
  EXPECT_TRUE(pump->shared().registered_peers().empty());
  EXPECT_EQ(pump->peers().size(), 1u);
  // Events for a peer without runtime are dropped.
  pump->reenter_peer_event(peer, model::event::PeerDriverEvent(dv::GuardTick{}));
  EXPECT_TRUE(drain_events().empty());
}

// The data-plane loop sleeps on its eventfd: a command wakes it only when it changes the loop's
// peers, keys, endpoints, relay queues or DNS; signalling, timers and notifications leave it be.
TEST_F(PumpFixture, OnlyCommandsThatChangeTheLoopsWaitWakeIt) {
  const auto peer = peer_key(4);
  const int fd = pump->shared().loop_wake_fd();
  ASSERT_GE(fd, 0);
  // Reading an eventfd returns its 8-byte counter and sets it back to zero, so each call tells
  // whether a wake came since the previous call. With the counter at zero the read has to fail
  // rather than block, or the rows that must not wake the loop would hang the test. The bare call
  // below discards wakes left from building the rig.
  const auto woken = [fd] {
    std::uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count && count > 0;
  };
  (void)woken();
  const auto endpoint = *net::SocketAddress::parse("198.18.0.2:51820");
  // The rows run in this order against one pump: the peer has to be opened before the rows that
  // address it and is closed last. An array keeps that order, which a map keyed by name would not.
  const std::pair<const char*, model::event::EngineCommand> rows[] = {
      {"PeerOpened", ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1}},
      {"NotifyState", ec::NotifyState{}},
      {"NotifyPeers", ec::NotifyPeers{}},
      {"SignalGoIdle", ec::SignalGoIdle{peer}},
      {"ArmTimer", ec::ArmTimer{}},
      {"SendCandidate", ec::Peer{peer, dc::SendCandidate{"candidate"}}},
      {"RemoteCandidate",
       ec::PeerDriverEvent{peer, model::event::PeerDriverEvent(dv::RemoteCandidate{"candidate"})}},
      {"SetPeerRoutes", ec::SetPeerRoutes{}},
      {"SetWgEndpoint",
       ec::Peer{peer, dc::SetWgEndpoint{model::event::path_kind::Ice{}, endpoint, std::nullopt}}},
      {"ResumeRelay", ec::Peer{peer, dc::ResumeRelay{}}},
      {"PeerParked", ec::PeerParked{peer}},
      {"PeerActivated", ec::PeerActivated{peer}},
      {"NetworkChanged", ec::NetworkChanged{}},
      {"PeerClosed", ec::PeerClosed{peer}},
  };
  // The commands expected to wake the loop. A command missing here must leave the counter at zero,
  // so a needless wake fails as surely as a forgotten one. NetworkChanged is listed although no
  // shared socket has been prepared in this test.
  const std::set<std::string> waking = {"PeerOpened", "SetWgEndpoint", "ResumeRelay",
                                        "PeerParked", "PeerActivated", "NetworkChanged",
                                        "PeerClosed"};
  for (const auto& [name, command] : rows) {
    pump->handle_command(command);
    EXPECT_EQ(woken(), waking.contains(name)) << name;
  }
}

// No handshake ever takes place here, so the age is counted from the moment the relay endpoint was
// set. A drive at 29 s stays silent; one more second makes exactly 30 s and the drive reports
// WgHandshakeStale.
TEST_F(PumpFixture, RelayWatchdogReportsAStaleHandshakeAfterThirtySeconds) {
  const auto peer = peer_key(5);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  pump->handle_command(
      ec::Peer{peer, dc::SetWgEndpoint{model::event::path_kind::Relay{},
                                       *net::SocketAddress::parse("198.18.0.2:1"), std::nullopt}});
  ASSERT_TRUE(pump->peers().at(peer).wg_next_check);
  clock->advance(29s);
  pump->drive_ice();
  for (auto& e : drain_events()) EXPECT_FALSE(e.is<ee::Worker>());
  clock->advance(1s);
  pump->drive_ice();
  bool stale = false;
  for (auto& e : drain_events())
    if (auto* w = e.get_if<ee::Worker>())
      stale |=
          w->result.get_if<model::event::worker::PeerEvent>()->event.is<dv::WgHandshakeStale>();
  EXPECT_TRUE(stale);
  // The check time is cleared together with the report, so later drives do not repeat the same
  // stale handshake.
  EXPECT_FALSE(pump->peers().at(peer).wg_next_check);
}

struct RelayPump : PumpFixture {
  RelayPump()
      : PumpFixture(
            RigOptions{.relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
                           relay_port = std::make_shared<GatedRelay>(),
                           std::make_shared<std::function<bool(int)>>([](int) { return true; }))}) {
  }
  // Assigned inside the argument for the base-class constructor, which runs before a non-static
  // member of this fixture would exist. A normal member would be constructed afterwards and lose
  // the pointer, hence the static. Each new fixture replaces it.
  static inline std::shared_ptr<GatedRelay> relay_port;
};

// An open blocks until the gate is released, so the pump must hand it to a job and return. The
// close that follows must queue behind it for the same peer: run early, it would find nothing to
// close, and the open would then leave a connection that nobody wanted.
TEST_F(RelayPump, OpensRunOffThePumpAndACloseWaitsForThePeersOpen) {
  std::promise<void> gate;
  relay_port->gate = gate.get_future().share();
  const auto peer = peer_key(6);
  pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  // Plain transport is refused even when listed; unlisted addresses are refused.
  for (const char* address : {"rel://relay.example:443", "rels://other.example:443"})
    pump->handle_command(ec::Peer{peer, dc::OpenRelay{address}});
  pump->handle_command(ec::Peer{peer, dc::OpenRelay{"rels://relay.example:443"}});
  // The gate is still shut, so a close that waited for the open in this call would never return
  // and the test would hang here.
  pump->handle_command(ec::Peer{peer, dc::CloseRelay{}});  // returns at once
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relay_port->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  pump->drive_ice();  // the drive goes on while the open waits
  // The exact match shows two things: the refused addresses never reached the relay manager, and
  // the close has not overtaken the open that is still blocked.
  EXPECT_EQ(relay_port->seen(), std::vector<std::string>{"open rels://relay.example:443"});
  gate.set_value();
  while (pump->relay_jobs().in_flight() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(relay_port->seen(),
            (std::vector<std::string>{"open rels://relay.example:443", "close"}));
}

// Every offer naming a relay brings an OpenRelay until the relay is ready, and each open may dial
// and wait: however many come while one is in progress, one more waits, for the latest address.
TEST(RelayOpens, OffersWhileAnOpenIsPendingQueueOneOpenForTheLatestAddress) {
  const std::string first = "rels://relay.example:443", other = "rels://other.example:443";
  auto relay = std::make_shared<GatedRelay>();
  std::promise<void> gate;
  relay->gate = gate.get_future().share();
  // Both addresses have to be authorized here. Otherwise the opens for the second one would be
  // refused before they reached the queue, and the test would pass without replacing anything.
  PumpRig rig(
      RigOptions{.relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
                     relay, std::make_shared<std::function<bool(int)>>([](int) { return true; })),
                 .authorized_relays = {first, other}});
  const auto peer = peer_key(7);
  rig.pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{first}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the first open is really running, so that the burst below meets an open in
  // progress and not one that is still queued.
  while (relay->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Fifty more requests for the address already being opened add nothing, so one job remains in
  // flight. Queued one by one they would each dial and wait in turn.
  for (int i = 0; i < 50; ++i) rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{first}});
  EXPECT_EQ(rig.pump->relay_jobs().in_flight(), 1u);
  // Even turns ask for the first address and odd turns for the other. Only one open may wait
  // behind the running one, and each request for a new address replaces what waits, so the count
  // stops at two and the last address asked for is the one that is kept.
  for (int i = 0; i < 20; ++i)
    rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{i % 2 == 0 ? first : other}});
  rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{other}});
  EXPECT_EQ(rig.pump->relay_jobs().in_flight(), 2u);
  gate.set_value();
  while (rig.pump->relay_jobs().in_flight() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(relay->seen(), (std::vector<std::string>{"open " + first, "open " + other}));
  // With nothing in progress, the next open runs again.
  rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{first}});
  // The gate is already open, so this request runs without blocking. It asks for the same address
  // as the very first open, which shows that a finished open is forgotten and does not suppress
  // later requests.
  while (relay->seen().size() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  while (rig.pump->relay_jobs().in_flight() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}

// Counts the threads of the process from /proc/self/task, where Linux keeps one directory per
// thread.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The pump's own threads end with it: a relay open and a configuration in progress, and the close
// queued behind the open, finish before its destructor returns, and no thread is left.
TEST(PumpThreads, DestroyingThePumpWaitsForTheJobsInProgressAndLeavesNoThread) {
  // A sanitiser starts a thread of its own with the process's first one: before the count.
  std::thread([] {}).join();
  const auto threads_before = thread_count();
  auto relay = std::make_shared<GatedRelay>();
  std::promise<void> open_gate;
  relay->gate = open_gate.get_future().share();
  std::promise<void> config_gate;
  {
    // With own_threads set, the pump's destructor has to wait for its jobs. The rig sits in an
    // inner block so that it is gone before the threads are counted again.
    PumpRig rig(
        RigOptions{.relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
                       relay, std::make_shared<std::function<bool(int)>>([](int) { return true; })),
                   .own_threads = true});
    rig.platform->script_tunnel(rig.pairs.answer().held_until(config_gate.get_future().share()));
    const auto peer = peer_key(7);
    rig.pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
    rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{"rels://relay.example:443"}});
    rig.pump->handle_command(ec::Peer{peer, dc::CloseRelay{}});
    rig.pump->handle_command(rig.configure(1, "100.64.0.1/16"));
    // Together with the relay poll below, this makes sure both jobs are inside their blocking
    // calls before the pump is destroyed. Jobs that had not started would not test the waiting.
    ASSERT_TRUE(rig.platform->wait_for(FakePlatform::CallKind::ConfigureTunnel, 1));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (relay->seen().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    // Both jobs are let go only once the destructor has begun: it supersedes the configuration
    // before it waits.
    std::thread releaser([&] {
      // The main thread will be stuck in the destructor, so another thread has to open the gates.
      // The invalidated flag tells it that destruction has begun. The deadline opens the gates
      // even if the flag never appears, so the test ends instead of hanging on an open gate that
      // nobody would set.
      while (!runtime::lock_or_die(*rig.subsystems.handles())->invalidated &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      open_gate.set_value();
      config_gate.set_value();
    });
    rig.pump.reset();
    // Read without polling: the open must have returned before reset() did. The checks up to the
    // join are EXPECTs on purpose, since an early return would destroy a thread that is still
    // joinable and end the process.
    EXPECT_EQ(relay->opens_done.load(), 1);
    EXPECT_EQ(relay->seen(), (std::vector<std::string>{"open rels://relay.example:443", "close"}));
    {
      // The platform call runs on another thread and stores the far end of the device under this
      // mutex. One entry means that the call had answered by the time the destructor returned.
      std::lock_guard lock(rig.pairs.mutex);
      EXPECT_EQ(rig.pairs.far.size(), 1u) << "the configuration's platform call had not answered";
    }
    // The thread reads the rig by reference, so it has to end before the rig's block does.
    releaser.join();
  }
  // A joined thread may linger in the task list for a moment after its join returned.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), threads_before);
}

// Ended on a worker of the core runtime, the pump does not wait there for a relay open (one may
// wait for its peer until the relay manager closes, after the pump): the blocking pool joins it.
TEST(PumpThreads, EndedOnARuntimeWorkerThePumpLeavesItsJoinToTheBlockingPool) {
  auto relay = std::make_shared<GatedRelay>();
  std::promise<void> open_gate;
  relay->gate = open_gate.get_future().share();
  PumpRig rig(
      RigOptions{.relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
                     relay, std::make_shared<std::function<bool(int)>>([](int) { return true; })),
                 .own_threads = true});
  const auto peer = peer_key(8);
  rig.pump->handle_command(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1});
  rig.pump->handle_command(ec::Peer{peer, dc::OpenRelay{"rels://relay.example:443"}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relay->seen().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Shared with the posted handler, so the promise still exists when the handler runs late and the
  // test has already given up waiting.
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  boost::asio::post(orvane::runtime::core_runtime(), [&rig, ended] {
    rig.pump.reset();
    ended->set_value();
  });
  ASSERT_EQ(ended_future.wait_for(20s), std::future_status::ready);
  // The gate is still shut, so the count must be zero: reset() came back on the worker while the
  // open was in progress. Waiting there would occupy a runtime worker for as long as the relay
  // keeps the open pending.
  EXPECT_EQ(relay->opens_done.load(), 0) << "the worker waited for the open";
  open_gate.set_value();
  // Once released, the open still runs to its end after the pump is gone. The count shows that it
  // was left to finish and was not dropped.
  while (relay->opens_done.load() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

TEST_F(PumpFixture, NetworkChangeMovesEveryPeerToTheNewSocketAndTicksItsGuard) {
  platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
  // Without a shared socket the change is ignored.
  pump->handle_command(ec::NetworkChanged{});
  EXPECT_TRUE(drain_events().empty());
  // The protect mode has to be set to Accept before this call. The socket made here is the one
  // that the network change must replace.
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
  // A set, because the order in which the peers are ticked does not matter. Comparing it with the
  // full list of ids catches a peer that was left out.
  std::set<std::string> ticked;
  for (auto& e : drain_events())
    if (auto* w = e.get_if<ee::Worker>())
      if (auto* pe = w->result.get_if<model::event::worker::PeerEvent>();
          pe && pe->event.is<dv::GuardTick>())
        ticked.insert(pe->peer);
  EXPECT_EQ(ticked, std::set<std::string>(ids.begin(), ids.end()));
  // Each driver has to hold the very socket the pump now shares. A driver left on the old one
  // would go on sending from the network that was just left.
  for (const auto& [peer, rt] : pump->peers()) EXPECT_EQ(rt.driver.shared_socket(), after);
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

// The commands are queued and their sender is destroyed before the task starts, so the pump has to
// work through what is already queued before it ends on the closed channel. stun_tx stays alive
// throughout, so the end of the command channel alone stops the task.
TEST_F(PumpFixture, TheTaskRunsCommandsAndEndsWhenTheChannelCloses) {
  boost::asio::io_context context;
  auto [commands_tx, commands_rx] = async::channel<model::event::EngineCommand>(256);
  auto [stun_tx, stun_rx] = async::channel<runtime::StunDatagram>(256);

  const auto peer = peer_key(20);
  ASSERT_TRUE(commands_tx.try_send(ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1}));
  ASSERT_TRUE(commands_tx.try_send(
      ec::ArmTimer{model::event::TimerTick(model::event::timer::Engine{}), 0s}));
  ASSERT_TRUE(commands_tx.try_send(ec::SignalGoIdle{peer}));
  { auto closing = std::move(commands_tx); }
  // The task takes the pump over. The engine queue and the signalling receiver stay with the rig,
  // which is why both can still be read after the task has finished.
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
  // The go-idle message was the last command in the queue. Finding it here proves that closing the
  // channel did not cut off the commands queued before.
  auto item = signals->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, SignalOutbound(dataplane::signal_outbound::GoIdle{peer}));
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;
namespace dt = dnstest;

struct DnsPump : PumpFixture {
  DnsPump() : PumpFixture(RigOptions{.tunnel_dns = true}) {}
};

// The ConfigureTunnel row and the DNS rows of the command table, on the real tunnel DNS cells.
TEST_F(DnsPump, ConfigureTunnelAndDnsCommandRows) {
  platform->script_tunnel(pairs.answer());
  pump->handle_command(configure(7, "100.64.0.1/16", {"100.64.0.0/10"}));
  settle_one();
  auto reports = drain_events();
  ASSERT_EQ(reports.size(), 1u);
  const auto* configured = reports[0].get_if<ee::TunnelConfigured>();
  ASSERT_TRUE(configured);
  // The report carries the revision of the request, so the engine can match it to the
  // configuration it asked for.
  EXPECT_EQ(configured->revision, 7u);
  EXPECT_EQ(configured->config.address, "100.64.0.1/16");

  auto& shared = pump->shared();
  const dt::Ipv4 client{100, 64, 0, 1};
  const dt::Ipv4 vdns{100, 64, 0, 53};
  const auto ip = [](const char* text) { return *net::IpAddress::parse(text); };
  // SetVdnsResponder: a later record for a name replaces the earlier one; answers live 300 s.
  pump->handle_command(ec::SetVdnsResponder{model::event::VdnsActivation{
      {{"db.zone.test", ip("100.64.1.1")}, {"db.zone.test", ip("100.64.1.2")}},
      {"zone.test"},
      ip("100.64.0.53")}});
  // Claimed means the query was answered locally and must not travel on through the tunnel. The
  // reply is written to the tunnel device, and pairs.written() reads it from the other end.
  EXPECT_EQ(dns().on_tun_packet(shared, dt::query_packet(client, 4000, vdns, "db.zone.test")),
            runtime::DnsEgress::Claimed);
  auto written = pairs.written();
  ASSERT_TRUE(written);
  auto answer = dt::parse_packet(*written);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->message.answers.size(), 1u);
  EXPECT_EQ(answer->message.answers[0].ttl, kVdnsTtlSeconds);
  EXPECT_EQ(answer->message.answers[0], dns::a_record(*dns::Name::from_text("db.zone.test"),
                                                      kVdnsTtlSeconds, {100, 64, 1, 2}));
  // An empty activation switches the responder off: the same query to the same address is no
  // longer claimed.
  pump->handle_command(ec::SetVdnsResponder{std::nullopt});
  EXPECT_EQ(dns().on_tun_packet(shared, dt::query_packet(client, 4000, vdns, "db.zone.test")),
            runtime::DnsEgress::NotMine);

  // SetDnsInterceptor: the activation becomes the interceptor's configuration; none clears it.
  const auto router = peer_key(8);
  pump->handle_command(ec::SetDnsInterceptor{model::event::DnsInterceptorActivation{
      {{"*.corp.example", ip("100.64.0.10"), router}}, 4, ip("100.64.0.54"), ip("100.64.0.1")}});
  {
    // The inner block releases the cell's lock before the next command, which has to change the
    // same cell. The other blocks around cells in this test do the same.
    auto cell = runtime::lock_or_die(dns().cells().interceptor());
    ASSERT_TRUE(cell->config());
    EXPECT_EQ(cell->config()->generation, 4u);
    ASSERT_EQ(cell->config()->bindings.size(), 1u);
    EXPECT_EQ(cell->config()->bindings[0].second.peer, router);
  }
  // ResolverCommitted for a query the interceptor does not hold: nothing is held.
  pump->handle_command(ec::ResolverCommitted{4, {20001}});
  EXPECT_TRUE(pump->held_replies().empty());
  pump->handle_command(ec::SetDnsInterceptor{std::nullopt});
  EXPECT_FALSE(runtime::lock_or_die(dns().cells().interceptor())->config());

  // SetDnsForwarder and SetDnsUpstreams: loopback and unspecified upstreams are left out.
  pump->handle_command(ec::SetDnsForwarder{
      model::event::DnsForwarderActivation{{"blocked.test"}, ip("100.64.0.55")}});
  pump->handle_command(ec::SetDnsUpstreams{{ip("127.0.0.53"), ip("0.0.0.0"), ip("198.18.3.3")}});
  {
    auto forwarder = runtime::lock_or_die(dns().cells().forwarder());
    ASSERT_TRUE(forwarder->config());
    EXPECT_EQ(forwarder->config()->blocked_suffixes, std::vector<std::string>{"blocked.test"});
    EXPECT_EQ(forwarder->upstreams(),
              std::vector<net::SocketAddress>{*net::SocketAddress::parse("198.18.3.3:53")});
  }
  // A blocked name never leaves the device: answered on the interface.
  EXPECT_EQ(dns().on_tun_packet(shared, dt::query_packet(client, 4001, {100, 64, 0, 55},
                                                         "x.blocked.test")),
            runtime::DnsEgress::Claimed);
  pump->handle_command(ec::SetDnsForwarder{std::nullopt});
  EXPECT_FALSE(runtime::lock_or_die(dns().cells().forwarder())->config());

  // SetNsGroups: the groups and their generation reach the resolver cell.
  pump->handle_command(ec::SetNsGroups{model::event::NsGroupsActivation{
      {model::platform::NsGroupConfig{
          "corp.internal", {*net::SocketAddress::parse("100.64.0.20:53")}, false}},
      9,
      ip("100.64.0.53"),
      ip("100.64.0.1")}});
  {
    auto groups = runtime::lock_or_die(dns().cells().ns_groups());
    EXPECT_EQ(groups->generation(), 9u);
    ASSERT_EQ(groups->handlers().size(), 1u);
    EXPECT_EQ(groups->handlers()[0].domain, "corp.internal");
  }
  // Without an activation the handler list must become empty; a group left behind would go on
  // taking queries for its domain.
  pump->handle_command(ec::SetNsGroups{std::nullopt});
  EXPECT_TRUE(runtime::lock_or_die(dns().cells().ns_groups())->handlers().empty());
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

model::event::IceCredentials credentials(const char* ufrag, const char* pwd) {
  return {ufrag, secret::String(pwd)};
}

// Two pumps on loopback, each side's signalling carried to the other by the test, as the
// rendezvous service would: both reach IceReady; a network change on one side reports the lost
// session, ticks the peer's guard and moves the driver to the rebound socket.
TEST(TwoPumps, ReachIceReadyAndANetworkChangeReportsTheLostSession) {
  const auto key_a = peer_key(30), key_b = peer_key(31);
  // The larger signalling capacity leaves room for the candidates each side sends before the loop
  // first carries them over. With the rig's default, a burst could fill the channel and candidates
  // would be lost.
  PumpRig a(RigOptions{.local_id = key_a, .signal_capacity = 64});
  PumpRig b(RigOptions{.local_id = key_b, .signal_capacity = 64});
  const auto ice_a = credentials("ufragaaa", "password-of-side-a-0123");
  const auto ice_b = credentials("ufragbbb", "password-of-side-b-0123");
  for (auto* rig : {&a, &b}) {
    rig->platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
    ASSERT_TRUE(rig->subsystems.prepare_shared_udp());
    // The receive loops below run until recv_from returns nothing. On a blocking socket they would
    // stop the single test thread for good.
    ASSERT_TRUE(rig->pump->shared().udp_socket()->set_nonblocking(true));
  }
  // Each pump opens the other's key but with its own ICE credentials; the remote ones arrive with
  // the offer and the answer. One side gets an offer and the other an answer, so the two take
  // different parts in the session.
  a.pump->handle_command(ec::PeerOpened{key_b, ice_a, {"100.64.0.2/32"}, 1});
  b.pump->handle_command(ec::PeerOpened{key_a, ice_b, {"100.64.0.1/32"}, 1});
  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  b.pump->handle_command(
      ec::PeerDriverEvent{key_a, model::event::PeerDriverEvent(dv::RemoteAnswer{{ice_a}})});

  std::vector<std::pair<std::string, std::size_t>> seen_a, seen_b;
  const auto ready = [](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.second == 0; });
  };
  // Moves candidates only; other signalling messages are taken out and thrown away, because the
  // test has already delivered the credentials. The sender's key goes along since the receiving
  // pump finds its driver by the remote peer's id.
  const auto carry = [](PumpRig& from, PumpRig& to, const std::string& from_key) {
    while (auto item = from.signals->try_recv()) {
      if (const auto* c = item->get_if<dataplane::signal_outbound::Candidate>())
        to.pump->handle_command(ec::PeerDriverEvent{
            from_key, model::event::PeerDriverEvent(dv::RemoteCandidate{c->candidate})});
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(ready(seen_a) && ready(seen_b))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no IceReady on both sides";
    carry(a, b, key_a);
    carry(b, a, key_b);
    // Datagrams that have arrived are handed over before the drive, so the drive acts on the
    // newest answers. Both clocks advance 10 ms per round whatever the real time, which keeps the
    // checks' pacing independent of the machine's speed.
    for (auto* rig : {&a, &b}) {
      std::array<std::uint8_t, 2048> buffer;
      while (auto got = rig->pump->shared().udp_socket()->recv_from(buffer))
        rig->pump->handle_stun(std::span(buffer.data(), got->len), got->source);
      rig->clock->advance(10ms);
      rig->pump->drive_ice();
    }
    for (auto& e : peer_events(a.drain_events())) seen_a.push_back(e);
    for (auto& e : peer_events(b.drain_events())) seen_b.push_back(e);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen_a.front(), (std::pair<std::string, std::size_t>{key_b, 0}));
  // The ICE statistics of the nominated pair are published.
  a.pump->drive_ice();
  EXPECT_TRUE(a.pump->peers().at(key_b).driver.selected_pair_stats());

  const auto before = a.pump->shared().udp_socket();
  a.pump->handle_command(ec::NetworkChanged{});
  const auto after = peer_events(a.drain_events());
  // The order is part of the check: IceLost (1) comes first and GuardTick (5) after it, so the
  // engine knows that the path is gone before the tick makes it consider a new attempt.
  EXPECT_EQ(after, (std::vector<std::pair<std::string, std::size_t>>{{key_b, 1}, {key_b, 5}}));
  EXPECT_NE(a.pump->shared().udp_socket(), before);
  EXPECT_EQ(a.pump->peers().at(key_b).driver.shared_socket(), a.pump->shared().udp_socket());
  EXPECT_FALSE(a.pump->peers().at(key_b).driver.has_session());
}

// A pump drives its sessions only at their agents' deadlines: while checks run, the next check
// one Ta after the last or a retransmission; once connected, consent and its answers, seconds
// apart, and that is enough to connect and to keep consent alive on both sides for a minute.
TEST(TwoPumps, TheDriveSleepsUntilTheAgentsNextDeadline) {
  // Instead of stepping the clock by a fixed amount, this test asks both pumps when they next need
  // a drive and jumps there. If a pump named its deadline too late, checks or consent would be
  // missed and the session would fail or be lost; too early, and the count of steps would go over
  // the limit.
  const auto key_a = peer_key(34), key_b = peer_key(35);
  PumpRig a(RigOptions{.local_id = key_a, .signal_capacity = 64});
  PumpRig b(RigOptions{.local_id = key_b, .signal_capacity = 64});
  const auto ice_a = credentials("ufragaaa", "password-of-side-a-0123");
  const auto ice_b = credentials("ufragbbb", "password-of-side-b-0123");
  for (auto* rig : {&a, &b}) {
    rig->platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
    ASSERT_TRUE(rig->subsystems.prepare_shared_udp());
    ASSERT_TRUE(rig->pump->shared().udp_socket()->set_nonblocking(true));
  }
  a.pump->handle_command(ec::PeerOpened{key_b, ice_a, {"100.64.0.2/32"}, 1});
  b.pump->handle_command(ec::PeerOpened{key_a, ice_b, {"100.64.0.1/32"}, 1});
  const auto far = a.clock->now() + kIdleDriveMax;
  // With no session the pump asks for the idle maximum, even though it is given a time only one
  // kDriveInterval ahead.
  EXPECT_EQ(a.pump->next_drive(a.clock->now() + kDriveInterval), far) << "no session: no deadline";
  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  b.pump->handle_command(
      ec::PeerDriverEvent{key_a, model::event::PeerDriverEvent(dv::RemoteAnswer{{ice_a}})});
  EXPECT_FALSE(a.pump->paced()) << "checks keep their pacing without the fixed cadence";

  std::vector<std::pair<std::string, std::size_t>> seen;
  // Brings both sides up to date without moving time or driving: first candidates, then datagrams,
  // then the events that resulted. Datagrams are handled outside a drive, as they are when a
  // packet wakes the pump.
  const auto exchange = [&] {
    for (auto [from, to, from_key] : {std::tuple{&a, &b, key_a}, std::tuple{&b, &a, key_b}}) {
      while (auto item = from->signals->try_recv())
        if (const auto* c = item->get_if<dataplane::signal_outbound::Candidate>())
          to->pump->handle_command(ec::PeerDriverEvent{
              from_key, model::event::PeerDriverEvent(dv::RemoteCandidate{c->candidate})});
    }
    for (auto* rig : {&a, &b}) {
      std::array<std::uint8_t, 2048> buffer;
      while (auto got = rig->pump->shared().udp_socket()->recv_from(buffer))
        rig->pump->handle_stun(std::span(buffer.data(), got->len), got->source);
    }
    for (auto* rig : {&a, &b})
      for (auto& e : peer_events(rig->drain_events())) seen.push_back(e);
  };
  // Each side drives only at its next deadline; both clocks move together to the earlier of the
  // two; datagrams in between are taken as they come.
  const auto step = [&] {
    exchange();
    // Only a's clock is read, while the difference is added to both. This works as long as the two
    // clocks show the same time and neither is ever advanced alone.
    const auto now = a.clock->now();
    const auto next_a = a.pump->next_drive(now + kDriveInterval);
    const auto next_b = b.pump->next_drive(now + kDriveInterval);
    // If a is due in 20 ms and b in 50 ms, both clocks move 20 ms and only a is driven; b follows
    // once its own time is reached. When both are due at the same moment, both are driven. A
    // deadline already past moves no clock and is served at once.
    const auto next = std::min(next_a, next_b);
    if (next > now) {
      a.clock->advance(next - now);
      b.clock->advance(next - now);
    }
    if (next_a <= next) a.pump->drive_ice();
    if (next_b <= next) b.pump->drive_ice();
    // Let the loopback carry what a drive sent before the next look.
    std::this_thread::sleep_for(2ms);
  };
  const auto checking = [&] {
    return a.pump->peers().at(key_b).driver.checking() ||
           b.pump->peers().at(key_a).driver.checking();
  };
  const auto limit = std::chrono::steady_clock::now() + 30s;
  const auto checks_from = a.clock->now();
  while (checking()) {
    // Two limits guard the loop: 30 s of real time in case nothing moves, and 10 s on the pump
    // clock in case time passes but the checks never finish.
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the checks did not end";
    ASSERT_LT(a.clock->now() - checks_from, 10s) << "the checks did not end";
    step();
  }
  const auto ready = std::count(seen.begin(), seen.end(), std::pair{key_b, std::size_t{0}}) +
                     std::count(seen.begin(), seen.end(), std::pair{key_a, std::size_t{0}});
  // Exactly one IceReady for each side. A count of three would mean that a path was announced
  // twice.
  EXPECT_EQ(ready, 2);

  // Idle: consent and its answers only.
  const auto start = a.clock->now();
  int drives = 0;
  // The minute passes on the pump clock only; a step sleeps 2 ms in real time, so even 200 steps
  // take about 0.4 s of sleep.
  while (a.clock->now() - start < 60s) {
    ASSERT_FALSE(a.pump->paced() || b.pump->paced() || checking()) << "checks began again";
    step();
    ++drives;
  }
  // Collects what the last drives produced, so that an IceLost queued in the final step is not
  // overlooked by the check below.
  exchange();
  // Consent about every 5 s each way, its answers and the idle cap: far from 1200 drives on the
  // 50 ms cadence.
  EXPECT_LT(drives, 200);
  for (const auto& e : seen) EXPECT_NE(e.second, 1u) << "consent lapsed: IceLost";
  EXPECT_TRUE(a.pump->peers().at(key_b).driver.selected_pair_stats());
  EXPECT_TRUE(b.pump->peers().at(key_a).driver.selected_pair_stats());
}

// A peer that never answers (its NAT passes no UDP: it is reached through the relay) keeps the
// session checking until its checks fail. Its drive sleeps between the checks' retransmissions
// instead of waking every 50 ms, and still gives the session up on time.
TEST(TwoPumps, UnansweredChecksAreDrivenOnlyAtTheirDeadlines) {
  // Here b exists only to supply real candidates and a bound socket. After its candidates are
  // taken, it is neither driven nor read until the end, so a's checks go unanswered and pile up in
  // b's socket buffer.
  const auto key_a = peer_key(36), key_b = peer_key(37);
  PumpRig a(RigOptions{.local_id = key_a, .signal_capacity = 64});
  PumpRig b(RigOptions{.local_id = key_b, .signal_capacity = 64});
  const auto ice_a = credentials("ufragaaa", "password-of-side-a-0123");
  const auto ice_b = credentials("ufragbbb", "password-of-side-b-0123");
  for (auto* rig : {&a, &b}) {
    rig->platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
    ASSERT_TRUE(rig->subsystems.prepare_shared_udp());
    ASSERT_TRUE(rig->pump->shared().udp_socket()->set_nonblocking(true));
  }
  a.pump->handle_command(ec::PeerOpened{key_b, ice_a, {"100.64.0.2/32"}, 1});
  b.pump->handle_command(ec::PeerOpened{key_a, ice_b, {"100.64.0.1/32"}, 1});
  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  b.pump->handle_command(
      ec::PeerDriverEvent{key_a, model::event::PeerDriverEvent(dv::RemoteAnswer{{ice_a}})});
  // b's candidates reach a; b never reads what a sends.
  std::size_t candidates = 0;
  while (auto item = b.signals->try_recv())
    if (const auto* c = item->get_if<dataplane::signal_outbound::Candidate>()) {
      a.pump->handle_command(ec::PeerDriverEvent{
          key_b, model::event::PeerDriverEvent(dv::RemoteCandidate{c->candidate})});
      ++candidates;
    }
  // Without at least one candidate there would be nothing to check, and the test would no longer
  // be about retransmissions.
  ASSERT_GT(candidates, 0u);
  // The reference stays good through the loop because the peer is never closed: giving up ends the
  // session inside the driver, not the driver itself.
  const auto& driver = a.pump->peers().at(key_b).driver;
  const auto start = a.clock->now();
  int drives = 0;
  while (driver.has_session()) {
    // kConnectDeadline is the outer limit for an attempt. The time is taken from the pump clock,
    // which advances only from one deadline to the next, so a pump that named no useful deadline
    // would be caught here.
    ASSERT_LE(a.clock->now() - start, peer::ice::IceAgentDriver::kConnectDeadline)
        << "never given up";
    ASSERT_TRUE(driver.checking());
    ASSERT_FALSE(a.pump->paced());
    (void)a.drain_events();
    const auto now = a.clock->now();
    const auto next = a.pump->next_drive(now + kDriveInterval);
    if (next > now) a.clock->advance(next - now);
    a.pump->drive_ice();
    ++drives;
  }
  // Given up when its checks failed (7.5 s for a pair without a reply).
  EXPECT_GE(a.clock->now() - start, 7s);
  // The checks and their retransmissions: on the 50 ms cadence this was 150 drives.
  EXPECT_LT(drives, 40) << drives;
  std::array<std::uint8_t, 2048> buffer;
  int checks = 0;
  while (b.pump->shared().udp_socket()->recv_from(buffer)) ++checks;
  EXPECT_GE(checks, 2) << "a check and its retransmission reach the peer";
}

// The engine fills the peer rows it reports from the published ICE statistics when it hears
// that a path is ready, and not again until the path changes: whether the datagram that
// completed the pair arrived between drives or the pair completed on a drive, the statistics
// of that pair are published by the time the event is queued for the engine.
TEST(TwoPumps, AReadyPathIsPublishedBeforeTheEngineHearsOfIt) {
  // Both ways of completing a pair are watched, by looking at the event queue once after the
  // datagrams and once after the drive. Publishing the statistics only at the end of a drive would
  // pass the second look and fail the first.
  const auto key_a = peer_key(32), key_b = peer_key(33);
  PumpRig a(RigOptions{.local_id = key_a, .signal_capacity = 64});
  PumpRig b(RigOptions{.local_id = key_b, .signal_capacity = 64});
  const auto ice_a = credentials("ufragaaa", "password-of-side-a-0123");
  const auto ice_b = credentials("ufragbbb", "password-of-side-b-0123");
  for (auto* rig : {&a, &b}) {
    rig->platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
    ASSERT_TRUE(rig->subsystems.prepare_shared_udp());
    ASSERT_TRUE(rig->pump->shared().udp_socket()->set_nonblocking(true));
  }
  a.pump->handle_command(ec::PeerOpened{key_b, ice_a, {"100.64.0.2/32"}, 1});
  b.pump->handle_command(ec::PeerOpened{key_a, ice_b, {"100.64.0.1/32"}, 1});
  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  b.pump->handle_command(
      ec::PeerDriverEvent{key_a, model::event::PeerDriverEvent(dv::RemoteAnswer{{ice_a}})});

  struct Side {
    PumpRig* rig;
    std::string remote;
    bool ready = false;
  };
  std::array<Side, 2> sides{Side{&a, key_b}, Side{&b, key_a}};
  // What the engine would read for the peer now, checked for each IceReady queued so far.
  const auto check_ready = [](Side& side, const char* when) {
    // For each IceReady it reads the statistics in the way the engine would at that moment. The
    // other events are skipped, but they are drained too, so nothing is looked at twice.
    for (const auto& e : peer_events(side.rig->drain_events())) {
      if (e.second != 0) continue;
      side.ready = true;
      const std::vector<std::string> ids{side.remote};
      const auto stats = side.rig->pump->shared().ice_stats(ids);
      const auto it = stats.find(side.remote);
      ASSERT_NE(it, stats.end()) << "IceReady queued " << when << " before its pair was published";
      // The two sockets reach each other directly on loopback, so both ends of the chosen pair
      // have to be host candidates.
      EXPECT_EQ(it->second.local_candidate, model::platform::IceCandidateKind::Host);
      EXPECT_EQ(it->second.remote_candidate, model::platform::IceCandidateKind::Host);
      EXPECT_NE(it->second.remote_endpoint.port, 0);
    }
  };
  const auto carry = [](PumpRig& from, PumpRig& to, const std::string& from_key) {
    while (auto item = from.signals->try_recv()) {
      if (const auto* c = item->get_if<dataplane::signal_outbound::Candidate>())
        to.pump->handle_command(ec::PeerDriverEvent{
            from_key, model::event::PeerDriverEvent(dv::RemoteCandidate{c->candidate})});
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(sides[0].ready && sides[1].ready)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no IceReady on both sides";
    carry(a, b, key_a);
    carry(b, a, key_b);
    for (auto& side : sides) {
      std::array<std::uint8_t, 2048> buffer;
      while (auto got = side.rig->pump->shared().udp_socket()->recv_from(buffer))
        side.rig->pump->handle_stun(std::span(buffer.data(), got->len), got->source);
      check_ready(side, "by a datagram");
      // An ASSERT inside the lambda returns from the lambda only. Without this check the loop
      // would go on after a fatal failure.
      if (HasFatalFailure()) return;
      side.rig->clock->advance(10ms);
      side.rig->pump->drive_ice();
      check_ready(side, "on a drive");
      if (HasFatalFailure()) return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// An attempt that never connects (its candidates were lost) is given up on the pump's drive, so
// the next offer starts a fresh session; a late check for the given-up session is dropped
// instead of reaching its freed agent through the STUN index.
TEST(PumpIce, AnAttemptThatNeverConnectsIsGivenUpAndItsLateChecksAreDropped) {
  // Only a exists here and no candidate is ever delivered to it, so the attempt cannot connect and
  // has to end through kConnectDeadline. The session ids 1 and 2 tell a fresh session from one
  // that was merely kept.
  const auto key_a = peer_key(40), key_b = peer_key(41);
  PumpRig a(RigOptions{.local_id = key_a, .signal_capacity = 64});
  a.platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
  ASSERT_TRUE(a.subsystems.prepare_shared_udp());
  ASSERT_TRUE(a.pump->shared().udp_socket()->set_nonblocking(true));
  const auto ice_a = credentials("ufragaaa", "password-of-side-a-0123");
  const auto ice_b = credentials("ufragbbb", "password-of-side-b-0123");
  a.pump->handle_command(ec::PeerOpened{key_b, ice_a, {"100.64.0.2/32"}, 1});
  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  ASSERT_EQ(a.pump->peers().at(key_b).driver.session_id(), 1u);

  const std::string pwd = "password-of-side-a-0123";
  const auto check = [&] {
    // Builds a check as the remote side would send it: the receiver's ufrag comes first in the
    // username and the integrity key is the receiver's password, both a's here. The fingerprint
    // goes last because it covers what precedes it. Each call draws a new transaction id, so the
    // second check is not a repeat of the first.
    stun::MessageBuilder b(stun::method::kBinding, stun::Class::Request,
                           stun::random_transaction_id());
    b.add_text(stun::attr::kUsername, "ufragaaa:ufragbbb");
    b.add_message_integrity(std::span(reinterpret_cast<const std::uint8_t*>(pwd.data()),
                                      pwd.size()));
    b.add_fingerprint();
    return b.take();
  };
  const auto source = *net::SocketAddress::parse("127.0.0.1:9");
  a.pump->handle_stun(check(), source);  // the live agent is indexed
  // One second before the deadline the session must still be there; the next step of 2 s lands one
  // second after it, and that drive gives the session up.
  a.clock->advance(peer::ice::IceAgentDriver::kConnectDeadline - 1s);
  a.pump->drive_ice();
  EXPECT_TRUE(a.pump->peers().at(key_b).driver.has_session());
  a.clock->advance(2s);
  a.pump->drive_ice();
  EXPECT_FALSE(a.pump->peers().at(key_b).driver.has_session());
  // The first check had put the agent into the index that routes datagrams. If giving up left that
  // entry behind, this datagram would reach an agent that no longer exists.
  a.pump->handle_stun(check(), source);
  EXPECT_FALSE(a.pump->peers().at(key_b).driver.has_session());

  a.pump->handle_command(
      ec::PeerDriverEvent{key_b, model::event::PeerDriverEvent(dv::RemoteOffer{{ice_b}})});
  EXPECT_EQ(a.pump->peers().at(key_b).driver.session_id(), 2u);
}

// A session whose drive faults (a peer's ufrag too long for a check's USERNAME, had one got past
// the rendezvous pump) is dropped alone: the drive returns, and the other peers' checks go on.
TEST(PumpIce, ASessionWhoseDriveFaultsIsDroppedAndTheOtherPeersDriveOn) {
  const auto bad = peer_key(50), good = peer_key(51);
  ASSERT_LT(bad, good);  // the faulting driver comes first in the drive
  PumpRig a(RigOptions{.local_id = peer_key(52), .signal_capacity = 64});
  a.platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
  ASSERT_TRUE(a.subsystems.prepare_shared_udp());
  ASSERT_TRUE(a.pump->shared().udp_socket()->set_nonblocking(true));
  // A plain socket that plays the remote end for both peers. Nothing answers from it; a datagram
  // arriving there is the proof that checks are being sent.
  auto target = peer::socket::bind_shared_udp(kLoopback, peer::socket::noop_protect());
  ASSERT_TRUE(target);
  ASSERT_TRUE((*target)->set_nonblocking(true));
  const auto candidate =
      peer::tunnel::encode_peer_candidate(*peer::tunnel::host_candidate((*target)->local_addr()));
  const auto local = credentials("ufragaaa", "password-of-side-a-0123");
  const auto remote = [](std::string ufrag) {
    return model::event::OfferAnswer{{std::move(ufrag), secret::String("password-of-side-b-0123")}};
  };
  // A STUN attribute has a 16-bit length, so its value cannot exceed 65,535 bytes. The ufrag of
  // 70,000 characters therefore cannot fit into a USERNAME, and building the first check for that
  // peer fails during the drive.
  for (const auto& [peer, ufrag] :
       {std::pair{bad, std::string(70'000, 'u')}, std::pair{good, std::string("ufragbbb")}}) {
    a.pump->handle_command(ec::PeerOpened{peer, local, {"100.64.0.2/32"}, 1});
    a.pump->handle_command(
        ec::PeerDriverEvent{peer, model::event::PeerDriverEvent(dv::RemoteOffer{remote(ufrag)})});
    a.pump->handle_command(
        ec::PeerDriverEvent{peer, model::event::PeerDriverEvent(dv::RemoteCandidate{candidate})});
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::array<std::uint8_t, 2048> buffer;
  bool checked = false;
  while (!checked) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no check from the other peer";
    a.clock->advance(10ms);
    // The fault has to be contained in the pump. An exception leaving drive_ice would skip the
    // peers that come after the faulty one and end the pump's task.
    ASSERT_NO_THROW(a.pump->drive_ice());
    // Both peers were given this same address, but the one with the oversized ufrag cannot build a
    // check, so what arrives comes from the other peer.
    checked = (*target)->recv_from(buffer).has_value();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(a.pump->peers().at(bad).driver.has_session());
  EXPECT_TRUE(a.pump->peers().at(good).driver.has_session());
}

// The pump's task aborted while a configuration run and a relay open are in flight: the pump is
// dropped (its waiting receipt fails), the run and the relay job finish alone with their results
// dropped, and only the timer it armed still fires.
TEST(PumpAbort, LeavesOnlyItsTimersRunning) {
  std::promise<void> relay_gate;
  auto relay_port = std::make_shared<GatedRelay>();
  relay_port->gate = relay_gate.get_future().share();
  PumpRig rig(RigOptions{
      .relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
          relay_port, std::make_shared<std::function<bool(int)>>([](int) { return true; }))});
  std::promise<void> config_gate;
  rig.platform->script_tunnel(rig.pairs.answer().held_until(config_gate.get_future().share()));

  boost::asio::io_context context;
  auto [commands_tx, commands_rx] = async::channel<model::event::EngineCommand>(256);
  auto [stun_tx, stun_rx] = async::channel<runtime::StunDatagram>(256);
  auto receipts = rig.pump->shared().engine().receipts();
  auto receipt = receipts->lock()->register_pending();
  ASSERT_TRUE(receipt);
  const auto peer = peer_key(40);
  // The order sets up the situation: the configuration starts first, so the receipt that follows
  // has a run to wait for, and the close is queued behind an open that is held.
  for (auto command : std::vector<model::event::EngineCommand>{
           rig.configure(1, "100.64.0.1/16"),
           ec::SelectionApplied{receipt->first, model::selection_store::SelectionReceipt{}},
           ec::PeerOpened{peer, {}, {"100.64.0.2/32"}, 1},
           ec::Peer{peer, dc::OpenRelay{"rels://relay.example:443"}},
           ec::Peer{peer, dc::CloseRelay{}},
           ec::ArmTimer{model::event::TimerTick(model::event::timer::Engine{}), 5s}})
    ASSERT_TRUE(commands_tx.try_send(std::move(command)));
  auto task = async::spawn(context.get_executor(), CommandPump::run(std::move(rig.pump),
                                                                    std::move(commands_rx),
                                                                    std::move(stun_rx)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The task makes progress only while the context runs, so the wait has to keep running it.
  // Aborting before both calls have begun would leave nothing in flight to test.
  while (relay_port->seen().empty() ||
         rig.platform->calls(FakePlatform::CallKind::ConfigureTunnel).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    context.run_for(5ms);
  }
  task.abort();
  // An abort takes effect only when the context runs again, so the loop goes on running it until
  // the task has really ended.
  while (!task.is_finished()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    context.run_for(5ms);
  }
  // Both gates are still shut, so the failure can only come from the pump being dropped and not
  // from an outcome of the run.
  auto failed = receipt->second.try_receive();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);

  config_gate.set_value();
  relay_gate.set_value();
  // The run ends superseded and gives its descriptor back; the relay queue still keeps order.
  while (!rig.pairs.closed(0) || relay_port->seen().size() < 2) {
    // The two jobs now end without a pump: the configuration run closes the descriptor it was
    // given, and the close runs after the open even though nobody waits for either.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(relay_port->seen(),
            (std::vector<std::string>{"open rels://relay.example:443", "close"}));
  // Empties the queue before time moves, so that the events seen from here on were caused by the 5
  // s step. They must be timer events only.
  rig.drain_events();
  rig.clock->advance(5s);
  bool timer = false;
  while (!timer) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    context.run_for(5ms);
    for (auto& e : rig.drain_events()) {
      EXPECT_TRUE(e.is<ee::Timer>());
      timer |= e.is<ee::Timer>();
    }
  }
  // The platform did answer the run with a device, but after the abort that result must not be
  // reported as a configured revision.
  EXPECT_TRUE(rig.configured_revisions().empty());
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

// Everything the pump and the components it drives log at debug level, over a run that takes
// every command and most failure paths with planted secrets: peer ids, ICE credentials,
// candidates, the pre-shared key, relay addresses, domains and records never show.
TEST(PumpLogs, NeverShowPlantedSecrets) {
  // Captures the text by adding a sink to the process-wide default logger, so the level is saved
  // and put back at the end for the tests that follow. The sink is added before the rig is built
  // and removed after it is gone, which also captures what the pump logs while it is destroyed.
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = spdlog::default_logger();
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::debug);

  std::promise<void> open_gate;
  open_gate.set_value();
  auto relay_port = std::make_shared<GatedRelay>();
  relay_port->gate = open_gate.get_future().share();
  {
    // A signalling capacity of 1 is deliberate: the offer, answer, candidate and go-idle commands
    // below overflow it, so the messages for refused sends are logged as well.
    PumpRig rig(RigOptions{
        .relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(
            relay_port, std::make_shared<std::function<bool(int)>>([](int) { return true; })),
        .signal_capacity = 1,
        .tunnel_dns = true,
        .authorized_relays = {"rels://plantedrelaytoken.example:443"}});
    rig.platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
    ASSERT_TRUE(rig.subsystems.prepare_shared_udp());
    const auto peer = peer_key(50);
    const auto ice = credentials("plantedufrag", "plantedicepassword0123");
    const auto remote = credentials("plantedremoteufrag", "plantedremotepassword01");
    std::array<std::uint8_t, 32> psk_bytes;
    psk_bytes.fill(0x5a);
    const secret::Array<32> psk{std::span<const std::uint8_t, 32>(psk_bytes)};
    const auto ip = [](const char* text) { return *net::IpAddress::parse(text); };
    const std::string candidate = "candidate:1 1 udp 2130706431 198.18.99.99 5999 typ host";

    // The first configuration fails and the second is accepted by the platform, so both paths get
    // the chance to log their addresses and errors.
    rig.platform->script_tunnel(FakePlatform::TunnelAnswer::failure(
        model::platform::PlatformError::configure_tunnel("refused")));
    rig.platform->script_tunnel(rig.pairs.answer());
    // Nearly every value carries a recognisable text of its own, so a hit in the log points to the
    // field that leaked. Unknown peers, an undecodable key and refused relay addresses are
    // included because error messages are where such values tend to slip out.
    std::vector<model::event::EngineCommand> commands{
        rig.configure(1, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}),
        ec::PeerOpened{peer, ice, {"100.64.0.2/32"}, 1},
        ec::PeerOpened{"plantednotakey", ice, {"100.64.0.3/32"}, 2},
        ec::SetVdnsResponder{model::event::VdnsActivation{
            {{"plantedhost.zone.test", ip("100.64.1.1")}}, {"zone.test"}, ip("100.64.0.53")}},
        ec::SetDnsInterceptor{model::event::DnsInterceptorActivation{
            {{"*.planteddomain.example", ip("100.64.0.10"), peer}},
            1,
            ip("100.64.0.54"),
            ip("100.64.0.1")}},
        ec::SetDnsForwarder{
            model::event::DnsForwarderActivation{{"plantedblocked.test"}, ip("100.64.0.55")}},
        ec::SetDnsUpstreams{{ip("198.18.3.3")}},
        ec::SetNsGroups{model::event::NsGroupsActivation{
            {model::platform::NsGroupConfig{
                "plantedgroup.internal", {*net::SocketAddress::parse("100.64.0.20:53")}, false}},
            1,
            ip("100.64.0.53"),
            ip("100.64.0.1")}},
        ec::SetPeerRoutes{{{peer, {"0.0.0.0/0", "100.64.9.0/24"}}}},
        ec::PeerDriverEvent{peer, model::event::PeerDriverEvent(dv::RemoteOffer{{remote}})},
        ec::PeerDriverEvent{peer, model::event::PeerDriverEvent(dv::RemoteCandidate{candidate})},
        ec::Peer{peer, dc::SendOffer{{ice}}},
        ec::Peer{peer, dc::SendAnswer{{ice}}},
        ec::Peer{peer, dc::SendCandidate{candidate}},
        ec::SignalGoIdle{peer},
        ec::Peer{peer, dc::SetWgEndpoint{model::event::path_kind::Relay{},
                                         *net::SocketAddress::parse("198.18.77.7:51820"), psk}},
        ec::Peer{"plantedunknownpeer",
                 dc::SetWgEndpoint{model::event::path_kind::Ice{},
                                   *net::SocketAddress::parse("198.18.77.8:51820"), psk}},
        ec::Peer{peer, dc::OpenRelay{"rel://plantedplainrelay.example:443"}},
        ec::Peer{peer, dc::OpenRelay{"rels://plantedunlisted.example:443"}},
        ec::Peer{peer, dc::OpenRelay{"rels://plantedrelaytoken.example:443"}},
        ec::Peer{peer, dc::PauseRelayInbound{}},
        ec::Peer{peer, dc::ResumeRelay{}},
        ec::Peer{peer, dc::CloseRelay{}},
        ec::ResolverCommitted{1, {20000}},
        ec::SelectionApplied{1, tl::unexpected(std::string("refused"))},
        ec::NetworkChanged{},
    };
    for (auto& command : commands) rig.pump->handle_command(std::move(command));
    rig.settle_one();
    rig.pump->handle_command(rig.configure(2, "100.64.0.1/16", {"0.0.0.0/0", "::/0"}));
    rig.settle_one();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Relay jobs log from their own threads. Waiting for them makes sure that their messages are
    // in the captured text before it is searched.
    while (rig.pump->relay_jobs().in_flight() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 3; ++i) {
      // Each step of 31 s goes past the 30 s handshake limit of the relay watchdog, so the stale
      // path and the end of the ICE attempt get to log too.
      rig.clock->advance(31s);
      rig.pump->drive_ice();
    }
    rig.pump->handle_command(ec::PeerParked{peer});
    rig.pump->handle_command(ec::PeerClosed{peer});
  }
  logger->flush();
  // The sink refers to the local stream, so it must leave the logger before this function returns;
  // a later log line would otherwise write to a destroyed object.
  std::erase(logger->sinks(), sink);
  logger->set_level(level);

  const auto text = captured.str();
  // Guards against an empty capture. If the sink or the level did not take effect, the searches
  // below would find no secret and pass without having checked anything.
  EXPECT_NE(text.find("relay command failed"), std::string::npos) << "nothing captured";
  std::array<std::uint8_t, 32> psk_bytes;
  psk_bytes.fill(0x5a);
  // Some entries are prefixes that cover several values: "plantedremote" matches both the remote
  // ufrag and the remote password, and "198.18.77." both endpoints. The pre-shared key is searched
  // for as base64 and as hex, since a log line would hold it encoded and not as raw bytes.
  std::vector<std::string> planted{peer_key(50), "plantedufrag", "plantedicepassword0123",
                                   "plantedremote", "198.18.99.99", "198.18.77.",
                                   "plantednotakey", "plantedunknownpeer", "plantedhost",
                                   "planteddomain", "plantedblocked", "plantedgroup",
                                   "plantedplainrelay", "plantedunlisted", "plantedrelaytoken",
                                   secret::base64_encode(psk_bytes),
                                   secret::hex_encode(psk_bytes)};
  for (const auto& secret : planted) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace orvane::virarov::dataplane

namespace orvane::virarov::dataplane {
namespace {

using namespace pump_test;

// A relay manager whose home instance address the test sets; nothing else happens on it.
struct MovingHome final : peer::relay_mgr::RelayManagerPort {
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
  // An empty home stands for a relay that is not connected at the moment. It is returned as an
  // error and not as an empty string, which could be mistaken for a new address.
  relay_client::ManagerResult<std::string> instance_address() override {
    std::lock_guard lock(mutex);
    if (!home) return tl::unexpected(relay_client::ManagerError::not_connected());
    return *home;
  }
  void close() override {}
  void set(std::optional<std::string> address) {
    std::lock_guard lock(mutex);
    home = std::move(address);
  }
  std::mutex mutex;
  std::optional<std::string> home = "rels://instance-1.relay.example:443";
};

// Moved addresses the drivers were told of, by peer.
std::multimap<std::string, std::string> moves(
    const std::vector<model::event::EngineEvent>& events) {
  // A multimap keeps repeated entries, so a peer that is told twice shows up twice and fails the
  // comparison. A plain map would hide it.
  std::multimap<std::string, std::string> out;
  for (const auto& e : events)
    if (const auto* w = e.get_if<ee::Worker>())
      if (const auto* pe = w->result.get_if<model::event::worker::PeerEvent>())
        if (const auto* moved = pe->event.get_if<dv::LocalRelayMoved>())
          out.emplace(pe->peer, moved->address);
  return out;
}

TEST(RelayHomeMove, EveryDriverHearsOfTheNewInstanceOnceAndPeersOpenedLaterAtOnce) {
  auto home = std::make_shared<MovingHome>();
  PumpRig rig(RigOptions{.relay = std::make_shared<peer::relay_mgr::RelayManagerAdapter>(home)});
  const auto a = peer_key(30);
  const auto b = peer_key(31);
  rig.pump->handle_command(ec::PeerOpened{a, {}, {"100.64.0.2/32"}, 1});
  rig.pump->handle_command(ec::PeerOpened{b, {}, {"100.64.0.3/32"}, 2});
  // The first drive sees instance-1, the address the home starts with. That is the starting point
  // and not a move, so the drivers hear nothing.
  rig.pump->drive_ice();
  EXPECT_TRUE(moves(rig.drain_events()).empty());
  // Losing the connection for a while must not count as a move, nor make the pump forget the old
  // address: the comparison that matters is instance-1 against instance-2, once the home is back.
  home->set(std::nullopt);  // away: no move yet
  rig.pump->drive_ice();
  EXPECT_TRUE(moves(rig.drain_events()).empty());
  const std::string moved = "rels://instance-2.relay.example:443";
  home->set(moved);
  rig.pump->drive_ice();
  EXPECT_EQ(moves(rig.drain_events()),
            (std::multimap<std::string, std::string>{{a, moved}, {b, moved}}));
  // The address has not changed since the last drive, so nothing is sent again; each driver hears
  // of a move once and not on every drive.
  rig.pump->drive_ice();
  EXPECT_TRUE(moves(rig.drain_events()).empty());
  const auto c = peer_key(32);
  // No drive runs between opening this peer and the check, so its event has to come from handling
  // PeerOpened itself. The first two peers were opened before the move and got no such event.
  rig.pump->handle_command(ec::PeerOpened{c, {}, {"100.64.0.4/32"}, 3});
  EXPECT_EQ(moves(rig.drain_events()), (std::multimap<std::string, std::string>{{c, moved}}));
}

}  // namespace
}  // namespace orvane::virarov::dataplane

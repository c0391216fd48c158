/*
 * Feeds an engine actor events through a test rig and checks what comes out: the calls made on a
 * scripted control plane, the commands on the pump's queue, the hints to the session runner and
 * the notices to the dispatcher. A table runs its events with and without a control plane; the
 * later tests cover sequences that need state, such as the lazy sweep timer, selection saves,
 * shutdown and republished statistics. Reading the pump with sent() also empties it, so each check
 * sees what arrived since the one before. The last tests capture log output, to bound what remote
 * senders can make the actor write and to look for planted values.
 */
#include "core/virarov/engine/actor/engine_actor.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "core/runtime/core_runtime.h"
#include "lib/async/manual_clock.h"
#include "lib/log/line_limiter.h"
#include "tests/core/virarov/engine/actor/actor_rig.h"

namespace orvane::virarov::engine {
namespace {

using namespace std::chrono_literals;
using namespace rig;
namespace x = model::event::exit_kind;
namespace d = model::event::driver_event;
using model::event::SessionExit;

// The peer id shared by the table and many tests. The flood test also searches the log for it, so
// it has to stay a string that no ordinary log line would contain.
const std::string kPeer = "cGVlci1hLWtleS1hYWFhYWFhYWFhYWFhYWFhYWFhYWE=";

// Fills in the key and the status and leaves the statistics unset, so a test can copy a row, set
// the fields it expects to be enriched and compare whole rows.
model::platform::PeerInfo peer_info(std::string key) {
  model::platform::PeerInfo p;
  p.public_key = std::move(key);
  p.connection_status = "Connected";
  return p;
}

// What every scripted control-plane operation answers in the table below.
ControlPlaneOutcome standard_answer() {
  // One command that the dispatcher also hears about (NotifyPeers) and one that reaches the pump
  // alone (PeerClosed), so a row can tell the two outputs apart.
  ControlPlaneOutcome outcome;
  outcome.commands.push_back(cmd::NotifyPeers{{peer_info(kPeer)}});
  outcome.commands.push_back(cmd::PeerClosed{kPeer});
  return outcome;
}
// What the pump must receive when the actor passes the scripted answer on. It is built from the
// same function as the script, so the two cannot drift apart.
std::vector<EngineCommand> answer_commands() {
  return standard_answer().commands;
}
// Appends the extra commands in argument order, because a fold over the comma operator runs left
// to right. For example, then({Connected}, arm) gives Connected followed by arm. The list is taken
// by value, so the caller's own copy does not change.
template <typename... T>
std::vector<EngineCommand> then(std::vector<EngineCommand> first, T... more) {
  (first.push_back(EngineCommand(std::move(more))), ...);
  return first;
}

// The ufrag, password, relay name, address and key bytes are searched for by
// PlantedSecretsNeverAppear at the end of the file. If a value changes here, the matching fragment
// has to change there, or that check passes without testing anything.
model::event::OfferAnswer offer() {
  model::event::OfferAnswer o;
  o.ice.ufrag = "ufragPLANTED";
  o.ice.pwd = secret::String("pwdPLANTEDsecretvalue");
  o.wg_listen_port = 51820;
  o.relay_srv_address = "rels://relay-planted.secret.example:443";
  o.rosenpass_pub_key = model::event::Bytes(32, 0x42);
  o.rosenpass_addr = "198.18.33.33:9999";
  return o;
}

// The local part is what makes the actor announce its own address to the dispatcher; a map without
// it announces none. The serial comes back in the recorded control-plane call, as in "apply_map
// serial=7".
model::netmap::MapInput map_with_local(std::uint64_t serial) {
  model::netmap::MapInput map;
  map.serial = serial;
  map.local_peer =
      model::netmap::LocalPeerInput{.address = "100.64.0.2/10", .fqdn = "me.corp.example"};
  return map;
}

// Answers from a scripted map and records the ids of each question. Left unscripted it reports no
// statistics for anyone, which the tests use to have a source present that changes nothing.
class RecordingIceSource final : public model::platform::PeerIceSource {
 public:
  std::unordered_map<std::string, model::platform::PeerIceStats> ice_stats(
      model::platform::PeerIds ids) override {
    // One entry is added per call, so tests can check both how often the source was asked and the
    // order of the ids within a question.
    asked.emplace_back(ids.begin(), ids.end());
    return answer;
  }
  std::vector<std::vector<std::string>> asked;
  std::unordered_map<std::string, model::platform::PeerIceStats> answer;
};

// The link counterpart of the ICE source above. A peer missing from the answer keeps the byte
// counts its row already had.
class RecordingLinkSource final : public model::platform::PeerLinkStatsSource {
 public:
  std::unordered_map<std::string, model::platform::PeerLinkStats> link_stats(
      model::platform::PeerIds ids) override {
    asked.emplace_back(ids.begin(), ids.end());
    return answer;
  }
  std::vector<std::vector<std::string>> asked;
  std::unordered_map<std::string, model::platform::PeerLinkStats> answer;
};

// Here a missing peer matters: the actor takes it to mean that there is no current handshake and
// clears the time in that peer's row, where the other two sources leave the row alone.
class RecordingHandshakeSource final : public model::platform::PeerHandshakeSource {
 public:
  std::unordered_map<std::string, std::uint64_t> last_handshake_at_ms(
      model::platform::PeerIds ids) override {
    asked.emplace_back(ids.begin(), ids.end());
    return answer;
  }
  std::vector<std::vector<std::string>> asked;
  std::unordered_map<std::string, std::uint64_t> answer;
};

// One row per event and payload case: what the control plane is asked, what reaches the pump,
// the runner and the dispatcher, without and with a control plane.
struct EventRow {
  // Becomes part of the generated test name, so it has to be unique in the table and made of
  // characters googletest accepts there: letters, digits and underscores.
  const char* name;
  // A factory and not a stored event, so that the run with a control plane and the run without
  // each build a fresh one.
  std::function<EngineEvent()> event;
  // A default-constructed Expect, written {} or E{} in the table, means the event must produce
  // nothing on any of the outputs.
  struct Expect {
    // Compared only in the run with a control plane, so a value put here in a `without` column
    // would not be checked.
    std::vector<std::string> cp_calls;
    std::vector<EngineCommand> commands;
    std::vector<SessionExit> hints;
    std::vector<std::string> dispatched;
  };
  Expect without;
  Expect with;
};

// This and the three helpers below wrap an inner event in its EngineEvent alternative, so the rows
// only have to name the inner one.
EngineEvent mgmt(model::event::MgmtSyncEvent e) {
  return ev::Mgmt{std::move(e)};
}
EngineEvent signal(model::event::SignalEvent e) {
  return ev::Signal{std::move(e)};
}
EngineEvent timer(model::event::TimerTick t) {
  return ev::Timer{std::move(t)};
}
EngineEvent worker(model::event::WorkerResult r) {
  return ev::Worker{std::move(r)};
}

// The rows follow a few patterns. Events that end the session give the same hint in both columns,
// to the runner and as a SessionHint to the pump. Most events that need the control plane do
// nothing without it. Those that concern a peer's driver fall back to a direct PeerDriverEvent
// when there is no control plane to decide.
std::vector<EventRow> event_rows() {
  // The reason must match the text in the row's event exactly, since the actor carries it into the
  // hint unchanged. The same holds for the denied and signal_dead texts.
  const SessionExit dead = x::Reset{"management stream ended by the server"};
  const SessionExit denied = x::NeedsLogin{"the device was removed by its administrator"};
  // The reason and the 30 seconds come from the event. The `true` between them does not: the event
  // has no such field, so the actor has to supply it.
  const SessionExit blocked = x::TenantBlocked{model::platform::TenantBlockReason::Suspended, true,
                                               std::chrono::seconds(30)};
  const SessionExit signal_dead = x::Reset{"rendezvous stream closed unexpectedly"};
  const SessionExit changed = x::Reset{"host network changed"};
  // A failed tunnel configuration asks for a Retry, where a dead stream or a changed network asks
  // for a Reset. The host's own words, "refused by host" in the event, are not part of the
  // expected text.
  const SessionExit unconfigured = x::Retry{"tunnel configuration failed: configure tunnel failed"};
  const auto dns = *stun::IpAddress::parse("198.18.0.53");
  const model::event::PeerDriverCommand close_agent = model::event::driver_command::CloseAgent{};
  // No save error and no unrecognized ids, which is the receipt for a selection that leaves
  // nothing to save.
  const model::selection_store::SelectionReceipt persisted{std::nullopt, 0};
  // NotifyPeers with its one row gives the single notice "peers 1"; the PeerClosed in the same
  // answer gives none.
  const std::vector<std::string> answer_dispatched = {"peers 1"};
  using E = EventRow::Expect;
  return {
      {"MgmtNetworkMap",
       [] {
         // This notice has no effect even with a control plane installed. The apply_map call is
         // made for the separate ApplyMap event further down.
         return mgmt(model::event::mgmt::NetworkMap{3, {1, 2}});
       },
       {},
       {}},
      {"MgmtStreamDead",
       [] { return mgmt(model::event::mgmt::StreamDead{"management stream ended by the server"}); },
       E{{}, {cmd::SessionHint{dead}}, {dead}, {}}, E{{}, {cmd::SessionHint{dead}}, {dead}, {}}},
      {"MgmtPermissionDenied",
       [] {
         return mgmt(
             model::event::mgmt::PermissionDenied{"the device was removed by its administrator"});
       },
       E{{}, {cmd::SessionHint{denied}}, {denied}, {}},
       E{{}, {cmd::SessionHint{denied}}, {denied}, {}}},
      {"MgmtTenantBlocked",
       [] {
         return mgmt(model::event::mgmt::TenantBlocked{
             model::platform::TenantBlockReason::Suspended, std::chrono::seconds(30)});
       },
       E{{}, {cmd::SessionHint{blocked}}, {blocked}, {}},
       E{{}, {cmd::SessionHint{blocked}}, {blocked}, {}}},
      {"MgmtTransient",
       [] { return mgmt(model::event::mgmt::Transient{"try again later please"}); },
       {},
       {}},
      {"SignalOffer",
       [] {
         // Without a control plane the offer goes straight to the peer's driver. With one,
         // handle_peer_event gets it and the pump receives the answer's commands in place of the
         // PeerDriverEvent, so the offer is not handled twice.
         return signal(model::event::signalling::Offer{kPeer, offer()});
       },
       E{{}, {cmd::PeerDriverEvent{kPeer, d::RemoteOffer{offer()}}}, {}, {}},
       E{{"handle_peer_event " + kPeer + " RemoteOffer"},
         answer_commands(),
         {},
         answer_dispatched}},
      {"SignalAnswer",
       [] {
         return signal(model::event::signalling::Answer{kPeer, offer()});
       },
       E{{}, {cmd::PeerDriverEvent{kPeer, d::RemoteAnswer{offer()}}}, {}, {}},
       E{{"handle_peer_event " + kPeer + " RemoteAnswer"},
         answer_commands(),
         {},
         answer_dispatched}},
      {"SignalCandidate",
       [] {
         // Unlike offers and answers, a candidate skips the control plane: both columns expect the
         // same direct driver event and no call.
         return signal(model::event::signalling::Candidate{
             kPeer, "candidate:1 1 udp 1 198.18.0.9 4 typ host"});
       },
       E{{},
         {cmd::PeerDriverEvent{kPeer,
                               d::RemoteCandidate{"candidate:1 1 udp 1 198.18.0.9 4 typ host"}}},
         {},
         {}},
       E{{},
         {cmd::PeerDriverEvent{kPeer,
                               d::RemoteCandidate{"candidate:1 1 udp 1 198.18.0.9 4 typ host"}}},
         {},
         {}}},
      {"SignalGoIdle", [] { return signal(model::event::signalling::GoIdle{kPeer}); }, E{},
       E{{"park_peer " + kPeer + " silent"}, answer_commands(), {}, answer_dispatched}},
      {"SignalStreamDead",
       [] {
         return signal(
             model::event::signalling::StreamDead{"rendezvous stream closed unexpectedly"});
       },
       E{{}, {cmd::SessionHint{signal_dead}}, {signal_dead}, {}},
       E{{}, {cmd::SessionHint{signal_dead}}, {signal_dead}, {}}},
      {"PlatformUpdatedHostDns",
       [dns] {
         // The capture is by value because the factory runs long after event_rows has returned and
         // its locals are gone.
         return EngineEvent(ev::Platform{model::event::platform_inbound::UpdatedHostDns{{dns}}});
       },
       E{{}, {cmd::SetDnsUpstreams{{dns}}}, {}, {}}, E{{}, {cmd::SetDnsUpstreams{{dns}}}, {}, {}}},
      {"PlatformNetworkChanged",
       [] { return EngineEvent(ev::Platform{model::event::platform_inbound::NetworkChanged{}}); },
       E{{}, {cmd::SessionHint{changed}}, {changed}, {}},
       E{{}, {cmd::SessionHint{changed}}, {changed}, {}}},
      {"TimerEngine", [] { return timer(model::event::timer::Engine{}); }, E{},
       E{{"expire_resolved", "update_router_metrics stats=0"},
         answer_commands(),
         {},
         answer_dispatched}},
      {"TimerLazySweep", [] { return timer(model::event::timer::LazySweep{}); }, E{},
       E{{"lazy_sweep stats=0"}, answer_commands(), {}, answer_dispatched}},
      {"TimerPeerGuard", [] { return timer(model::event::timer::PeerGuard{kPeer}); },
       E{{}, {cmd::PeerDriverEvent{kPeer, d::GuardTick{}}}, {}, {}},
       E{{"handle_peer_event " + kPeer + " GuardTick"}, answer_commands(), {}, answer_dispatched}},
      {"WorkerPeerCommand",
       [close_agent] {
         // A command made by a worker is already decided, so it passes to the pump unchanged and
         // the control plane is not asked.
         return worker(model::event::worker::PeerCommand{kPeer, close_agent});
       },
       E{{}, {cmd::Peer{kPeer, close_agent}}, {}, {}},
       E{{}, {cmd::Peer{kPeer, close_agent}}, {}, {}}},
      {"WorkerPeerEvent",
       [] {
         // An event from a worker takes the same route as a signalled offer: to the control plane
         // if there is one, otherwise directly to the driver.
         return worker(model::event::worker::PeerEvent{kPeer, d::IceLost{}});
       },
       E{{}, {cmd::PeerDriverEvent{kPeer, d::IceLost{}}}, {}, {}},
       E{{"handle_peer_event " + kPeer + " IceLost"}, answer_commands(), {}, answer_dispatched}},
      {"WorkerDone",
       [] {
         return worker(model::event::worker::Done{{4}, std::nullopt});
       },
       E{}, E{}},
      {"ApplyMap", [] { return EngineEvent(ev::ApplyMap{map_with_local(7)}); }, E{},
       E{{"apply_map serial=7"},
         answer_commands(),
         {},
         {"local me.corp.example 100.64.0.2/10", "peers 1"}}},
      {"PeerActivity", [] { return EngineEvent(ev::PeerActivity{kPeer}); }, E{},
       E{{"activate_peer " + kPeer}, answer_commands(), {}, answer_dispatched}},
      {"ResolvedDomain",
       [] {
         // Resolved addresses mean something only together with the control plane's routes, so
         // without one the event is accepted and has no effect.
         return EngineEvent(ev::ResolvedDomain{model::event::ResolvedDomainSignal{
             {*stun::IpAddress::parse("198.18.1.1")}, "app.corp.example", kPeer, 2, 5353}});
       },
       E{}, E{{"resolve_domain"}, answer_commands(), {}, answer_dispatched}},
      // Selections publish networks only, so the scripted peers reach the pump alone.
      {"SelectRoutes",
       [] {
         // A selection has a waiting caller, so it is answered with its id (9) even without a
         // control plane, as an error. With one, the selector is read before and after
         // apply_selection; the two are equal here, nothing needs saving, and the receipt reports
         // success. The reply comes after the commands the selection caused.
         return EngineEvent(ev::SelectRoutes{9, model::event::selection_op::SelectAll{}});
       },
       E{{},
         {cmd::SelectionApplied{
             9, tl::unexpected(std::string("route selection requires a control plane"))}},
         {},
         {}},
       E{{"selection_snapshot", "apply_selection", "selection_snapshot"},
         then(answer_commands(), cmd::SelectionApplied{9, persisted}),
         {},
         {}}},
      {"NsGroupHealth",
       [] {
         return EngineEvent(ev::NsGroupHealth{3, {}});
       },
       E{}, E{{"apply_ns_group_health 3"}, answer_commands(), {}, answer_dispatched}},
      {"TunnelConfigured",
       [] {
         // The 4 travels with the event and is handed on, as "tunnel_configured 4" shows.
         return EngineEvent(ev::TunnelConfigured{model::platform::TunnelConfig{}, 4});
       },
       E{}, E{{"tunnel_configured 4"}, answer_commands(), {}, answer_dispatched}},
      {"TunnelConfigureFailed",
       [] {
         return EngineEvent(ev::TunnelConfigureFailed{
             4, model::error::Platform{
                    model::platform::PlatformError::configure_tunnel("refused by host")}});
       },
       E{{}, {cmd::SessionHint{unconfigured}}, {unconfigured}, {}},
       E{{}, {cmd::SessionHint{unconfigured}}, {unconfigured}, {}}},
      {"Start", [] { return EngineEvent(ev::Start{}); },
       E{{}, {cmd::NotifyState{SessionState::Connected}}, {}, {"state Connected"}},
       E{{"diag connected_start", "diag Connected"},
         {cmd::NotifyState{SessionState::Connected}},
         {},
         {"state Connected"}}},
      {"StopBeforeStart", [] { return EngineEvent(ev::Stop{}); }, E{}, E{}},
      {"Shutdown", [] { return EngineEvent(ev::Shutdown{}); }, E{}, E{}},
  };
}

// Pairs each row with a flag: false checks the row's `without` column and true its `with` column.
class EngineActorEvents : public ::testing::TestWithParam<std::tuple<EventRow, bool>> {};

TEST_P(EngineActorEvents, ReachTheControlPlanePumpRunnerAndDispatcher) {
  const auto& [row, with_cp] = GetParam();
  ActorRig rig;
  // An ICE source makes the engine tick do its work; it has nothing to report.
  rig.actor->set_ice_source(std::make_shared<RecordingIceSource>());
  // Has to happen before the delivery, since the actor decides by the presence of a control plane
  // at the moment it handles the event.
  if (with_cp) rig.install_control_plane().answer = standard_answer();
  const auto& want = with_cp ? row.with : row.without;

  // Every row expects success, including those that end the session: the end is reported through
  // the hint, not as a failed result.
  ASSERT_TRUE(rig.deliver(row.event()));
  if (with_cp) {
    EXPECT_EQ(rig.cp->calls, want.cp_calls);
  }
  EXPECT_EQ(rig.sent(), want.commands);
  EXPECT_EQ(rig.hinted(), want.hints);
  EXPECT_EQ(rig.dispatched, want.dispatched);
}

// Combine yields each row with both flag values, and the name generator turns them into names such
// as SignalOfferWithControlPlane.
INSTANTIATE_TEST_SUITE_P(EveryEvent, EngineActorEvents,
                         ::testing::Combine(::testing::ValuesIn(event_rows()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithControlPlane"
                                                           : "WithoutControlPlane");
                         });

// Follows the armed flag through its life. Start sets it, a map leaves it alone while it is set,
// and a tick clears it and then arms again only if the engine is started, a control plane is
// present and lazy connections are on.
TEST(EngineActor, LazySweepRearmsOnlyWhileStartedWithLazyConnections) {
  ActorRig rig;
  auto links = std::make_shared<RecordingLinkSource>();
  links->answer[kPeer] = model::platform::PeerLinkStats{10, 20};
  rig.actor->set_link_stats_source(links);
  auto& cp = rig.install_control_plane();
  // The sweep asks the link source about exactly these ids, which the check on links->asked below
  // relies on.
  cp.ids = {kPeer};
  cp.lazy = true;
  const EngineCommand arm = cmd::ArmTimer{model::event::timer::LazySweep{}, 60s};

  // Before Start the sweep runs but arms nothing.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::LazySweep{})));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(rig.actor->lazy_sweep_armed());

  ASSERT_TRUE(rig.deliver(ev::Start{}));
  // The state change goes out before the timer is armed, so the order in this list matters.
  EXPECT_EQ(rig.sent(), then({cmd::NotifyState{SessionState::Connected}}, arm));
  EXPECT_TRUE(rig.actor->lazy_sweep_armed());

  // A map while armed does not arm a second timer.
  ASSERT_TRUE(rig.deliver(ev::ApplyMap{map_with_local(1)}));
  EXPECT_TRUE(rig.sent().empty());

  // The tick uses up the timer it came from, so a second ArmTimer command is right here and not a
  // duplicate. The one scripted link entry shows up as stats=1 in the recorded call.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::LazySweep{})));
  EXPECT_EQ(rig.sent(), std::vector<EngineCommand>{arm});
  EXPECT_EQ(links->asked.back(), std::vector<std::string>{kPeer});
  EXPECT_EQ(cp.calls.back(), "lazy_sweep stats=1");

  // Without a control plane the tick only clears the flag.
  rig.actor->set_control_plane(nullptr);
  // The flag must be cleared even though nothing is swept. If it stayed set, a later Start or map
  // would take the timer as still running and the sweep would not resume.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::LazySweep{})));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(rig.actor->lazy_sweep_armed());
}

// Covers the other way into the sweep: lazy connections are off at Start, so nothing is armed
// then, and the next map has to notice the change. What Start sent is drained first, so the
// comparison sees only what the map caused.
TEST(EngineActor, MapArmsTheSweepWhenLazyConnectionsStartAfterStart) {
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  ASSERT_TRUE(rig.deliver(ev::Start{}));
  (void)rig.sent();
  cp.lazy = true;  // the map switches lazy connections on
  ASSERT_TRUE(rig.deliver(ev::ApplyMap{map_with_local(2)}));
  EXPECT_EQ(rig.sent(),
            (std::vector<EngineCommand>{cmd::ArmTimer{model::event::timer::LazySweep{}, 60s}}));
  EXPECT_TRUE(rig.actor->lazy_sweep_armed());
}

TEST(EngineActor, MapPrunesDriversOfUntrackedPeersAndHandsStatesToTheDispatcher) {
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  // Only kPeer is tracked, so the map below must drop the driver registered as "gone-peer" and
  // keep the other.
  cp.ids = {kPeer};
  cp.answer.commands = {cmd::NotifyState{SessionState::Connecting},
                        cmd::NotifyNetworks{{model::platform::NetworkInfo{}}}};
  auto [kept_tx, kept_rx] = async::channel<model::event::PeerDriverEvent>(4);
  auto [gone_tx, gone_rx] = async::channel<model::event::PeerDriverEvent>(4);
  // Moving the sender in leaves the actor as its sole owner. That is why a Closed queue later
  // proves that the actor let go of the driver.
  rig.actor->register_peer(kPeer, std::move(kept_tx));
  rig.actor->register_peer("gone-peer", std::move(gone_tx));

  ASSERT_TRUE(rig.deliver(ev::ApplyMap{model::netmap::MapInput{}}));
  // No local part: no address announcement.
  EXPECT_EQ(rig.dispatched, (std::vector<std::string>{"state Connecting", "networks 1"}));
  EXPECT_EQ(rig.sent(), cp.answer.commands);
  // An empty queue whose sender was still alive would report a different error, so checking for
  // Closed separates a pruned driver from one that merely received nothing.
  auto gone = gone_rx.try_recv();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), async::RecvError::Closed);

  // A candidate goes directly to the driver without involving the control plane, which makes it a
  // simple probe that the kept registration still works.
  ASSERT_TRUE(rig.deliver(signal(model::event::signalling::Candidate{kPeer, "c"})));
  auto got = kept_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, model::event::PeerDriverEvent(d::RemoteCandidate{"c"}));
}

// The map is discarded, yet the delivery still succeeds: a map that arrives early is not an error
// that ends the actor.
TEST(EngineActor, MapBeforeAControlPlaneIsDroppedWithoutACommand) {
  ActorRig rig;
  ASSERT_TRUE(rig.deliver(ev::ApplyMap{map_with_local(1)}));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.dispatched.empty());
}

// A store that fails or succeeds as told, counts its saves and notes where they ran.
class ScriptedStore final : public model::selection_store::SelectionStore {
 public:
  // Reports that no selection was stored, so the tests start without one to restore.
  model::selection_store::LoadResult load() override { return std::nullopt; }
  model::selection_store::SaveResult save(
      const model::selection_store::PersistedSelection& s) override {
    // Recorded before the failure is considered, so `saved` counts attempts and not successes. The
    // retry test depends on this.
    saved.push_back(s);
    if (orvane::runtime::current_thread_kind() != orvane::runtime::ThreadKind::Blocking)
      ++off_the_pool;
    if (failure) return tl::unexpected(*failure);
    return {};
  }
  // While set, every save returns this error; resetting it makes later saves succeed.
  std::optional<model::selection_store::SelectionSaveError> failure;
  std::vector<model::selection_store::PersistedSelection> saved;
  // Counts saves that ran on a thread of any kind but Blocking, so the expected value is 0.
  int off_the_pool = 0;
};

// Sends the same selection four times. The first changes the selector and is saved; the save
// fails, so the actor has to remember that and try again on the next selection although nothing
// changed. Once a save succeeds, an unchanged selection is not written again.
TEST(EngineActor, SelectionsSaveWhenChangedAndRetryAFailedSaveUntilItSucceeds) {
  LogCapture log;
  ActorRig rig;
  auto store = std::make_shared<ScriptedStore>();
  store->failure = model::selection_store::SelectionSaveError::Io;
  rig.actor->set_selection_store(store);
  auto& cp = rig.install_control_plane();
  // The selector the control plane holds once a selection is applied. It makes the first step a
  // change, and as it stays the same afterwards, the later steps are not.
  cp.selector_after = model::netmap::RouteSelector::from_parts({"route-1"}, false);

  using model::selection_store::SelectionReceipt;
  const auto io = model::selection_store::SelectionSaveError::Io;
  struct Step {
    bool store_fails;
    // A running total, not a count for the step. It goes 1, 2, 3, 3, and the repeated 3 shows that
    // the last step saved nothing.
    std::size_t saves_after;
    SelectionReceipt receipt;
  };
  const Step steps[] = {
      {true, 1, {io, 0}},             // changed, save fails
      {true, 2, {io, 0}},             // unchanged, retried after the failure
      {false, 3, {std::nullopt, 0}},  // unchanged, retried and saved
      {false, 3, {std::nullopt, 0}},  // unchanged after a good save: nothing saved
  };
  std::uint64_t id = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(id);
    // The failure is cleared but never set again, so the failing steps have to come first in the
    // table.
    if (!step.store_fails) store->failure.reset();
    ASSERT_TRUE(
        rig.deliver(ev::SelectRoutes{id, model::event::selection_op::Deselect{{"route-1"}}}));
    EXPECT_EQ(store->saved.size(), step.saves_after);
    // Even a failed save gives a receipt and not an error reply, because the selection is already
    // in effect; only its persistence failed, and the receipt names the cause.
    EXPECT_EQ(rig.sent(), (std::vector<EngineCommand>{cmd::SelectionApplied{id, step.receipt}}));
    ++id;
  }
  EXPECT_EQ(store->saved.front(), (model::selection_store::PersistedSelection{{"route-1"}, false}));
  // One warning for each of the two failed saves, including the retry. The two later steps add
  // none.
  EXPECT_EQ(log.count("route selection applied live but not persisted cause="), 2u);
  // A save syncs a file: it runs on the blocking pool, never on the actor's worker.
  EXPECT_EQ(store->off_the_pool, 0);
}

TEST(EngineActor, SelectionReportsUnknownIdsAndRefusalsToItsCaller) {
  LogCapture log;
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  // Ids that name no route do not fail the selection. The count is passed on to the caller in the
  // receipt, here {no error, 3}, and is logged as well.
  cp.answer.unrecognized_ids = 3;
  cp.answer.errors = {"route 'x' is not routable"};
  ASSERT_TRUE(
      rig.deliver(ev::SelectRoutes{1, model::event::selection_op::Select{{"a", "b", "c"}, true}}));
  // The default store is not configured: a changed selection is not persisted; here nothing
  // changed and no save had failed, so the receipt says persisted.
  EXPECT_EQ(rig.sent(), (std::vector<EngineCommand>{cmd::SelectionApplied{
                            1, model::selection_store::SelectionReceipt{std::nullopt, 3}}}));
  EXPECT_EQ(log.count("some ids named no route unrecognized_ids=3"), 1u);
  EXPECT_EQ(log.count("route selection soft error error=route 'x' is not routable"), 1u);

  // A refusal replaces the receipt: the caller gets the rejection's message as an error under its
  // own request id.
  cp.reject = model::netmap::SelectionRejected{2};
  ASSERT_TRUE(
      rig.deliver(ev::SelectRoutes{2, model::event::selection_op::Select{{"p", "q"}, false}}));
  EXPECT_EQ(rig.sent(), (std::vector<EngineCommand>{cmd::SelectionApplied{
                            2, tl::unexpected(model::netmap::SelectionRejected{2}.message())}}));
}

TEST(EngineActor, ChangedSelectionWithTheDefaultStoreIsNotPersisted) {
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  // Differs from the starting selector, so the actor has something to save; an unchanged selection
  // would report success without touching the store.
  cp.selector_after = model::netmap::RouteSelector::from_parts({}, true);
  ASSERT_TRUE(rig.deliver(ev::SelectRoutes{5, model::event::selection_op::DeselectAll{}}));
  EXPECT_EQ(rig.sent(),
            (std::vector<EngineCommand>{cmd::SelectionApplied{
                5, model::selection_store::SelectionReceipt{
                       model::selection_store::SelectionSaveError::NotConfigured, 0}}}));
  // The failure is also kept in the actor, so it can be read after the reply has gone out.
  EXPECT_EQ(rig.actor->last_persist_failure(),
            model::selection_store::SelectionSaveError::NotConfigured);
}

TEST(EngineActor, EveryEventThatSendsFailsWithActorClosedOnceThePumpIsGone) {
  // The rigs here have no control plane. SelectRoutes still belongs in the list, because its error
  // reply has to go through the pump too.
  const std::function<EngineEvent()> senders[] = {
      [] { return EngineEvent(ev::Platform{model::event::platform_inbound::UpdatedHostDns{}}); },
      [] { return EngineEvent(ev::Platform{model::event::platform_inbound::NetworkChanged{}}); },
      [] { return mgmt(model::event::mgmt::StreamDead{"r"}); },
      [] {
        return EngineEvent(ev::SelectRoutes{1, model::event::selection_op::SelectAll{}});
      },
      [] {
        return worker(
            model::event::worker::PeerCommand{kPeer, model::event::driver_command::CloseAgent{}});
      },
      [] { return EngineEvent(ev::Start{}); },
  };
  for (const auto& make : senders) {
    ActorRig rig;
    // Drops the receiving end, so the actor's next send finds the channel closed. This differs
    // from a rig built without a command channel, where commands vanish and the send succeeds.
    rig.commands.reset();
    auto r = rig.deliver(make());
    // The event went to deliver, so the message builds another one from the factory to describe
    // it.
    ASSERT_FALSE(r) << model::event::log_form(make());
    EXPECT_TRUE(r.error().is<model::error::ActorClosed>());
  }
  // Peer events are forwarded without waiting: a missing pump is not a failure.
  ActorRig rig;
  rig.commands.reset();
  EXPECT_TRUE(rig.deliver(signal(model::event::signalling::Candidate{kPeer, "c"})));
}

TEST(EngineActor, HintToAClosedRunnerFailsAndSendsNothingToThePump) {
  ActorRig rig;
  // The runner is told before the pump. With the runner gone the handler stops at that first step,
  // so no SessionHint may be left in the pump's queue.
  rig.hints.reset();
  auto r = rig.deliver(ev::Platform{model::event::platform_inbound::NetworkChanged{}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<model::error::ActorClosed>());
  EXPECT_TRUE(rig.sent().empty());
}

TEST(EngineActor, RunStopsOnShutdownAfterTheStopStages) {
  ActorRig rig;
  auto stub = std::make_unique<engine::lifecycle::StubSubsystems>();
  // Kept for the checks after the run. The actor owns the object from set_subsystems on, so the
  // pointer is valid only as long as the rig's actor lives.
  auto* stages = stub.get();
  rig.actor->set_subsystems(std::move(stub));
  auto handle = *rig.handle;
  // The lambda is a temporary, but it lives until the end of this full expression. As rig.run
  // returns only when the coroutine is done, its captured references stay valid throughout.
  auto result = rig.run([&]() -> boost::asio::awaitable<Result> {
    EngineEvent start = ev::Start{};
    EngineEvent shutdown = ev::Shutdown{};
    EngineEvent late = ev::Start{};
    // The three sends finish before run() starts reading, so the event queue must have room for
    // all of them, or this coroutine would wait with nobody to drain it.
    EXPECT_TRUE(co_await handle.send(std::move(start)));
    EXPECT_TRUE(co_await handle.send(std::move(shutdown)));
    EXPECT_TRUE(co_await handle.send(std::move(late)));  // queued, never handled
    co_return co_await rig.actor->run();
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(stages->started_stages.size(), engine::lifecycle::kStartStageCount);
  // One fewer than the number of stop stages, because one of them does not show up in the stub's
  // record.
  EXPECT_EQ(stages->stopped_stages.size(), engine::lifecycle::kStopStageCount - 1);
  // Shutdown passes through Disconnecting to Idle. Had the late Start been handled, a second
  // "state Connected" would follow.
  EXPECT_EQ(rig.dispatched,
            (std::vector<std::string>{"state Connected", "state Disconnecting", "state Idle"}));
}

TEST(EngineActor, RunEndsWithSuccessWhenEverySenderIsGoneAndWithTheFirstFailure) {
  {
    ActorRig rig;
    // The rig holds the last sender, so releasing it closes the event queue, and run() treats that
    // as a normal end.
    rig.handle.reset();
    EXPECT_TRUE(rig.run(rig.actor->run()));
  }
  {
    ActorRig rig;
    rig.commands.reset();
    // Transient sends nothing and so gets past the missing pump. Start must send its Connected
    // notice and fails, which ends run() with that error. The handle is still open, so run() could
    // not have returned just because the queue ran dry.
    ASSERT_TRUE(rig.handle->try_send(ev::Mgmt{model::event::mgmt::Transient{"fine"}}));
    ASSERT_TRUE(rig.handle->try_send(ev::Start{}));
    ASSERT_TRUE(rig.handle->try_send(ev::PeerActivity{kPeer}));
    auto r = rig.run(rig.actor->run());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<model::error::ActorClosed>());
  }
}

// --- Outputs ---

TEST(EngineActorOutputs, SoftErrorsAreWarningsAndNeverFailures) {
  LogCapture log;
  ActorRig rig;
  ControlPlaneOutcome outcome;
  // Soft errors come inside an otherwise successful outcome: each gets one warning, and with no
  // commands beside them the pump stays empty.
  outcome.errors = {"first soft error", "second soft error"};
  EXPECT_TRUE(rig.run(rig.actor->emit_control_outcome(outcome)));
  EXPECT_EQ(log.count("warning control-plane soft error error="), 2u);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(EngineActorOutputs, NotificationIsPublishedBeforeItsSendFailsAndLaterCommandsAreDropped) {
  ActorRig rig;
  rig.commands.reset();
  // The dispatcher hears of the peers before the send to the pump is tried, so "peers 1" is there
  // although the send fails. The failure also ends the loop, so the PeerClosed after it is not
  // attempted.
  auto r = rig.run(rig.actor->emit_control_outcome(standard_answer()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<model::error::ActorClosed>());
  EXPECT_EQ(rig.dispatched, std::vector<std::string>{"peers 1"});
}

// Gives A handshake and ICE values and B only link counters, so each source is seen both answering
// and staying silent for a peer. The enrichment works on a copy, and the pump must still get the
// rows as the control plane built them.
TEST(EngineActorOutputs, PublishedPeersCarryLiveStatisticsWhileThePumpsCopyStaysAsBuilt) {
  ActorRig rig;
  auto handshakes = std::make_shared<RecordingHandshakeSource>();
  auto ice = std::make_shared<RecordingIceSource>();
  auto links = std::make_shared<RecordingLinkSource>();
  rig.actor->set_handshake_source(handshakes);
  rig.actor->set_ice_source(ice);
  rig.actor->set_link_stats_source(links);
  handshakes->answer["A"] = 1700000000123;
  model::platform::PeerIceStats stats;
  stats.local_candidate = model::platform::IceCandidateKind::Host;
  stats.remote_candidate = model::platform::IceCandidateKind::Relayed;
  stats.local_endpoint = *stun::SocketAddress::parse("198.18.0.1:51820");
  stats.remote_endpoint = *stun::SocketAddress::parse("[2001:db8::7]:3478");
  stats.last_rtt_ms = 42;
  ice->answer["A"] = stats;
  links->answer["B"] = model::platform::PeerLinkStats{100, 200};

  auto a = peer_info("A");
  auto b = peer_info("B");
  b.last_handshake_at_ms = 5;  // the control plane's value; B has no handshake now
  // The ICE source has no entry for B, so this endpoint must survive; the handshake time set just
  // above must not.
  b.remote_endpoint = "198.18.9.9:1";
  ControlPlaneOutcome outcome;
  outcome.commands = {cmd::NotifyPeers{{a, b}}};
  ASSERT_TRUE(rig.run(rig.actor->emit_control_outcome(outcome)));

  ASSERT_EQ(rig.published_peers.size(), 1u);
  auto want_a = a;
  want_a.last_handshake_at_ms = 1700000000123;
  want_a.ice_local_candidate = model::platform::IceCandidateKind::Host;
  want_a.ice_remote_candidate = model::platform::IceCandidateKind::Relayed;
  // Endpoints are published as text with the port, and an IPv6 address gets brackets so that its
  // port can be told apart.
  want_a.local_endpoint = "198.18.0.1:51820";
  want_a.remote_endpoint = "[2001:db8::7]:3478";
  want_a.last_rtt_ms = 42;
  auto want_b = b;
  // The handshake source is the authority on this field: its silence about B clears the 5 that the
  // control plane had set.
  want_b.last_handshake_at_ms.reset();
  // The first number of PeerLinkStats is the sent count and the second the received one, so {100,
  // 200} becomes tx 100 and rx 200.
  want_b.tx_bytes = 100;
  want_b.rx_bytes = 200;
  EXPECT_EQ(rig.published_peers[0], (std::vector<model::platform::PeerInfo>{want_a, want_b}));
  EXPECT_EQ(rig.sent(), outcome.commands);
  // One question per source per snapshot, with the ids in list order.
  const std::vector<std::vector<std::string>> once = {{"A", "B"}};
  EXPECT_EQ(handshakes->asked, once);
  EXPECT_EQ(ice->asked, once);
  EXPECT_EQ(links->asked, once);
}

// Statistics move between path changes (traffic, rekeys, consent checks): the engine tick
// publishes the last snapshot again with the new values, and only when they moved.
TEST(EngineActorOutputs, TickRepublishesTheLastSnapshotWhenItsStatisticsMoved) {
  ActorRig rig;
  auto handshakes = std::make_shared<RecordingHandshakeSource>();
  auto ice = std::make_shared<RecordingIceSource>();
  auto links = std::make_shared<RecordingLinkSource>();
  rig.actor->set_handshake_source(handshakes);
  rig.actor->set_ice_source(ice);
  rig.actor->set_link_stats_source(links);
  auto& cp = rig.install_control_plane();
  cp.ids = {"A", "B"};
  handshakes->answer["A"] = 1700000000000;
  links->answer["A"] = model::platform::PeerLinkStats{148, 92};
  model::platform::PeerIceStats stats;
  stats.local_endpoint = *stun::SocketAddress::parse("198.18.0.1:51820");
  stats.remote_endpoint = *stun::SocketAddress::parse("198.18.0.2:51820");
  stats.last_rtt_ms = 3;
  ice->answer["A"] = stats;
  auto a = peer_info("A");
  auto b = peer_info("B");
  ControlPlaneOutcome outcome;
  outcome.commands = {cmd::NotifyPeers{{a, b}}};
  // Publishes the first snapshot, which the actor keeps so that later ticks can enrich it again
  // and compare.
  ASSERT_TRUE(rig.run(rig.actor->emit_control_outcome(outcome)));
  ASSERT_EQ(rig.published_peers.size(), 1u);
  (void)rig.sent();

  // Nothing moved (a handshake time read a few milliseconds apart is the same handshake).
  handshakes->answer["A"] = 1700000000004;
  // The time moved by 4 ms, from ...000000 to ...000004, which is too little to count as a new
  // handshake, so no second snapshot appears.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::Engine{})));
  EXPECT_EQ(rig.published_peers.size(), 1u);

  // A transfer, a rekey and a new round trip later.
  handshakes->answer["A"] = 1700000120000;
  links->answer["A"] = model::platform::PeerLinkStats{3u << 20, 2u << 20};
  stats.last_rtt_ms = 7;
  ice->answer["A"] = stats;
  // The handshake is now 120 seconds later, and the counters and round trip differ too. One tick
  // has to fold all of it into a single new snapshot.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::Engine{})));
  ASSERT_EQ(rig.published_peers.size(), 2u);
  const auto& row = rig.published_peers[1];
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].last_handshake_at_ms, 1700000120000u);
  EXPECT_EQ(row[0].tx_bytes, 3u << 20);
  EXPECT_EQ(row[0].rx_bytes, 2u << 20);
  EXPECT_EQ(row[0].last_rtt_ms, 7u);
  EXPECT_EQ(row[1], b);  // built as the control plane made it, no statistics of its own
  // The pump's copy is not sent again.
  EXPECT_TRUE(rig.sent().empty());

  // Each source is asked with the snapshot's ids in list order.
  EXPECT_EQ(links->asked.back(), (std::vector<std::string>{"A", "B"}));

  // A handshake that expired clears the row's time.
  handshakes->answer.clear();
  // Losing the handshake counts as a change and is published, while the byte counts stay because
  // the link source still answers.
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::Engine{})));
  ASSERT_EQ(rig.published_peers.size(), 3u);
  EXPECT_FALSE(rig.published_peers[2][0].last_handshake_at_ms);
  EXPECT_EQ(rig.published_peers[2][0].tx_bytes, 3u << 20);

  // After Stop nothing of the ended run is published again.
  ASSERT_TRUE(rig.deliver(ev::Start{}));
  // The Start before this is needed: Stop does nothing on an engine that was not started, so the
  // kept snapshot would not be dropped.
  ASSERT_TRUE(rig.deliver(ev::Stop{}));
  const auto before = rig.published_peers.size();
  // The counters change on purpose. If the actor still held the old snapshot, this tick would
  // publish it again and the size check would fail.
  links->answer["A"] = model::platform::PeerLinkStats{4u << 20, 4u << 20};
  ASSERT_TRUE(rig.deliver(timer(model::event::timer::Engine{})));
  EXPECT_EQ(rig.published_peers.size(), before);
}

TEST(EngineActorOutputs, EmptyAnswersClearHandshakesButLeaveOtherStatistics) {
  ActorRig rig;
  rig.actor->set_handshake_source(std::make_shared<RecordingHandshakeSource>());
  rig.actor->set_ice_source(std::make_shared<RecordingIceSource>());
  rig.actor->set_link_stats_source(std::make_shared<RecordingLinkSource>());
  auto a = peer_info("A");
  a.last_handshake_at_ms = 9;
  a.remote_endpoint = "198.18.9.9:1";
  a.tx_bytes = 3;
  std::vector<model::platform::PeerInfo> peers{a};
  // The enrich steps edit the rows in place and are called directly here, without an outcome or a
  // publish around them.
  rig.actor->enrich_last_handshake(peers);
  rig.actor->enrich_ice_status(peers);
  rig.actor->enrich_link_stats(peers);
  // Of the three preset fields only the handshake time is expected to go; the endpoint and the
  // sent bytes keep their 9.9:1 and 3.
  a.last_handshake_at_ms.reset();
  EXPECT_EQ(peers, std::vector<model::platform::PeerInfo>{a});
}

TEST(EngineActorOutputs, CommandsWithoutAChannelVanishAndBestEffortNeverWaits) {
  {
    // With no command channel at all, a command is dropped and counts as success. With a channel
    // whose receiver is gone, emit_command fails instead.
    ActorRig rig({.commands = false});
    EXPECT_TRUE(rig.run(rig.actor->emit_command(cmd::PeerClosed{kPeer})));
    rig.actor->emit_command_best_effort(cmd::PeerClosed{kPeer});
  }
  LogCapture log;
  ActorRig rig({.command_capacity = 1});
  rig.actor->emit_command_best_effort(cmd::PeerClosed{"one"});
  // The queue holds one command, so this one finds it full. The best-effort call drops it with a
  // log line and does not wait, which keeps teardown from hanging on a pump that has stopped
  // reading.
  rig.actor->emit_command_best_effort(cmd::PeerClosed{"two"});
  EXPECT_EQ(log.count("command queue full during teardown; dropping notification"), 1u);
  EXPECT_EQ(rig.sent(), (std::vector<EngineCommand>{cmd::PeerClosed{"one"}}));
  rig.commands.reset();
  rig.actor->emit_command_best_effort(cmd::PeerClosed{"three"});
  EXPECT_EQ(log.count("command receiver gone during teardown; continuing"), 1u);
}

TEST(EngineActorOutputs, PeerEventsGoToTheDriverAndThePumpWithoutWaiting) {
  ActorRig rig({.command_capacity = 1});
  auto [first_tx, first_rx] = async::channel<model::event::PeerDriverEvent>(1);
  auto [second_tx, second_rx] = async::channel<model::event::PeerDriverEvent>(1);
  rig.actor->register_peer(kPeer, std::move(first_tx));
  const model::event::PeerDriverEvent tick = d::GuardTick{};
  // One call feeds two queues, the registered driver's and the pump's, and each holds one event
  // here.
  rig.actor->forward_peer_event(kPeer, tick);
  rig.actor->forward_peer_event(kPeer, tick);  // both queues full: dropped silently
  EXPECT_EQ(first_rx.size(), 1u);
  EXPECT_EQ(rig.sent(), (std::vector<EngineCommand>{cmd::PeerDriverEvent{kPeer, tick}}));

  // Replacing the driver releases the first sender, whose queue then closes.
  rig.actor->register_peer(kPeer, std::move(second_tx));
  (void)first_rx.try_recv();
  // A queue hands out what it already holds before it reports Closed, so the tick left in it has
  // to be taken out first.
  auto closed = first_rx.try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), async::RecvError::Closed);
  rig.actor->forward_peer_event(kPeer, tick);
  EXPECT_EQ(second_rx.size(), 1u);
}

// Floods through the actor, each as its party sends it: offers and go-idles from a fresh key
// each time (keys in no map), a router's refused answers, a known peer's offers. All the keys in
// no map share one entry of the limiter, so the known peer's lines are still written; the lines
// of a window are bounded, and none shows a key.
TEST(EngineActorLogs, FloodsWriteABoundedNumberOfLinesAndAKnownPeerKeepsItsShare) {
  LogCapture log;
  // Keeps the debug lines written for single events out of the capture; with them the exact totals
  // below could not hold.
  logging::set_level(logging::Level::Info);
  const auto clock = std::make_shared<async::ManualClock>();
  // The limiter is shared by the whole process, so it is restarted to forget what earlier tests
  // logged. The manual clock holds all 8000 deliveries inside one window until the test moves it.
  logging::remote_lines().restart(clock, {});
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  cp.ids = {kPeer};
  ASSERT_TRUE(rig.deliver(EngineEvent(ev::ApplyMap{map_with_local(1)})));
  // Set after the map, so the map itself logs no error, and from here on each answer tries to
  // write one line. The answer has no commands, so thousands of events do not fill the pump's
  // queue, which nobody drains here.
  cp.answer.errors = {"the address is claimed"};
  const std::string router = "cm91dGVyLWtleS1ycnJycnJycnJycnJycnJycnJycnI=";
  int fresh = 0;
  // The counter runs on across rows, so no key repeats: the offers use 0 to 1999 and the go-idles
  // 2000 to 3999. The shared prefix lets the last loop search for all of them at once.
  const auto fresh_key = [&] { return "U1RSQU5HRVJrZXk" + std::to_string(fresh++); };
  struct Row {
    const char* party;
    std::function<EngineEvent()> event;
    const char* line;
    std::size_t written;
  };
  // The order matters. Fresh keys share one allowance of 3 lines per kind, which the offers use
  // up, so the go-idles of the same kind get 0. The router's errors are of another kind and the
  // known peer has its own entry, so each of those gets 3.
  const Row rows[] = {
      {"offers from fresh keys",
       [&] {
         return signal(model::event::signalling::Offer{fresh_key(), offer()});
       },
       "control-plane soft error", 3},
      {"go-idles from fresh keys",
       [&] { return signal(model::event::signalling::GoIdle{fresh_key()}); },
       "control-plane soft error", 0},
      {"a router's refused answers",
       [&] {
         return EngineEvent(ev::ResolvedDomain{model::event::ResolvedDomainSignal{
             {*stun::IpAddress::parse("198.18.1.1")}, "app.corp.example", router, 2, 5353}});
       },
       "resolve soft error", 3},
      {"a known peer's offers",
       [&] {
         return signal(model::event::signalling::Offer{kPeer, offer()});
       },
       "control-plane soft error", 3},
  };
  constexpr int kSent = 2'000;
  for (const auto& row : rows) {
    // Three of the rows look for the same text, so each row counts only the lines added since it
    // began.
    const auto before = log.count(row.line);
    for (int i = 0; i < kSent; ++i) ASSERT_TRUE(rig.deliver(row.event())) << row.party;
    EXPECT_EQ(log.count(row.line) - before, row.written) << row.party;
  }
  // The sum of the rows: 3 + 0 + 3 + 3.
  EXPECT_EQ(log.lines(), 9u) << log.text();
  clock->advance(10s);
  logging::remote_lines().flush();
  // Of 4000 lines from unknown keys 3 were written, which leaves 3997. The router and the known
  // peer each lost 2000 - 3 = 1997.
  EXPECT_EQ(log.count("dropped 3997 lines from senders this device does not know in the last "
                      "10 s (kinds: control-plane soft error 3997)"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("dropped 1997 lines of kind resolve soft error from router [redacted]"), 1u);
  EXPECT_EQ(log.count("dropped 1997 lines of kind control-plane soft error from peer [redacted]"),
            1u);
  // The 9 lines from the window plus the three summaries.
  EXPECT_EQ(log.lines(), 12u);
  for (const auto& key : {std::string("U1RSQU5HRVJrZXk"), kPeer, router}) {
    EXPECT_EQ(log.count(key), 0u) << key;
  }
  // Puts the shared limiter back on the system clock, so later tests do not inherit a clock that
  // stands still.
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

// Every event and command the actor may log, with credentials, peer ids, endpoints, keys and
// domains planted; none of them may show up in any line.
TEST(EngineActorLogs, PlantedSecretsNeverAppear) {
  LogCapture log;
  ActorRig rig;
  auto& cp = rig.install_control_plane();
  const std::string planted_peer = "UExBTlRFRHBlZXJrZXkwMDAwMDAwMDAwMDAwMDAwMDA=";
  auto info = peer_info(planted_peer);
  info.fqdn = "planted-host.secret.example";
  info.ip = "100.64.77.77";
  info.remote_endpoint = "198.18.77.77:51820";
  cp.answer.commands = {cmd::NotifyPeers{{info}}, cmd::PeerClosed{planted_peer}};
  // Soft error text is logged word for word, so it must not hold a planted value itself.
  cp.answer.errors = {"redacted soft error"};
  cp.ids = {planted_peer};
  cp.closing.commands = {cmd::PeerClosed{planted_peer}};

  model::netmap::MapInput map;
  map.local_peer = model::netmap::LocalPeerInput{.address = "100.64.88.88/10",
                                                 .fqdn = "planted-self.secret.example"};
  map.peers.push_back({planted_peer, {"100.64.77.77/32"}, "planted-host.secret.example", "", {}});
  model::netmap::RouteInput route;
  route.domains = {"planted-domain.secret.example"};
  route.router_key = planted_peer;
  map.routes.push_back(route);

  std::array<std::uint8_t, 32> psk;
  psk.fill(0x41);  // base64 "QUFB...", hex "4141..."
  // Start and Stop come last and in this order, since a Stop without a Start before it would skip
  // the teardown and its log lines.
  const EngineEvent events[] = {
      signal(model::event::signalling::Offer{planted_peer, offer()}),
      signal(model::event::signalling::Answer{planted_peer, offer()}),
      signal(model::event::signalling::Candidate{planted_peer,
                                                 "candidate:1 1 udp 9 198.18.66.66 4 typ host"}),
      signal(model::event::signalling::GoIdle{planted_peer}),
      ev::ApplyMap{map},
      ev::PeerActivity{planted_peer},
      ev::ResolvedDomain{
          model::event::ResolvedDomainSignal{{*stun::IpAddress::parse("198.18.55.55")},
                                             "planted-domain.secret.example",
                                             planted_peer,
                                             1,
                                             7}},
      timer(model::event::timer::PeerGuard{planted_peer}),
      worker(model::event::worker::PeerEvent{planted_peer, d::IceLost{}}),
      worker(model::event::worker::PeerCommand{
          planted_peer,
          model::event::driver_command::SetWgEndpoint{
              model::event::path_kind::Ice{}, *stun::SocketAddress::parse("198.18.22.22:51820"),
              secret::Array<32>(std::span<const std::uint8_t, 32>(psk))}}),
      ev::Platform{model::event::platform_inbound::UpdatedHostDns{
          {*stun::IpAddress::parse("198.18.44.44")}}},
      ev::Start{},
      ev::Stop{},
  };
  for (const auto& e : events) ASSERT_TRUE(rig.deliver(e));
  const auto text = log.text();
  ASSERT_NE(text.find("engine event"), std::string::npos);  // the debug lines were written
  // Fragments are used so that a shortened value is found as well. The two keys of repeated bytes
  // are each listed twice, in base64 and in hex: QUFBQUFB and 41414141 for the 0x41 key, QkJCQkJC
  // and 42424242 for the 0x42 one.
  for (const char* planted :
       {"ufragPLANTED", "pwdPLANTEDsecretvalue", "UExBTlRFRHBlZXJrZXkw", "planted-host",
        "planted-self", "planted-domain", "100.64.77.77", "100.64.88.88", "198.18.66.66",
        "198.18.55.55", "198.18.44.44", "198.18.77.77", "198.18.33.33", "198.18.22.22",
        "relay-planted", "QUFBQUFB", "41414141", "QkJCQkJC", "42424242"}) {
    EXPECT_EQ(text.find(planted), std::string::npos) << planted;
  }
}

}  // namespace
}  // namespace orvane::virarov::engine

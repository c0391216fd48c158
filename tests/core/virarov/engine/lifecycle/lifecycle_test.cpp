/*
 * Drives the engine actor through Start and Stop events and checks which stages ran, what was
 * reported around them, and how a stage failure is wrapped. Two recorders, one installed as the
 * subsystems and one as the peer-removal waiter, append to a single list, so the order between
 * them is visible. Reports are checked on separate paths: the command pump, the dispatcher and the
 * host. The later cases run OneshotPeerRemoval on a manual clock; the timed ones first wait until
 * the timer is pending and only then advance, or the deadline could be set after the jump.
 */
#include "core/virarov/engine/lifecycle/stages.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/async/manual_clock.h"
#include "tests/core/virarov/engine/actor/actor_rig.h"

namespace orvane::virarov::engine {
namespace {

using namespace std::chrono_literals;
using namespace rig;
using engine::lifecycle::StartStage;
using engine::lifecycle::StopStage;
using Kind = support::FakePlatform::CallKind;

// Records every stage and the peer-removal wait in one list, and fails the stage it is told to.
class RecordingSubsystems final : public engine::lifecycle::EngineSubsystems,
                                  public engine::lifecycle::PeerRemovalWaiter {
 public:
  boost::asio::awaitable<Result> start_stage(StartStage stage) override {
    // Logged before the failure check, so a failing stage is still in the list. Expected lists
    // therefore end at the failing stage's index plus one.
    log->push_back(engine::lifecycle::log_form(stage));
    // An empty optional compares unequal to any stage, so nothing fails unless a test sets the
    // field.
    if (fail_start == stage)
      co_return tl::unexpected(model::error::Error(model::error::Transient{"no firewall"}));
    co_return Result{};
  }
  boost::asio::awaitable<Result> stop_stage(StopStage stage) override {
    log->push_back(engine::lifecycle::log_form(stage));
    if (fail_stop == stage)
      co_return tl::unexpected(model::error::Error(model::error::ActorClosed{}));
    co_return Result{};
  }
  boost::asio::awaitable<Result> wait_removed() override {
    // A word of its own rather than a stage name, which lets the list show that the waiter was
    // asked and not stop_stage.
    log->push_back("wait_removed");
    co_return Result{};
  }
  // Shared so that two recorders can write to one list and a test can read it after the recorder
  // itself has moved into the actor.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::optional<StartStage> fail_start;
  std::optional<StopStage> fail_stop;
};

// Builds the expected log for the stages numbered from up to, but not including, to; start picks
// the enum. The casts rely on the enumerators being numbered from 0 without gaps, in the order the
// stages run.
std::vector<std::string> names(std::size_t from, std::size_t to, bool start) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) {
    out.push_back(start ? engine::lifecycle::log_form(static_cast<StartStage>(i))
                        : engine::lifecycle::log_form(static_cast<StopStage>(i)));
  }
  return out;
}

struct StageRig {
  StageRig() {
    auto owned = std::make_unique<RecordingSubsystems>();
    // Taken before the move below empties owned. The actor owns the recorder from then on, so this
    // pointer is good only while the actor keeps it.
    stages = owned.get();
    log = owned->log;
    rig.actor->set_subsystems(std::move(owned));
    // The waiter is a second, shared view of the same recorder's list.
    auto waiter = std::make_shared<RecordingSubsystems>();
    waiter->log = log;
    rig.actor->set_peer_removal(waiter);
    // These commands come out of closing the control plane, and the stop tests expect them between
    // Disconnecting and Idle.
    rig.install_control_plane().closing.commands = {cmd::PeerClosed{"peer-1"},
                                                    cmd::PeerClosed{"peer-2"}};
  }
  ActorRig rig;
  RecordingSubsystems* stages = nullptr;
  std::shared_ptr<std::vector<std::string>> log;
};

TEST(Stages, AFailedStageNamesItselfAndItsCause) {
  // The cause's message becomes the reason text, so ActorClosed shows up as "engine actor closed"
  // after the stage name.
  const auto failed = engine::lifecycle::stage_failed("CloseConnMgr", model::error::ActorClosed{});
  EXPECT_EQ(failed.message(), "lifecycle stage \"CloseConnMgr\" failed: engine actor closed");
}

TEST(Stages, StubRecordsStartAndStopInOrderWithRemovalLeftToTheWaiter) {
  ActorRig rig;
  auto stub = std::make_unique<engine::lifecycle::StubSubsystems>();
  // A plain pointer kept for reading the stub's records once the actor owns it.
  auto* recorded = stub.get();
  rig.actor->set_subsystems(std::move(stub));
  ASSERT_TRUE(rig.deliver(ev::Start{}));
  ASSERT_TRUE(rig.deliver(ev::Stop{}));
  const auto starts = engine::lifecycle::start_stages();
  EXPECT_EQ(recorded->started_stages, std::vector<StartStage>(starts.begin(), starts.end()));
  std::vector<StopStage> stops;
  for (auto s : engine::lifecycle::stop_stages()) {
    // The actor hands this stage to the peer-removal waiter, so the stub does not record it; the
    // remaining stages must match in order.
    if (s != StopStage::AwaitPeerRemoval) stops.push_back(s);
  }
  EXPECT_EQ(recorded->stopped_stages, stops);
}

TEST(Stages, StartThenStopRunEveryStageAndReportAroundThem) {
  StageRig s;
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  ASSERT_TRUE(s.rig.deliver(ev::Stop{}));
  auto want = names(0, engine::lifecycle::kStartStageCount, true);
  auto stops = names(0, engine::lifecycle::kStopStageCount, false);
  // Index 10 is the stop stage that goes to the waiter, so its word replaces the stage name here.
  // Adding or moving a stop stage ahead of it shifts this number.
  stops[10] = "wait_removed";
  want.insert(want.end(), stops.begin(), stops.end());
  EXPECT_EQ(*s.log, want);
  // Connected comes from the start. The stop then frames the peers' closing commands with
  // Disconnecting and Idle, so a reader of the pump sees Idle last.
  EXPECT_EQ(s.rig.sent(),
            (std::vector<EngineCommand>{cmd::NotifyState{SessionState::Connected},
                                        cmd::NotifyState{SessionState::Disconnecting},
                                        cmd::PeerClosed{"peer-1"}, cmd::PeerClosed{"peer-2"},
                                        cmd::NotifyState{SessionState::Idle}}));
  EXPECT_EQ(s.rig.cp->calls, (std::vector<std::string>{"diag connected_start", "diag Connected",
                                                       "diag Disconnecting", "close_all",
                                                       "diag Idle", "diag clear_tunnel"}));
  EXPECT_FALSE(s.rig.actor->started());
}

TEST(Stages, SecondStartAndStopBeforeStartDoNothing) {
  StageRig s;
  // A stop on an actor that has not started succeeds without running a stage.
  ASSERT_TRUE(s.rig.deliver(ev::Stop{}));
  EXPECT_TRUE(s.log->empty());
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  (void)s.rig.sent();
  // The list and the sent commands are emptied first, so whatever turns up after the second Start
  // could only come from it.
  s.log->clear();
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  EXPECT_TRUE(s.log->empty());
  EXPECT_TRUE(s.rig.sent().empty());
  ASSERT_TRUE(s.rig.deliver(ev::Stop{}));
  s.log->clear();
  (void)s.rig.sent();
  ASSERT_TRUE(s.rig.deliver(ev::Stop{}));
  EXPECT_TRUE(s.log->empty());
  EXPECT_TRUE(s.rig.sent().empty());
}

TEST(Stages, FailingStartStageSkipsTheRestAndReportsNothing) {
  StageRig s;
  s.stages->fail_start = StartStage::CreateFirewall;
  auto r = s.rig.deliver(ev::Start{});
  ASSERT_FALSE(r);
  // The subsystem's Transient error is not passed on as it is: its message, prefix included,
  // becomes the reason of a Lifecycle error naming the stage.
  EXPECT_EQ(r.error(), model::error::Error(
                           model::error::Lifecycle{"CreateFirewall", "transient: no firewall"}));
  EXPECT_EQ(r.error().message(),
            "lifecycle stage \"CreateFirewall\" failed: transient: no firewall");
  EXPECT_EQ(*s.log, names(0, static_cast<std::size_t>(StartStage::CreateFirewall) + 1, true));
  // A start that fails midway leaves the actor not started, and neither the pump, the dispatcher
  // nor the control plane hears of it.
  EXPECT_FALSE(s.rig.actor->started());
  EXPECT_TRUE(s.rig.sent().empty());
  EXPECT_TRUE(s.rig.dispatched.empty());
  EXPECT_TRUE(s.rig.cp->calls.empty());
}

TEST(Stages, FailingStopStageStillReportsDisconnectingThenIdleToPumpAndDispatcher) {
  StageRig s;
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  (void)s.rig.sent();
  // Drops what the start produced, so the checks below see the stop alone. The host's record is
  // not cleared, which is why Connected is expected there.
  s.rig.dispatched.clear();
  s.log->clear();
  s.stages->fail_stop = StopStage::StopDnsServer;

  auto r = s.rig.deliver(ev::Stop{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            model::error::Error(model::error::Lifecycle{"StopDnsServer", "engine actor closed"}));
  // The stages after the failing one are skipped, yet the actor ends up stopped and the closing
  // reports still go out.
  EXPECT_EQ(*s.log, names(0, static_cast<std::size_t>(StopStage::StopDnsServer) + 1, false));
  EXPECT_FALSE(s.rig.actor->started());
  EXPECT_EQ(s.rig.sent(),
            (std::vector<EngineCommand>{cmd::NotifyState{SessionState::Disconnecting},
                                        cmd::PeerClosed{"peer-1"}, cmd::PeerClosed{"peer-2"},
                                        cmd::NotifyState{SessionState::Idle}}));
  EXPECT_EQ(s.rig.dispatched, (std::vector<std::string>{"state Disconnecting", "state Idle"}));
  // And the host itself hears them, in that order, after Connected.
  ASSERT_TRUE(s.rig.host->wait_for(Kind::StateChange, 3));
  std::vector<SessionState> heard;
  for (const auto& call : s.rig.host->calls(Kind::StateChange)) heard.push_back(*call.state);
  EXPECT_EQ(heard, (std::vector<SessionState>{SessionState::Connected, SessionState::Disconnecting,
                                              SessionState::Idle}));
}

// Teardown has to finish even when nobody reads the command queue. Notifications that cannot be
// queued are logged and dropped, while the dispatcher still gets its states.
TEST(Stages, StopNeverWaitsOnAFullOrClosedPump) {
  LogCapture log;
  StageRig s;
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  // The pump stops reading with its queue full.
  std::size_t filled = 0;
  // The call sits in the loop condition, so 300 commands are emitted, which must be at least the
  // queue's capacity.
  while (s.rig.actor->emit_command_best_effort(cmd::PeerClosed{"x"}), ++filled < 300) {
  }
  ASSERT_TRUE(s.rig.deliver(ev::Stop{}));
  // The stop has four notifications to send: Disconnecting, two PeerClosed and Idle. The count is
  // a lower bound because filling the queue may log the same line.
  EXPECT_GE(log.count("command queue full during teardown; dropping notification"), 4u);
  EXPECT_EQ(s.rig.dispatched.back(), "state Idle");

  (void)s.rig.sent();
  ASSERT_TRUE(s.rig.deliver(ev::Start{}));
  // Destroys the receiving end, so the next stop meets a closed queue instead of a full one.
  s.rig.commands.reset();
  ASSERT_TRUE(s.rig.deliver(ev::Stop{})) << "a closed pump does not fail the stop";
  EXPECT_GE(log.count("command receiver gone during teardown; continuing"), 4u);
}

class OneshotPeerRemovalTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the wait ends, so it suits only waits that are already decided.
  Result wait(engine::lifecycle::OneshotPeerRemoval& waiter) {
    return runtime.block_on(waiter.wait_removed());
  }
  // Leaves the test thread free to move the clock or fire the signal while the wait is running.
  std::future<Result> wait_async(engine::lifecycle::OneshotPeerRemoval& waiter) {
    return boost::asio::co_spawn(runtime.strand(), waiter.wait_removed(), boost::asio::use_future);
  }
  // For failures this expects a Lifecycle error, since the pointer from get_if is dereferenced
  // directly.
  static std::string reason(const Result& r) {
    return r ? "" : r.error().get_if<model::error::Lifecycle>()->reason;
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{"removal-test", 1};
};

TEST_F(OneshotPeerRemovalTest, FiredSignalSucceedsOnceAndLaterWaitsAreRefused) {
  auto [waiter, signal] = engine::lifecycle::OneshotPeerRemoval::create(5s, clock);
  // Fired before anyone waits: the signal is kept for the first wait, which uses it up.
  ASSERT_TRUE(signal.send({}));
  EXPECT_TRUE(wait(*waiter));
  EXPECT_EQ(reason(wait(*waiter)), "peer removal already awaited");
}

TEST_F(OneshotPeerRemovalTest, DroppedSignalFails) {
  auto [waiter, signal] = engine::lifecycle::OneshotPeerRemoval::create(5s, clock);
  auto pending = wait_async(*waiter);
  // Once the timer is registered the wait is under way, so the signal is dropped during it and not
  // before.
  ASSERT_TRUE(clock->wait_for_pending(1));
  { auto gone = std::move(signal); }
  const auto r = pending.get();
  EXPECT_EQ(reason(r), "peer removal signal dropped");
  EXPECT_EQ(r.error().get_if<model::error::Lifecycle>()->stage, "AwaitPeerRemoval");
}

TEST_F(OneshotPeerRemovalTest, TimesOutAtTheDeadlineAndASecondWaiterQueuesBehindTheFirst) {
  auto [waiter, signal] = engine::lifecycle::OneshotPeerRemoval::create(5s, clock);
  auto first = wait_async(*waiter);
  // Makes sure the first wait holds the lock before the second is started.
  ASSERT_TRUE(clock->wait_for_pending(1));
  auto second = wait_async(*waiter);
  // One millisecond short of the 5s deadline: 4999ms must not end the wait, and the further 1ms
  // must.
  clock->advance(4999ms);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);  // still holding the lock
  clock->advance(1ms);
  EXPECT_EQ(reason(first.get()), "peer removal wait timed out");
  // The second waiter gets the lock only after the timeout, and finds the one wait already spent.
  EXPECT_EQ(reason(second.get()), "peer removal already awaited");
}

TEST_F(OneshotPeerRemovalTest, TimeoutPastTheClocksRangeWaitsWithoutADeadline) {
  auto [waiter, signal] =
      engine::lifecycle::OneshotPeerRemoval::create(std::chrono::nanoseconds::max(), clock);
  auto pending = wait_async(*waiter);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // No timer was set, because the deadline lies beyond what the clock can represent; only the
  // signal can end this wait.
  EXPECT_EQ(clock->pending(), 0u);
  ASSERT_TRUE(signal.send({}));
  EXPECT_TRUE(pending.get());
}

TEST_F(OneshotPeerRemovalTest, StopWrapsATimedOutRemovalOnceMoreForItsStage) {
  ActorRig rig;
  auto [waiter, signal] = engine::lifecycle::OneshotPeerRemoval::create(5s, clock);
  rig.actor->set_peer_removal(waiter);
  ASSERT_TRUE(rig.deliver(ev::Start{}));
  // Spawned instead of delivered, because this thread has to advance the clock while the stop is
  // waiting. The signal stays in scope throughout, or the wait would end as dropped rather than
  // timed out.
  auto stopping = boost::asio::co_spawn(rig.runtime.strand(), rig.actor->handle_stop(),
                                        boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(5s);
  const auto r = stopping.get();
  ASSERT_FALSE(r);
  // The waiter already returns a Lifecycle error for this stage, and the stop wraps that error's
  // message again, hence the repeated prefix.
  EXPECT_EQ(r.error().message(),
            "lifecycle stage \"AwaitPeerRemoval\" failed: lifecycle stage \"AwaitPeerRemoval\" "
            "failed: peer removal wait timed out");
  EXPECT_EQ(rig.dispatched.back(), "state Idle");
}

}  // namespace
}  // namespace orvane::virarov::engine

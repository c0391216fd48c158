/*
 * Drives PlatformDispatcher against fake hosts to pin down what reaches the cache, what reaches
 * the host and what a terminal dispatch reports. A notify call runs the cache hook at once and
 * queues a host callback on the fixture's scheduler, in a lane numbered by the dispatcher's lease
 * id. That scheduler has one worker, so a single callback held in GatedPlatform stalls everything
 * behind it, and a test can fill, clear or time out the queue at a known moment. Deadlines are
 * measured on a manual clock, which moves only when a test or a host callback advances it.
 */
#include "core/virarov/engine/dispatcher/platform_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::engine {
namespace {

using namespace std::chrono_literals;
using model::platform::SessionState;
using Kind = support::FakePlatform::CallKind;

// Holds the host's state callback at a gate and can throw or move the clock from inside it.
class GatedPlatform final : public model::platform::Platform {
 public:
  // Only a reference is kept, so the clock has to outlive calls into this host. The fixture
  // declares its clock first and therefore destroys it last.
  explicit GatedPlatform(async::ManualClock& clock) : clock_(clock) {}
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, model::platform::PlatformError> configure_tunnel(
      const model::platform::TunnelConfig&) override {
    return -1;
  }
  void on_policy_verified() override {}
  // The state is recorded on entry, before the gate, so wait_entered can tell that the worker is
  // inside the callback. After the gate the clock moves first and the throw comes last, so one
  // call can do both.
  void on_state_change(SessionState state) override {
    std::unique_lock lock(mutex_);
    entered_.push_back(state);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (advance_inside_ > 0s) clock_.advance(advance_inside_);
    if (throw_inside_) throw std::runtime_error("host fault");
  }
  void on_peers_update(const std::vector<model::platform::PeerInfo>&) override {}
  void on_networks_update(const std::vector<model::platform::NetworkInfo>&) override {}

  // Call this before the notify whose callback should stop at the gate; a callback that has
  // already passed it is not caught.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void throw_inside() {
    std::lock_guard lock(mutex_);
    throw_inside_ = true;
  }
  void advance_inside(async::Duration by) {
    std::lock_guard lock(mutex_);
    advance_inside_ = by;
  }
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_.size() >= n; });
  }
  std::vector<SessionState> entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  async::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionState> entered_;
  bool held_ = false;
  bool throw_inside_ = false;
  async::Duration advance_inside_{};
};

class PlatformDispatcherTest : public ::testing::Test {
 protected:
  // Dispatchers made here share the fixture's scheduler and clock, so two of them in one test
  // compete for the same queue and the same worker.
  std::pair<PlatformDispatcher, async::Task<void>> make(
      std::shared_ptr<model::platform::Platform> host,
      model::platform::PlatformCacheHooks hooks = {}) {
    return PlatformDispatcher::spawn_with_cache(runtime.executor(), std::move(host),
                                                std::move(hooks), {&scheduler, clock});
  }
  // Blocks the test thread until the coroutine ends, so it suits dispatches that need nothing more
  // from the test. Those that must be superseded or timed out midway are spawned with a future
  // instead.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  static bool wait_until(const std::function<bool()>& holds) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // The runtime outlives the scheduler: a worker finishing its last job still wakes waiters on
  // the runtime's executor.
  async::Runtime runtime{"dispatcher-test", 1};
  CallbackScheduler scheduler{1};
};

TEST_F(PlatformDispatcherTest, LeaseIdsAreConsecutive) {
  auto host = std::make_shared<support::FakePlatform>();
  auto [first, first_task] = make(host);
  auto [second, second_task] = make(host);
  // Earlier dispatchers in this process may have taken ids already, so the first id is only
  // bounded from below and the step of one is checked exactly.
  EXPECT_GE(first.lease_id(), 1u);
  EXPECT_EQ(second.lease_id(), first.lease_id() + 1);
}

TEST_F(PlatformDispatcherTest, ReportsReachCacheFirstAndHostInOrder) {
  auto host = std::make_shared<support::FakePlatform>();
  std::vector<std::string> cached;
  model::platform::PlatformCacheHooks hooks;
  hooks.state = [&](SessionState s) { cached.push_back(model::platform::log_form(s)); };
  hooks.peers = [&](const std::vector<model::platform::PeerInfo>& p) {
    cached.push_back("peers" + std::to_string(p.size()));
  };
  auto [dispatcher, task] = make(host, hooks);
  dispatcher.notify_state(SessionState::Connecting);
  dispatcher.notify_peers({model::platform::PeerInfo{}, model::platform::PeerInfo{}});
  dispatcher.notify_state(SessionState::Connected);
  // No wait is needed here, because each hook has run by the time its notify call returns.
  EXPECT_EQ(cached, (std::vector<std::string>{"Connecting", "peers2", "Connected"}));
  // The second state change is the last of the three reports, so once it has arrived the peers
  // update queued before it must have arrived too.
  ASSERT_TRUE(host->wait_for(Kind::StateChange, 2));
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].state, SessionState::Connecting);
  EXPECT_EQ(calls[1].peers.size(), 2u);
  EXPECT_EQ(calls[2].state, SessionState::Connected);
}

TEST_F(PlatformDispatcherTest, FullQueueDropsTheStateButTheCacheSawIt) {
  auto gated = std::make_shared<GatedPlatform>(*clock);
  auto [blocker, blocker_task] = make(gated);
  gated->hold();
  blocker.notify_state(SessionState::Connecting);
  ASSERT_TRUE(gated->wait_entered(1));
  // The held callback occupies the worker but is not counted as queued, so 64 updates fill the
  // queue exactly and the next dispatcher's notification finds no slot.
  for (int i = 0; i < 64; ++i) blocker.dispatch(callback::PeersUpdate{});

  auto host = std::make_shared<support::FakePlatform>();
  std::vector<SessionState> cached;
  model::platform::PlatformCacheHooks hooks;
  hooks.state = [&](SessionState s) { cached.push_back(s); };
  auto [dispatcher, task] = make(host, hooks);
  dispatcher.notify_state(SessionState::Connected);
  EXPECT_EQ(cached, std::vector<SessionState>{SessionState::Connected});
  // A refused notification leaves last_state where it was, so the cache and the dispatcher
  // disagree until a later one is accepted.
  EXPECT_EQ(dispatcher.last_state(), SessionState::Idle);

  gated->release();
  ASSERT_TRUE(wait_until([&] { return scheduler.queued() == 0; }));
  dispatcher.notify_state(SessionState::Connected);
  ASSERT_TRUE(host->wait_for(Kind::StateChange, 1));
  // One call rather than two: the dropped Connected was not kept for later, and only the second
  // notification got through.
  EXPECT_EQ(host->count(Kind::StateChange), 1u);
  EXPECT_EQ(dispatcher.last_state(), SessionState::Connected);
}

TEST_F(PlatformDispatcherTest, AdvancingTheGenerationDropsQueuedJobsAndUnwindsTheState) {
  auto gated = std::make_shared<GatedPlatform>(*clock);
  int epochs = 0;
  model::platform::PlatformCacheHooks hooks;
  hooks.new_epoch = [&] { ++epochs; };
  auto [dispatcher, task] = make(gated, hooks);
  gated->hold();
  dispatcher.notify_state(SessionState::NeedsLogin);
  ASSERT_TRUE(gated->wait_entered(1));
  for (auto s : {SessionState::Connecting, SessionState::Connected, SessionState::Disconnecting}) {
    dispatcher.notify_state(s);
  }
  EXPECT_EQ(scheduler.queued(), 3u);
  // The effect is complete when the call returns. The three waiting jobs are gone, and last_state
  // is neither Disconnecting, Connected nor Connecting but NeedsLogin, the one state whose
  // callback had begun.
  dispatcher.advance_snapshot_generation();
  EXPECT_EQ(epochs, 1);
  EXPECT_EQ(dispatcher.snapshot_generation(), 1u);
  EXPECT_EQ(scheduler.queued(), 0u);
  EXPECT_EQ(dispatcher.last_state(), SessionState::NeedsLogin);
  gated->release();
  // The host's record is final only when the lane is idle; after that, a single entry proves that
  // none of the three cleared states was delivered.
  ASSERT_TRUE(wait_until(
      [&, &dispatcher = dispatcher] { return !scheduler.lane_active(dispatcher.lease_id()); }));
  EXPECT_EQ(gated->entered(), std::vector<SessionState>{SessionState::NeedsLogin});
}

TEST_F(PlatformDispatcherTest, DroppingTheLastHandleClearsItsLaneAndEndsTheLease) {
  auto gated = std::make_shared<GatedPlatform>(*clock);
  auto made = make(gated);
  auto task = std::move(made.second);
  // An optional lets the test end this handle at a chosen point, while the copy made below keeps a
  // second hold on the same lease.
  std::optional<PlatformDispatcher> dispatcher(std::move(made.first));
  gated->hold();
  dispatcher->notify_state(SessionState::Connecting);
  ASSERT_TRUE(gated->wait_entered(1));
  dispatcher->notify_state(SessionState::Connected);
  auto copy = *dispatcher;
  dispatcher.reset();
  EXPECT_EQ(scheduler.queued(), 1u);  // a copy still holds the lease
  copy.~PlatformDispatcher();
  new (&copy) PlatformDispatcher(std::move(copy));
  EXPECT_EQ(scheduler.queued(), 0u);
  EXPECT_FALSE(task.is_finished());  // the running callback still holds the lease
  gated->release();
  // Joining would block for as long as the gate is closed, so the release has to come first.
  EXPECT_TRUE(task.join_blocking().has_value());
  EXPECT_EQ(gated->entered(), std::vector<SessionState>{SessionState::Connecting});
}

TEST_F(PlatformDispatcherTest, StoppedDeliveryFollowsTheLastState) {
  auto host = std::make_shared<support::FakePlatform>();
  auto [dispatcher, task] = make(host);
  const auto deadline = clock->now() + 5s;
  // From Idle there is nothing to stop: no reports come back and no callback is made, which the
  // later count of three calls confirms. The clock stands still in this test, so the same deadline
  // serves the second call.
  EXPECT_TRUE(run(dispatcher.dispatch_terminal_stopped(deadline)).empty());
  dispatcher.notify_state(SessionState::Connected);
  const auto reports = run(dispatcher.dispatch_terminal_stopped(deadline));
  // From Connected, stopping takes two terminal callbacks, Disconnecting and then Idle, with one
  // report for each.
  EXPECT_EQ(reports, (std::vector<TerminalDelivery>{TerminalDelivery::delivered(),
                                                    TerminalDelivery::delivered()}));
  const auto calls = host->calls(Kind::StateChange);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].state, SessionState::Disconnecting);
  EXPECT_EQ(calls[2].state, SessionState::Idle);
}

TEST_F(PlatformDispatcherTest, TerminalDeliveryReasonsOnAManualClock) {
  auto gated = std::make_shared<GatedPlatform>(*clock);
  auto [dispatcher, task] = make(gated);

  // Deadline already past: never queued.
  EXPECT_EQ(run(dispatcher.dispatch_terminal(SessionState::NeedsLogin, clock->now())),
            TerminalDelivery::not_delivered("admission deadline exceeded"));
  EXPECT_EQ(dispatcher.last_state(), SessionState::Idle);

  // Delivered, but the host took past the deadline.
  gated->advance_inside(10s);
  // The deadline is 5s ahead and the callback itself moves the clock by 10s, so it returns 5s
  // late. Lateness is judged after the callback, so the report is negative even though the host
  // did receive the state.
  EXPECT_EQ(run(dispatcher.dispatch_terminal(SessionState::NeedsLogin, clock->now() + 5s)),
            TerminalDelivery::not_delivered("delivery deadline exceeded"));
  // Without this reset the next callback would overrun its deadline as well, and the case could no
  // longer tell a throw from a late return.
  gated->advance_inside(0s);

  // The host callback throws.
  gated->throw_inside();
  EXPECT_EQ(run(dispatcher.dispatch_terminal(SessionState::Idle, clock->now() + 5s)),
            TerminalDelivery::panicked());
}

TEST_F(PlatformDispatcherTest, TerminalJobsBehindARunningCallback) {
  auto gated = std::make_shared<GatedPlatform>(*clock);
  auto [dispatcher, task] = make(gated);
  gated->hold();
  dispatcher.notify_state(SessionState::Connected);
  ASSERT_TRUE(gated->wait_entered(1));

  // The lane never settles before the deadline.
  auto settle = boost::asio::co_spawn(runtime.strand(),
                                      dispatcher.dispatch_terminal_stopped(clock->now() + 5s),
                                      boost::asio::use_future);
  // Waits until the coroutine has a timer pending. Advancing sooner could pass the deadline before
  // it starts to wait, and the call might then end for another reason.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(5s);
  // One report stands for the whole stop, which gave up before queueing its first callback.
  EXPECT_EQ(settle.get(), std::vector<TerminalDelivery>{
                              TerminalDelivery::not_delivered("lane settlement deadline exceeded")});

  // A queued terminal job is superseded by a new generation.
  auto terminal = boost::asio::co_spawn(
      runtime.strand(), dispatcher.dispatch_terminal(SessionState::NeedsLogin, clock->now() + 5s),
      boost::asio::use_future);
  // The job has to be in the queue before the generation moves; if it were created afterwards it
  // would belong to the new generation and would not be superseded.
  ASSERT_TRUE(wait_until([&] { return scheduler.queued() == 1; }));
  dispatcher.advance_snapshot_generation();
  EXPECT_EQ(terminal.get(), TerminalDelivery::not_delivered("generation superseded"));
  // The superseded NeedsLogin leaves no trace: last_state is Connected, the state the running
  // callback carries.
  EXPECT_EQ(dispatcher.last_state(), SessionState::Connected);

  // Still queued at the deadline.
  auto late = boost::asio::co_spawn(
      runtime.strand(), dispatcher.dispatch_terminal(SessionState::NeedsLogin, clock->now() + 5s),
      boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return scheduler.queued() == 1; }));
  // The clock now stands 5s after the start, so this deadline lies at 10s. The second advance
  // lands exactly on it, and reaching it is enough.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(5s);
  EXPECT_EQ(late.get(), TerminalDelivery::not_delivered("delivery deadline exceeded"));
  // The gate has no timeout, so the worker must be let out before the fixture tears down the
  // scheduler.
  gated->release();
}

TEST(PlatformDispatcherDeathTest, ExhaustedCountersStopTheProcess) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary, which
  // matters because these statements start threads. The counters forced to their maximum are
  // changed only in that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        async::Runtime runtime("death", 1);
        testing::set_next_lease_id(std::numeric_limits<std::uint64_t>::max());
        auto made = PlatformDispatcher::spawn(runtime.executor(),
                                              std::make_shared<support::FakePlatform>());
      },
      "platform dispatcher lease id exhausted");
  EXPECT_DEATH(
      {
        async::Runtime runtime("death", 1);
        CallbackScheduler scheduler(1);
        auto made = PlatformDispatcher::spawn(runtime.executor(),
                                              std::make_shared<support::FakePlatform>(),
                                              {&scheduler, nullptr});
        testing::set_snapshot_generation(made.first, std::numeric_limits<std::uint64_t>::max());
        made.first.advance_snapshot_generation();
      },
      "dispatcher snapshot generation exhausted");
}

}  // namespace
}  // namespace orvane::virarov::engine

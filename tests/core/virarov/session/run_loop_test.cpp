// The generation loop over a scripted generation body and a manual clock: retry delays, tenant
// blocks, terminal exits, stops, clean-up failures and the terminal state reports.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "core/virarov/session/session.h"
#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/async/time.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;

// One scripted generation: what it reports, and how it ends.
struct Step {
  // Sent through the dispatcher before the generation ends or starts to wait.
  std::optional<model::platform::SessionState> report;
  // Ends at once with this, or waits for a stop when empty.
  std::optional<Result> result;
  // Raises the flag that makes the loop end the run with this generation's result, even for an
  // error it would otherwise retry.
  bool cleanup_failed = false;
  // What a generation that waited for the stop ends with.
  Result after_stop;
};

// Runs real sessions whose generations are replaced by steps taken from `script`. Tests fill the
// script, start the run, move the manual clock and count the generations begun. The body captures
// `this`, so a run must be joined before the fixture is destroyed.
class RunLoop : public ::testing::Test {
 protected:
  RunLoop() : clock(std::make_shared<async::ManualClock>()) {}

  std::shared_ptr<Session> make_session() {
    SessionEnvironment env;
    env.clock = clock;
    env.random = [] { return std::uint64_t{0}; };  // the lowest jitter: half the base
    auto session = Session::new_with_platform_cache({}, {}, platform, {}, std::move(env));
    session->set_generation_body([this](GenerationContext ctx) -> asio::awaitable<Result> {
      Step step;
      {
        // The body runs on the runtime's threads while the test reads `starts`, hence the lock.
        // Its scope closes before the first co_await, so it is not held across a suspension.
        std::lock_guard lock(mutex);
        starts.push_back(clock->now());
        // With the script used up, the step keeps its defaults: no report, no result, and success
        // after a stop. A run therefore parks in its next generation until the test stops it.
        if (!script.empty()) {
          step = script.front();
          script.pop_front();
        }
      }
      if (step.report) ctx.dispatcher.notify_state(*step.report);
      if (step.cleanup_failed) *ctx.cleanup_failed = true;
      if (step.result) co_return *step.result;
      // The run's baseline goes along so that the wait can tell a new stop from the value the run
      // began with.
      auto stopping = wait_for_stop(ctx.control.subscribe_stop(), ctx.stop_baseline);
      co_await std::move(stopping);
      co_return step.after_stop;
    });
    return session;
  }

  async::Task<Result> start(const std::shared_ptr<Session>& session) {
    auto run = Session::run_owned(session);
    EXPECT_TRUE(run);
    return async::spawn(runtime.executor(), std::move(*run));
  }

  std::size_t generations() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  // Polls in real time, up to 4000 times 5 ms or about 20 s. The manual clock governs only the
  // loop's delays, not how soon the runtime's threads get to run.
  bool wait_generations(std::size_t n) {
    for (int i = 0; i < 4000; ++i) {
      if (generations() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Advances by `delay` once the loop sleeps, and checks the next generation starts then and
  // not a millisecond earlier.
  void expect_delay(async::Duration delay) {
    const auto before = generations();
    // The loop must already be asleep before the clock moves; otherwise the advance would pass
    // first and the sleep would be counted from the later time.
    ASSERT_TRUE(clock->wait_for_pending(1));
    clock->advance(delay - 1ms);
    // Real time for a generation that woke too early to show itself. For a 1000 ms delay, the
    // clock stands at 999 ms here and the count must not have changed.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(generations(), before);
    clock->advance(1ms);
    ASSERT_TRUE(wait_generations(before + 1));
  }
  std::vector<model::platform::SessionState> states() {
    std::vector<model::platform::SessionState> out;
    for (const auto& call : platform->calls(Call::StateChange)) out.push_back(*call.state);
    return out;
  }

  async::Runtime runtime{"run-loop-test", 2};
  std::shared_ptr<async::ManualClock> clock;
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
  std::mutex mutex;
  std::deque<Step> script;
  std::vector<async::SteadyTime> starts;
};

Result failed(model::error::Error e) {
  return tl::unexpected(std::move(e));
}

// The claim is made by `run_owned` itself, not when its awaitable first runs, so a stop that comes
// between the two still counts.
TEST_F(RunLoop, AStopBeforeTheFirstGenerationEndsTheRunAtOnce) {
  auto session = make_session();
  auto run = Session::run_owned(session);
  ASSERT_TRUE(run);
  // A second run is refused while the first is claimed, even before it starts.
  auto second = Session::run_owned(session);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            model::error::Error(model::error::Lifecycle{"session", "session is already running"}));
  // The input for the next run cannot be changed while a run is claimed; the same call is accepted
  // below once the run has ended.
  EXPECT_FALSE(session->set_exit_node_routing_enabled_for_next_run(true));
  session->control().stop();
  auto result = runtime.block_on(std::move(*run));
  EXPECT_TRUE(result);
  // The body was never entered, and so no state was reported either.
  EXPECT_EQ(generations(), 0u);
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(session->set_exit_node_routing_enabled_for_next_run(true));
  EXPECT_TRUE(session->next_run_inputs().exit_node_routing_enabled);
}

TEST_F(RunLoop, RetryDelaysGrowResetRestartsAndAStopCutsTheWait) {
  // Generations 1 to 3 fail with Transient, 4 with ResetConnection and 5 with Transient again; the
  // stop comes during the wait after the fifth.
  for (int i = 0; i < 3; ++i) script.push_back({{}, failed(model::error::Transient{"t"})});
  script.push_back({{}, failed(model::error::ResetConnection{"r"})});
  script.push_back({{}, failed(model::error::Transient{"t"})});
  auto session = make_session();
  auto task = start(session);
  ASSERT_TRUE(wait_generations(1));
  // With the jitter at half, the bases are 2 s, then 3.4 s and 5.78 s, each 1.7 times the last:
  // waits of 1000, 1700 and 2890 ms.
  expect_delay(1000ms);
  expect_delay(1700ms);
  expect_delay(2890ms);
  expect_delay(1000ms);  // after the Reset
  // The Reset restarted the growth: the next Retry waits 1.7 s. A network change does not cut
  // the wait; a stop does.
  ASSERT_TRUE(clock->wait_for_pending(1));
  ASSERT_TRUE(runtime.block_on(session->control().on_network_changed()));
  // Only 1 s of the 1.7 s wait has passed, so a sixth generation here would mean that the network
  // change had cut it short.
  clock->advance(1s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(generations(), 5u);
  session->control().stop();
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  // A run stopped between attempts ends in success, not with the Transient error that led to the
  // wait.
  EXPECT_TRUE(*result);
  EXPECT_EQ(generations(), 5u);
}

TEST_F(RunLoop, ATenantBlockWaitsAndShowsUntilTheRunEnds) {
  script.push_back({{},
                    failed(model::error::TenantBlocked{
                        model::platform::TenantBlockReason::Suspended, 5s, false})});
  auto session = make_session();
  auto task = start(session);
  // The block is read only once the loop sleeps, because by then it has been published and its
  // next attempt worked out.
  ASSERT_TRUE(clock->wait_for_pending(1));
  auto block = session->control().tenant_block();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->reason, model::platform::TenantBlockReason::Suspended);
  // The manual clock stands still between the loop's reading and this one, so the times can be
  // compared for equality.
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           clock->wall_now().time_since_epoch()).count();
  // A 5 s retry-after counts as 60 s; at the lowest jitter that is 30 s.
  EXPECT_EQ(block->next_attempt_epoch_ms, static_cast<std::uint64_t>(wall_ms) + 30'000);
  // One millisecond short of the 30 s; the last one, below, lets the second generation start.
  clock->advance(29'999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(generations(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(wait_generations(2));
  session->control().stop();
  ASSERT_TRUE(task.join_blocking());
  // The block is cleared when the run ends, although no generation ever connected.
  EXPECT_FALSE(session->control().tenant_block());
}

TEST_F(RunLoop, ConnectedThenStoppedReportsDisconnectingAndIdleOnce) {
  script.push_back({model::platform::SessionState::Connected, std::nullopt});
  auto session = make_session();
  auto task = start(session);
  // Waits for Connected so that the stop reaches a running generation; an earlier one could end
  // the run before anything was reported.
  ASSERT_TRUE(platform->wait_for(Call::StateChange, 1));
  session->control().stop();
  auto result = task.join_blocking();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(states(), (std::vector<model::platform::SessionState>{
                          model::platform::SessionState::Connected,
                          model::platform::SessionState::Disconnecting,
                          model::platform::SessionState::Idle}));
  EXPECT_FALSE(session->control().running());
}

// Each error must end the run by itself. Nothing advances the clock or stops the session, so a
// retry would leave the join waiting.
TEST_F(RunLoop, TerminalExitsEndTheRunAndNeedsLoginIsReported) {
  struct Case {
    model::error::Error error;
    std::optional<model::platform::SessionState> reported;
  };
  const Case cases[] = {
      {model::error::PermissionDenied{"no"}, model::platform::SessionState::NeedsLogin},
      {model::error::RegistrationRequired{"reg"}, std::nullopt},
      {model::error::SelectionStorageInvalid{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new platform for each case keeps the calls of the previous one out of `states()`. It must
    // be set before `make_session`, which hands it to the session.
    platform = std::make_shared<support::FakePlatform>();
    // Replaces the script without the lock, which is fine here because the previous case's run has
    // already been joined.
    script = {{{}, failed(c.error)}};
    auto session = make_session();
    auto result = start(session).join_blocking();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    if (c.reported) {
      ASSERT_TRUE(platform->wait_for(Call::StateChange, 1));
      EXPECT_EQ(states(), std::vector<model::platform::SessionState>{*c.reported});
    } else {
      EXPECT_TRUE(states().empty());
    }
  }
}

TEST_F(RunLoop, ACleanupFailureEndsTheRunWithItsError) {
  // Reports Connected, waits for the stop, then ends with an error and the clean-up flag raised.
  script.push_back(
      {model::platform::SessionState::Connected, std::nullopt, true,
       failed(model::error::ResetConnection{"engine actor cleanup deadline exceeded"})});
  auto session = make_session();
  auto task = start(session);
  ASSERT_TRUE(platform->wait_for(Call::StateChange, 1));
  session->control().stop();
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(
      result->error(),
      model::error::Error(model::error::ResetConnection{"engine actor cleanup deadline exceeded"}));
  // ResetConnection is normally retried, as the delay test shows; the flag is what keeps this run
  // at one generation and turns a stopped run into a failed one.
  EXPECT_EQ(generations(), 1u);
  // The terminal report still goes out.
  ASSERT_TRUE(platform->wait_for(Call::StateChange, 3));
  EXPECT_EQ(states().back(), model::platform::SessionState::Idle);
}

}  // namespace
}  // namespace orvane::virarov::session

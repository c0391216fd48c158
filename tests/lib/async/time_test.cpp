/*
 * Checks sleeps, timeouts, periodic ticks and blocking waits against a clock the test moves by
 * hand. The usual pattern is to start the waiter, wait until it has registered with the clock, and
 * then advance; advancing earlier would shift deadlines that are computed from the current time.
 * Two cases also touch the real clock or a stop request.
 */
#include "lib/async/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Sleep, WakesOnlyWhenTheManualClockReachesTheDeadline) {
  Runtime runtime("time-test", 2);
  ManualClock clock;
  const auto start = clock.now();
  auto body = [&]() -> asio::awaitable<SteadyTime> {
    co_await sleep_for(clock, 10s);
    co_return clock.now();
  };
  auto sleeper = spawn(runtime.executor(), body());
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(9s);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock.pending(), 1u);
  // 9 s + 2 s overshoots the 10 s deadline, so the sleeper wakes and reads 11 s, not 10 s.
  clock.advance(2s);
  EXPECT_EQ(sleeper.join_blocking(), start + 11s);
}

TEST(Sleep, RealClockAndPastDeadlinesComplete) {
  Runtime runtime("time-test", 1);
  ManualClock clock;
  runtime.block_on([&]() -> asio::awaitable<void> {
    // Nobody advances this clock, so a past deadline must complete by itself or block_on would
    // hang.
    co_await sleep_until(clock, clock.now() - 1s);
    co_await sleep_for(*SystemClock::shared(), 1ms);
  }());
}

TEST(Timeout, ExpiresOnlyWhenTheClockPassesTheLimit) {
  Runtime runtime("time-test", 2);
  ManualClock clock;
  auto body = [&]() -> asio::awaitable<bool> {
    auto result = co_await with_timeout(clock, 5s, [&]() -> asio::awaitable<int> {
      co_await sleep_for(clock, 1h);
      co_return 1;
    }());
    // Evaluated as soon as the timeout returns: the hour-long inner sleep must already have
    // withdrawn its registration.
    co_return !result && clock.pending() == 0;
  };
  auto slow = spawn(runtime.executor(), body());
  // Two registrations are expected, the 5 s limit and the sleep inside it.
  ASSERT_TRUE(clock.wait_for_pending(2));
  clock.advance(5s);
  EXPECT_EQ(slow.join_blocking(), true);

  auto quick =
      runtime.block_on(with_timeout(clock, 5s, []() -> asio::awaitable<int> { co_return 3; }()));
  EXPECT_EQ(quick, 3);
}

TEST(Interval, SkipsMissedTicks) {
  struct Case {
    const char* name;
    std::chrono::seconds work;  // the consumer's time between two ticks
    std::vector<int> expected;  // scheduled ticks, in seconds from the start
  };
  // With 35 s of work, tick 10 is delivered at 35 and the next slot is 40. That one is delivered
  // at 70, and since 70 is itself a slot it comes next, not 80; it is delivered at 105, which
  // leaves 110.
  const Case cases[] = {
      {"fast consumer", 0s, {0, 10, 20, 30, 40}},
      {"late by a fraction keeps the schedule", 15s, {0, 10, 20, 30, 50}},
      {"missed several: one tick, then the next due after now", 35s, {0, 10, 40, 70, 110}},
  };
  Runtime runtime("time-test", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    Interval interval(clock, 10s);
    std::vector<int> ticks;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (i > 0) clock->advance(c.work);
      // Read before the tick is spawned, because the tick moves the schedule forward on another
      // thread.
      const auto due = interval.next();
      auto tick = spawn(runtime.executor(), interval.tick());
      // A tick that is already due completes without the clock moving, so there is no registration
      // to wait for.
      if (due > clock->now()) {
        ASSERT_TRUE(clock->wait_for_pending(1));
        clock->advance_to(due);
      }
      auto when = tick.join_blocking();
      ASSERT_TRUE(when);
      ticks.push_back(static_cast<int>((*when - start) / 1s));
    }
    EXPECT_EQ(ticks, c.expected);
  }
}

TEST(BlockUntil, ThreadsWakeOnTheManualClockOrOnStop) {
  ManualClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = block_until(clock, clock.now() + 1min) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(1min);
  sleeper.join();
  EXPECT_EQ(result, 1);

  std::stop_source stop;
  // result still holds 1 from the first half, so the 0 below proves that the stopped wait returned
  // false.
  std::thread stopped([&] { result = block_until(clock, clock.now() + 1min, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_pending(1));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(result, 0);
  // A stopped wait must also withdraw its registration from the clock.
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace async

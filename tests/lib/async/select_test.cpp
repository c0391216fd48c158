#include "lib/async/select.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "lib/async/channel.h"
#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/async/time.h"
#include "lib/async/watch.h"

namespace async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Select, SourcesThatAreAlwaysReadyShareTheRoundsFairly) {
  Runtime runtime("select-test", 1);
  constexpr int kRounds = 3000;
  auto counts = runtime.block_on([]() -> asio::awaitable<std::array<int, 3>> {
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    auto [tx_c, rx_c] = channel<int>(4);
    std::array<int, 3> counts{};
    for (int round = 0; round < kRounds; ++round) {
      // Keep every source ready, so only the starting point decides.
      (void)tx_a.try_send(round);
      (void)tx_b.try_send(round);
      (void)tx_c.try_send(round);
      const auto i = co_await select(rx_a, rx_b, rx_c);
      ++counts[i];
      if (i == 0) (void)rx_a.try_recv();
      if (i == 1) (void)rx_b.try_recv();
      if (i == 2) (void)rx_c.try_recv();
    }
    co_return counts;
  }());
  // Each source expects 1000 (standard deviation about 26).
  for (int count : counts) {
    EXPECT_GT(count, kRounds / 3 - 250);
    EXPECT_LT(count, kRounds / 3 + 250);
  }
}

TEST(Select, WaitsUntilOneSourceBecomesReady) {
  Runtime runtime("select-test", 2);
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = channel<int>(1);
  auto [state, state_rx] = watch<int>(0);
  Deadline deadline(clock, clock->now() + 30s);

  // The coroutine lambda must outlive its tasks: it is what holds the captures.
  auto body = [&, &rx = rx, &state_rx = state_rx]() -> asio::awaitable<std::size_t> {
    co_return co_await select(rx, state_rx, deadline);
  };
  auto selector = [&] { return spawn(runtime.executor(), body()); };
  auto first = selector();
  ASSERT_TRUE(clock->wait_for_pending(1));
  state.send(1);
  EXPECT_EQ(first.join_blocking(), 1u);
  state_rx.mark_seen();

  auto second = selector();
  ASSERT_TRUE(clock->wait_for_pending(1));
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(second.join_blocking(), 0u);
  EXPECT_EQ(rx.try_recv(), 5);

  auto third = selector();
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(30s);
  EXPECT_EQ(third.join_blocking(), 2u);
}

// A loop that sleeps through most of its turns loses its sleep to a rival on each: the quiet
// sleep reports that as false and ends without an exception, on the manual and the real clock.
TEST(Select, ACancelledQuietSleepEndsWithoutAnException) {
  Runtime runtime("select-test", 2);
  auto manual = std::make_shared<ManualClock>();
  for (const bool real : {false, true}) {
    const Clock& clock = real ? static_cast<const Clock&>(*SystemClock::shared()) : *manual;
    asio::cancellation_signal signal;
    std::promise<std::pair<std::exception_ptr, bool>> done;
    auto strand = runtime.strand();
    asio::co_spawn(strand, sleep_until_quiet(clock, clock.now() + 1h),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool due) {
                     done.set_value({e, due});
                   }));
    if (!real) {
      ASSERT_TRUE(manual->wait_for_pending(1));
    }
    // The strand runs the sleep up to its wait before this post.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto [error, due] = done.get_future().get();
    EXPECT_FALSE(error) << (real ? "real clock" : "manual clock");
    EXPECT_FALSE(due);
  }
}

TEST(Select, AQuietDeadlineWinsWhenTheManualClockReachesIt) {
  Runtime runtime("select-test", 2);
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = channel<int>(1);
  QuietDeadline past(clock, clock->now() - 1s);
  EXPECT_TRUE(past.ready());
  QuietDeadline deadline(clock, clock->now() + 30s);
  auto body = [&, &rx = rx]() -> asio::awaitable<std::size_t> {
    co_return co_await select(rx, deadline);
  };
  auto first = spawn(runtime.executor(), body());
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(29s);
  EXPECT_FALSE(first.is_finished());
  clock->advance(1s);
  EXPECT_EQ(first.join_blocking(), 1u);
  // Losing to the channel leaves no registration behind.
  QuietDeadline later(clock, clock->now() + 30s);
  auto race = [&, &rx = rx]() -> asio::awaitable<std::size_t> {
    co_return co_await select(rx, later);
  };
  auto second = spawn(runtime.executor(), race());
  ASSERT_TRUE(clock->wait_for_pending(1));
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(second.join_blocking(), 0u);
  EXPECT_EQ(clock->pending(), 0u);
}

}  // namespace
}  // namespace async

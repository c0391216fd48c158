/*
 * Exercises a timer tied to an executor and a manually advanced clock, on one thread and without
 * real sleeping. One timer holds three coroutines until a cancel wakes them all; a second reports
 * its deadline once the shared clock gets there.
 */
#include "lib/grpc/clock_timer.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/async/manual_clock.h"

namespace {

namespace asio = boost::asio;

TEST(ClockTimerTest, ManyWaitersSleepUntilCancelledAndDeadlinesFollowTheClock) {
  asio::io_context io;
  // Runs what is ready; poll stops the context once it runs out of work.
  auto drain = [&io] {
    io.restart();
    io.poll();
  };
  auto clock = std::make_shared<async::ManualClock>();
  rpc::ClockTimer event(io.get_executor(), clock);
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await event.wait();
      ++woken;
    };
    asio::co_spawn(io, waiter, asio::detached);
  }
  // Bounded steps instead of drain, so a waiter that kept rescheduling itself could not hang the
  // test.
  for (int i = 0; i < 100; ++i) io.poll_one();
  EXPECT_EQ(woken, 0);
  event.cancel();
  drain();
  EXPECT_EQ(woken, 3);

  rpc::ClockTimer timer(io.get_executor(), clock);
  std::optional<bool> reached;
  auto deadline = [&]() -> asio::awaitable<void> {
    reached = co_await timer.wait_until(clock->now() + std::chrono::seconds(5));
  };
  asio::co_spawn(io, deadline, asio::detached);
  // Starts the coroutine before the clock moves, since it computes its deadline from now() when it
  // runs.
  drain();
  clock->advance(std::chrono::milliseconds(4999));
  drain();
  // Tests that the optional is empty: a wait that ended early with false would fail here too.
  EXPECT_FALSE(reached);
  clock->advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_EQ(reached, true);
}

}  // namespace

/*
 * Checks how a spawned task ends: with a value, with an exception, by abort, or on its own after
 * being detached. Joining turns each of the first three into a result or an error kind. Aborting
 * has to unwind the coroutine frame, which the tests observe through guards that count their own
 * destruction. A manual clock keeps tasks suspended for as long as a case needs.
 */
#include "lib/async/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "lib/async/channel.h"
#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/select.h"
#include "lib/async/time.h"

namespace async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Adds one to the counter when its scope is left, whether normally or by unwinding. The counter
// must outlive the coroutine that holds the guard.
struct Guard {
  std::atomic<int>* released;
  ~Guard() { ++*released; }
};

TEST(Task, JoinGivesTheValueOrThePanic) {
  Runtime runtime("task-test", 2);
  auto value = spawn(runtime.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(value.join_blocking(), 7);

  auto failing = spawn(runtime.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before spawn had a task to record it in.
    co_return;
  }());
  auto result = failing.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(result.error().message(), "task panicked");
  EXPECT_TRUE(result.error().panic);

  auto joined = runtime.block_on([&]() -> asio::awaitable<int> {
    // The inner task shares the outer one's executor; awaiting its join suspends the outer
    // coroutine instead of blocking a thread.
    auto inner =
        spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<int> { co_return 11; }());
    co_return (co_await inner.join()).value_or(-1);
  }());
  EXPECT_EQ(joined, 11);
}

// Each way a task can be suspended when it is aborted; its guards must run every time.
TEST(Task, AbortUnwindsRunningGuardsWhereverTheTaskWaits) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(ManualClock&, Receiver<int>&)> wait;
  };
  const Case cases[] = {
      {"manual clock sleep",
       [](ManualClock& clock, Receiver<int>&) { return sleep_for(clock, 1h); }},
      {"real clock sleep",
       [](ManualClock&, Receiver<int>&) { return sleep_for(*SystemClock::shared(), 1h); }},
      {"channel receive",
       [](ManualClock&, Receiver<int>& rx) -> asio::awaitable<void> { co_await rx.recv(); }},
      {"select over a channel and a deadline",
       [](ManualClock& clock, Receiver<int>& rx) -> asio::awaitable<void> {
         // The deadline takes shared ownership, but this clock lives on the test's stack, so the
         // deleter does nothing. The clock outlives the deadline because the task is joined first.
         Deadline deadline(std::shared_ptr<const Clock>(&clock, [](const Clock*) {}),
                           clock.now() + 1h);
         co_await select(rx, deadline);
       }},
  };
  Runtime runtime("task-test", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> released{0};
    std::atomic<bool> started{false};
    // Kept in a named variable because the captures live in the lambda object, not in the
    // coroutine frame; it must exist until the task has ended.
    auto body = [&, &rx = rx]() -> asio::awaitable<void> {
      Guard outer{&released};
      {
        Guard inner{&released};
        started = true;
        co_await c.wait(clock, rx);
      }
      ADD_FAILURE() << "the wait should not end";
    };
    auto task = spawn(runtime.executor(), body());
    while (!started) std::this_thread::yield();
    // started is set just before the wait, so the abort may come shortly before or during the
    // suspension; the outcome expected is the same.
    task.abort();
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, JoinError::Kind::Aborted);
    // Both guards must have run by the time join returns, so no polling is needed here.
    EXPECT_EQ(released, 2);
  }
}

TEST(Task, DroppingTheHandleAbortsAndDetachingDoesNot) {
  Runtime runtime("task-test", 2);
  ManualClock clock;
  std::atomic<int> released{0};
  auto body = [&]() -> asio::awaitable<void> {
    Guard guard{&released};
    co_await sleep_for(clock, 1min);
  };
  {
    // Waiting for the registration makes sure the task is suspended in its sleep when the handle
    // is destroyed at the end of the block.
    auto dropped = spawn(runtime.executor(), body());
    ASSERT_TRUE(clock.wait_for_pending(1));
  }
  auto detached = spawn(runtime.executor(), body());
  detached.detach();
  // No handle is left to join, so the counter is polled for about a second. It must stop at 1: the
  // dropped task has unwound while the detached one still sleeps.
  for (int i = 0; i < 1000 && released == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(released, 1);
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(1min);
  for (int i = 0; i < 1000 && released == 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(released, 2);
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  Runtime runtime("task-test", 1);
  auto task = spawn(runtime.executor(), []() -> asio::awaitable<int> { co_return 1; }());
  while (!task.is_finished()) std::this_thread::yield();
  // The task has already finished, so its value 1 must survive the abort rather than turn into an
  // Aborted error.
  task.abort();
  EXPECT_EQ(task.join_blocking(), 1);
}

}  // namespace
}  // namespace async

#include "core/runtime/core_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/async/thread_name.h"

namespace orvane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Seen {
  ThreadKind kind;
  std::string name;
};

Seen here() {
  return {current_thread_kind(), async::thread_name()};
}

// A gate the test opens, so jobs block without sleeping on time.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(CoreRuntimeTest, BothKindsOfThreadAreNamedAndMarked) {
  EXPECT_EQ(current_thread_kind(), ThreadKind::Other);
  const Seen worker = asio::post(core_runtime(), asio::use_future([] { return here(); })).get();
  EXPECT_EQ(worker.kind, ThreadKind::Worker);
  EXPECT_EQ(worker.name, kCoreThreadName);

  const Seen blocking =
      asio::co_spawn(core_runtime(), spawn_blocking([] { return here(); }), asio::use_future).get();
  EXPECT_EQ(blocking.kind, ThreadKind::Blocking);
  EXPECT_EQ(blocking.name, kCoreThreadName);
  EXPECT_EQ(&core_runtime(), &core_runtime());
}

// A session's loop waits in a select: a deadline raced against other sources, the losers
// cancelled on every turn. Once a thread wakes for a turn, the cancelled waits' completions and
// the continuation run on that thread, not handed across the workers. (Which worker wakes for
// the next deadline is the reactor's choice, so only each turn is checked.)
TEST(CoreRuntimeTest, ATurnOfASelectLoopStaysOnTheThreadThatWoke) {
  auto loop = []() -> asio::awaitable<int> {
    auto strand = asio::make_strand(core_runtime());
    int hops = 0;
    for (int turn = 0; turn < 40; ++turn) {
      asio::steady_timer due(strand, 1ms);
      asio::steady_timer never(strand, 1h);
      (void)co_await (due.async_wait(asio::use_awaitable) || never.async_wait(asio::use_awaitable));
      const auto woke = std::this_thread::get_id();
      co_await asio::post(strand, asio::use_awaitable);
      if (std::this_thread::get_id() != woke) ++hops;
    }
    co_return hops;
  };
  EXPECT_EQ(asio::co_spawn(core_runtime(), loop(), asio::use_future).get(), 0);
}

TEST(CoreRuntimeTest, SpawnBlockingReturnsValuesAndPassesExceptions) {
  BlockingPool pool({2, 4, 1000ms});
  auto& io = core_runtime();
  EXPECT_EQ(asio::co_spawn(io, spawn_blocking(pool, [] { return 41 + 1; }), asio::use_future).get(),
            42);
  std::atomic<bool> ran{false};
  asio::co_spawn(io, spawn_blocking(pool, [&] { ran = true; }), asio::use_future).get();
  EXPECT_TRUE(ran);
  auto failing = asio::co_spawn(
      io, spawn_blocking(pool, []() -> int { throw std::runtime_error("job failed"); }),
      asio::use_future);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(BlockingPoolTest, ThreadsAndQueueAreBounded) {
  Gate gate;
  std::atomic<int> done{0};
  {
    BlockingPool pool({2, 3, 60'000ms});
    std::latch started(2);
    const auto blocker = [&] {
      started.count_down();
      gate.opened.wait();
      ++done;
    };
    ASSERT_TRUE(pool.try_spawn(blocker));
    ASSERT_TRUE(pool.try_spawn(blocker));
    started.wait();
    EXPECT_EQ(pool.thread_count(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.try_spawn([&] { ++done; })) << i;
    EXPECT_FALSE(pool.try_spawn([&] { ++done; }));  // queue full: refused, never run
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(pool.queued(), 3u);
    gate.open.set_value();
  }  // the destructor lets queued jobs finish and joins
  EXPECT_EQ(done, 5);
}

TEST(BlockingPoolTest, RefusedJobFailsTheAwaitWithPoolFull) {
  Gate gate;
  BlockingPool pool({1, 0, 60'000ms});
  std::latch started(1);
  ASSERT_TRUE(pool.try_spawn([&] {
    started.count_down();
    gate.opened.wait();
  }));
  started.wait();
  auto refused =
      asio::co_spawn(core_runtime(), spawn_blocking(pool, [] { return 1; }), asio::use_future);
  try {
    refused.get();
    ADD_FAILURE() << "a full pool ran the job";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), pool_full_error());
  }
  gate.open.set_value();
}

TEST(BlockingPoolTest, CancelledWaitEndsAtOnceAndTheJobStillFinishes) {
  Gate gate;
  BlockingPool pool({1, 1, 60'000ms});
  std::promise<void> job_done;
  auto result_released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = result_released;
  auto body = [&, held = std::move(result_released)]() mutable {
    gate.opened.wait();
    job_done.set_value();
    return std::move(held);
  };
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto blocking = spawn_blocking(pool, std::move(body));
    auto timeout = timer.async_wait(asio::use_awaitable);
    auto winner = co_await (std::move(blocking) || std::move(timeout));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(asio::co_spawn(core_runtime(), race(), asio::use_future).get());
  gate.open.set_value();
  job_done.get_future().wait();
  // The late result is destroyed unread once the job's completion runs.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvane::runtime

#include "lib/async/hop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool inside(const asio::any_io_executor& strand) {
  const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>();
  return s != nullptr && s->running_in_this_thread();
}

// Not default-constructible and move-only, which co_spawn's own result passing cannot carry.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

TEST(Hop, BodyRunsOnTheTargetAndTheCallerResumesOnItsOwnExecutor) {
  Runtime runtime("hop-test", 2);
  auto target = runtime.strand();
  auto home = runtime.strand();
  auto caller = [](asio::any_io_executor target,
                   asio::any_io_executor home) -> asio::awaitable<int> {
    auto body = [](asio::any_io_executor target) -> asio::awaitable<Token> {
      if (!inside(target)) throw std::logic_error("body off its executor");
      co_return Token(41);
    };
    auto hopped = hop(target, body(target));
    // Resumes on `home`, where the awaiting coroutine was.
    auto token = co_await std::move(hopped);
    if (!inside(home)) co_return -1;
    co_return *token.value + 1;
  };
  EXPECT_EQ(asio::co_spawn(home, caller(target, home), asio::use_future).get(), 42);

  auto thrown = [&] {
    runtime.block_on([](asio::any_io_executor target) -> asio::awaitable<void> {
      auto body = []() -> asio::awaitable<void> {
        throw std::runtime_error("from the body");
        co_return;
      };
      auto hopped = hop(target, body());
      co_await std::move(hopped);
    }(target));
  };
  EXPECT_THROW(thrown(), std::runtime_error);
}

TEST(Hop, AbortOfTheCallerReachesTheBodyAndWaitsForItsEnd) {
  Runtime runtime("hop-test", 2);
  auto target = runtime.strand();
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(runtime.executor(), [](asio::any_io_executor target,
                                           std::shared_ptr<std::atomic<bool>> unwound,
                                           std::shared_ptr<std::atomic<bool>> waiting)
                                            -> asio::awaitable<void> {
    auto body = [](std::shared_ptr<std::atomic<bool>> unwound,
                   std::shared_ptr<std::atomic<bool>> waiting) -> asio::awaitable<void> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Mark() { flag->store(true); }
      } mark{unwound};
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      waiting->store(true);
      co_await forever.async_wait(asio::use_awaitable);
    };
    auto hopped = hop(target, body(unwound, waiting));
    co_await std::move(hopped);
  }(target, unwound, waiting));
  for (int i = 0; i < 2000 && !waiting->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waiting->load());
  task.abort();
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  // The caller resumed only after the body had unwound.
  EXPECT_TRUE(unwound->load());
}

// Callers aborted at random moments while their bodies end on another strand: the abort's
// forward can land before, during or after the body's end and the caller's resumption. Under
// the address and thread sanitizers any use of the forwarding state after its release shows.
TEST(Hop, CancellationsRacingTheBodysEndTouchNoFreedState) {
  Runtime runtime("hop-stress", 4);
  std::mt19937 random(12345);
  constexpr int kRounds = 3000;
  std::atomic<int> finished{0};
  std::atomic<unsigned> spun{0};  // a busy wait of random length before each abort
  for (int round = 0; round < kRounds; ++round) {
    auto target = runtime.strand();
    const int steps = static_cast<int>(random() % 4);
    auto task = spawn(runtime.executor(), [](asio::any_io_executor target,
                                             int steps) -> asio::awaitable<int> {
      int sum = 0;
      for (int hops = 0; hops < 3; ++hops) {
        auto body = [](int steps) -> asio::awaitable<int> {
          for (int i = 0; i < steps; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_return steps;
        };
        auto hopped = hop(target, body(steps));
        // Caught here, so that the abort's exception ends its life where it was thrown and
        // caught; the test is about the hop, not about handing exceptions to the joining thread.
        try {
          sum += co_await std::move(hopped);
        } catch (const boost::system::system_error& e) {
          co_return e.code() == asio::error::operation_aborted ? -1 : -2;
        }
      }
      co_return sum;
    }(target, steps));
    const auto spin = random() % 2000;
    for (unsigned i = 0; i < spin; ++i) spun.fetch_add(1, std::memory_order_relaxed);
    task.abort();
    auto joined = task.join_blocking();
    if (joined && *joined >= 0) {
      EXPECT_EQ(*joined, 3 * steps);
      finished.fetch_add(1);
    } else if (joined) {
      EXPECT_EQ(*joined, -1) << "round " << round;
    } else {
      // Aborted between hops, at a co_await of its own.
      EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted) << "round " << round;
    }
  }
  // Both ends happen: some callers finish before the abort, most do not.
  EXPECT_LT(finished.load(), kRounds);
}

}  // namespace
}  // namespace async

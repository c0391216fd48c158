/*
 * Checks a reader-writer lock for coroutines, and the handle that aborts a task without owning it.
 * Guards are obtained either inside spawned tasks or through block_on, which hands the guard to
 * the test thread so that the test decides when it is released. Several cases depend on a task
 * being suspended at a known point before the lock is probed or the task is aborted.
 */
#include "lib/async/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/async/oneshot.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls a flag another thread sets; the bound is generous and never the point of the test.
bool eventually(const std::function<bool()>& done) {
  // 2000 tries 5 ms apart give at least 10 s; the call after the loop catches a flag set during
  // the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(RwLock, ReadersShareAndAWriterWaitsForThemAll) {
  Runtime runtime("rwlock-test", 2);
  RwLock<int> lock(1);
  auto first = runtime.block_on(lock.read());
  auto second = runtime.block_on(lock.read());
  EXPECT_EQ(*first + *second, 2);

  std::atomic<bool> wrote{false};
  // The lambda captures nothing and takes its references as parameters, which are kept in the
  // coroutine frame. Captures would live in the temporary lambda, which is gone before the task
  // ends.
  auto writer = spawn(runtime.executor(),
                      [](RwLock<int>& lock, std::atomic<bool>& wrote) -> asio::awaitable<void> {
                        auto guard = co_await lock.write();
                        *guard = 5;
                        wrote = true;
                      }(lock, wrote));
  // Gives the writer time to queue: with two readers inside, only a waiting writer makes the
  // try_read below fail.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote);
  // A waiting writer holds back new readers.
  EXPECT_FALSE(lock.try_read().has_value());
  { auto drop = std::move(first); }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote);
  { auto drop = std::move(second); }
  ASSERT_TRUE(writer.join_blocking());
  EXPECT_TRUE(wrote);
  EXPECT_EQ(*runtime.block_on(lock.read()), 5);
}

TEST(RwLock, AnAbortedWaiterLeavesTheLockUsable) {
  Runtime runtime("rwlock-test", 2);
  RwLock<int> lock(0);
  auto reader = runtime.block_on(lock.read());
  auto writer = spawn(runtime.executor(), [](RwLock<int>& lock) -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    *guard = 9;
  }(lock));
  std::this_thread::sleep_for(20ms);
  // The writer is suspended in write() behind the reader, so the abort has to take it out of the
  // queue as well as end the task.
  writer.abort();
  auto joined = writer.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  // The aborted writer no longer holds readers back, and the value is unchanged.
  auto again = lock.try_read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 0);
  // Both read guards must go before the write below, or block_on would wait forever.
  again.reset();
  { auto drop = std::move(reader); }
  auto w = runtime.block_on(lock.write());
  *w = 3;
}

TEST(RwLock, ManyTasksKeepTheCountConsistent) {
  Runtime runtime("rwlock-test", 4);
  RwLock<int> lock(0);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(spawn(runtime.executor(),
                          [](RwLock<int>& lock, int i) -> asio::awaitable<void> {
                            // True for 0, 5, ..., 45, so 10 of the 50 tasks write, which is the
                            // final value expected.
                            if (i % 5 == 0) {
                              auto guard = co_await lock.write();
                              ++*guard;
                            } else {
                              auto guard = co_await lock.read();
                              (void)*guard;
                            }
                          }(lock, i)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  EXPECT_EQ(*runtime.block_on(lock.read()), 10);
}

TEST(AbortHandle, AbortsWithoutOwningAndOutlivesTheTask) {
  Runtime runtime("abort-test", 2);
  auto [tx, rx] = oneshot<int>();
  auto receiver = std::make_shared<OneshotReceiver<int>>(std::move(rx));
  auto task =
      spawn(runtime.executor(), [](std::shared_ptr<OneshotReceiver<int>> rx) -> asio::awaitable<int> {
        // Nothing is sent and tx stays alive in the test, so the task remains suspended here until
        // it is aborted.
        auto value = co_await rx->receive();
        co_return value ? *value : -1;
      }(receiver));
  {
    // Dropping a handle aborts nothing.
    auto dropped = task.abort_handle();
  }
  auto handle = task.abort_handle();
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  // Polled, so the handle may report the end slightly later than the join does.
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  handle.abort();  // harmless once ended
  // A handle tied to no task accepts abort as a no-op and counts as finished.
  AbortHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.is_finished());
}

}  // namespace
}  // namespace async

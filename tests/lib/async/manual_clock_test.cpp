/*
 * Checks a clock whose time a test moves by hand: a callback registered for a deadline runs during
 * the advance that reaches it, and the returned handle can withdraw it first. The first four cases
 * use one thread, so results can be checked right after a step. The last two add threads and cover
 * the hand-over between the thread that registers or cancels and the one that advances.
 */
#include "lib/async/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace async {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothTimesAndWakesDueWaitersInDeadlineOrder) {
  ManualClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.wall_now();
  std::vector<int> order;
  // The 30 s callback is registered before the 10 s one, so {10, 30} must come from sorting by
  // deadline, not from registration order.
  auto late = clock.call_at(start + 30s, [&] { order.push_back(30); });
  auto early = clock.call_at(start + 10s, [&] { order.push_back(10); });
  auto never = clock.call_at(start + 90s, [&] { order.push_back(90); });
  EXPECT_EQ(clock.pending(), 3u);

  clock.advance(5s);
  EXPECT_TRUE(order.empty());
  // 5 s + 25 s lands exactly on the later deadline, so a deadline equal to the new time counts as
  // due.
  clock.advance(25s);
  EXPECT_EQ(order, (std::vector<int>{10, 30}));
  EXPECT_EQ(clock.now(), start + 30s);
  EXPECT_EQ(clock.wall_now(), wall_start + 30s);
  EXPECT_FALSE(early.active());
  EXPECT_TRUE(never.active());
  never.cancel();
  clock.advance(1h);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(ManualClock, PastDeadlineFiresAtOnceAndNegativeStepIsRefused) {
  ManualClock clock;
  int fired = 0;
  // A deadline equal to now runs its callback inside call_at, so the handle is already inactive
  // when it comes back.
  auto registration = clock.call_at(clock.now(), [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(registration.active());
  EXPECT_THROW(clock.advance(-1s), std::invalid_argument);
  EXPECT_THROW(clock.advance_to(clock.now() - 1ns), std::invalid_argument);
}

TEST(ManualClock, WallTimeMaySetBackwardsAndObserversSeeEveryChange) {
  ManualClock clock;
  int changes = 0;
  auto observer = clock.on_change([&] { ++changes; });
  const auto steady = clock.now();
  // Setting wall time back a day is the first change and leaves steady time alone; the advance is
  // the second.
  clock.set_wall(clock.wall_now() - 24h);
  clock.advance(1s);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(clock.now(), steady + 1s);
  observer.cancel();
  clock.advance(1s);
  EXPECT_EQ(changes, 2);
}

TEST(ManualClock, DestroyedRegistrationNeverFiresAndOutlivingTheClockIsSafe) {
  ManualClock::Registration outliving;
  {
    ManualClock clock;
    bool fired = false;
    {
      auto dropped = clock.call_at(clock.now() + 1s, [&] { fired = true; });
    }
    clock.advance(2s);
    EXPECT_FALSE(fired);
    // Still pending when the clock is destroyed at the end of the block; the handle must then
    // report itself inactive.
    outliving = clock.call_at(clock.now() + 1s, [] {});
  }
  EXPECT_FALSE(outliving.active());
}

TEST(ManualClock, ThreadWaitingOnTheClockIsWokenWhenTheTestAdvances) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    std::mutex mutex;
    std::condition_variable cv;
    bool due = false;
    // The callback runs on the advancing thread. It notifies while holding the mutex, so the
    // waiter cannot return and destroy the condition variable during the call.
    auto registration = clock.call_at(clock.now() + 1min, [&] {
      std::lock_guard lock(mutex);
      due = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return due; });
    woke = true;
  });
  // Advancing before the waiter has registered would put its deadline a minute past the new time,
  // and join would hang.
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_FALSE(woke);
  clock.advance(1min);
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, CancelWaitsForARunningCallback) {
  ManualClock clock;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto registration = clock.call_at(clock.now() + 1s, [&] {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread advancer([&] { clock.advance(1s); });
  while (!inside) std::this_thread::yield();
  std::thread releaser([&] { release = true; });
  // This thread blocks here while the callback spins, which is why another thread has to set
  // release. Returning early could leave finished false.
  registration.cancel();
  EXPECT_TRUE(finished);
  releaser.join();
  advancer.join();
}

}  // namespace
}  // namespace async

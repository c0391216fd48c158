/*
 * Checks a mutex that becomes poisoned when an exception leaves a section holding it, together
 * with the wrapper that ties a value to such a mutex. A poisoned lock refuses ordinary locking by
 * throwing, until the flag is cleared explicitly.
 */
#include "lib/async/named_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace async {
namespace {

TEST(NamedMutex, ACriticalSectionLeftByAnExceptionPoisonsTheLock) {
  struct Case {
    const char* name;
    bool throws;
    bool poisoned;
  };
  const Case cases[] = {{"normal exit", false, false}, {"exception", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex<std::vector<int>> guarded("tenant block state");
    try {
      auto values = guarded.lock();
      values->push_back(1);
      if (c.throws) throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(guarded.poisoned(), c.poisoned);
    if (!c.poisoned) {
      // The temporary guard is released at the end of the statement, so the next lock does not
      // deadlock.
      EXPECT_EQ(guarded.lock()->size(), 1u);
      continue;
    }
    try {
      auto again = guarded.lock();
      ADD_FAILURE() << "a poisoned lock was taken";
    } catch (const PoisonedLock& e) {
      EXPECT_EQ(std::string(e.what()), "tenant block state");
    }
    // Taking it over keeps the flag until the owner clears it.
    EXPECT_EQ(guarded.lock_ignoring_poison()->size(), 1u);
    EXPECT_TRUE(guarded.poisoned());
    guarded.clear_poison();
    EXPECT_EQ(guarded.lock()->size(), 1u);
  }
}

TEST(NamedMutex, LockTakenWhileAnotherExceptionUnwindsDoesNotPoison) {
  NamedMutex mutex("dispatcher state");
  struct LocksInDestructor {
    NamedMutex& mutex;
    // This guard is taken while an exception is already in flight and released normally. An
    // exception that began before the lock was taken says nothing about the guarded state, so it
    // must not poison.
    ~LocksInDestructor() { auto guard = mutex.lock(); }
  };
  try {
    LocksInDestructor locker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
}

TEST(NamedMutex, ExcludesAndWaitsOnAConditionVariable) {
  Mutex<int> counter("counter", 0);
  std::condition_variable cv;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto value = counter.lock();
        ++*value;
        cv.notify_all();
      }
    });
  }
  {
    auto value = counter.lock();
    // The wait releases the mutex so the workers can go on counting, and tests the value with it
    // held again. Four threads of 1000 steps end at 4000; if they finish first, the wait returns
    // at once.
    value.lock().wait(cv, [&] { return *value == 4000; });
    EXPECT_EQ(*value, 4000);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace async

/*
 * Checks a channel that holds just the latest value. A send counts as a change when it differs
 * from the current value, and each receiver remembers separately what it has seen, so a burst
 * collapses into one change. Dropping the sender ends the waits.
 */
#include "lib/async/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace async {
namespace {

namespace asio = boost::asio;

TEST(Watch, ChangesAreValueComparedAndCoalesce) {
  struct Case {
    const char* name;
    std::vector<int> sends;
    bool changed;
    int seen;
  };
  // Each send is compared with the value before it, not with what the receiver last saw: {1, 0}
  // changes twice and counts, though it ends at the starting 0.
  const Case cases[] = {
      {"nothing sent", {}, false, 0},
      {"same value", {0}, false, 0},
      {"one change", {5}, true, 5},
      {"burst shows the latest", {1, 2, 3}, true, 3},
      {"back to the start still counts", {1, 0}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = watch<int>(0);
    for (int value : c.sends) tx.send(value);
    EXPECT_EQ(rx.has_changed(), c.changed);
    EXPECT_EQ(rx.get_and_mark_seen(), c.seen);
    EXPECT_FALSE(rx.has_changed());
  }
}

TEST(Watch, EachReceiverTracksWhatItHasSeen) {
  auto [tx, first] = watch<std::string>("a");
  auto second = tx.subscribe();
  EXPECT_TRUE(tx.send("b"));
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(first.get_and_mark_seen(), "b");
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(second.has_changed());
  // The callback's return value tells whether it changed anything, and modify passes it on.
  EXPECT_TRUE(tx.modify([](std::string& v) {
    v += "!";
    return true;
  }));
  EXPECT_FALSE(tx.modify([](std::string&) { return false; }));
  EXPECT_EQ(first.get(), "b!");
}

TEST(Watch, WaitingReceiverWakesOnceForABurstAndEndsWhenTheSenderGoes) {
  Runtime runtime("watch-test", 2);
  auto [tx, rx] = watch<int>(0);
  // The receiver is copied into the task, so its seen state is separate from the one this thread
  // waits on.
  auto waiter = spawn(runtime.executor(), [](WatchReceiver<int> rx) -> asio::awaitable<int> {
    int wakes = 0;
    while (co_await rx.changed()) ++wakes;
    co_return wakes;
  }(rx));
  // A burst before the receiver looks is one change; the final value is what it sees.
  for (int i = 1; i <= 100; ++i) tx.send(i);
  EXPECT_TRUE(rx.changed_blocking());
  EXPECT_EQ(rx.get(), 100);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.changed_blocking());
  auto wakes = waiter.join_blocking();
  ASSERT_TRUE(wakes);
  // Scheduling decides how many of the 100 sends merge, so just the bounds are fixed.
  EXPECT_GE(*wakes, 1);
  EXPECT_LE(*wakes, 100);
}

}  // namespace
}  // namespace async

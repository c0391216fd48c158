/*
 * Posts names through the file-backed notifier in one process and watches for them in another, the
 * two meeting through the same roots. The order matters there: fork the poster, start the
 * observers, then let it go, so that its post finds them watching. The in-memory notifier is held
 * to the same ending rule: once an observation is reset, its callback no longer runs.
 */
#include "host/notify/notifier.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/host/notify/memory_notifier.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::notify {
namespace {

using namespace std::chrono_literals;

// Polls up to 2000 times, 5 ms apart, so it gives up after 10 s or a little more.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(Notifier, PostsOfAnotherProcessReachObserversOfThatNameOnly) {
  support::TempDir tmp;
  HostRoots roots{tmp / "run", tmp / "state"};
  // Forked before the observers' threads start; it posts once they watch.
  auto poster = support::Child::fork([&](support::Child::Progress& progress) {
    if (!progress.await_go()) return 2;
    FileNotifier in_child(roots);
    return in_child.post("io.orvane.desktop.facts") ? 0 : 1;
  });
  FileNotifier notifier(roots);
  std::atomic<int> facts{0}, other{0};
  auto watch_facts = notifier.observe("io.orvane.desktop.facts", [&] { ++facts; });
  auto watch_other = notifier.observe("io.orvane.desktop.other", [&] { ++other; });
  ASSERT_TRUE(watch_facts && watch_other);
  poster.go();
  ASSERT_EQ(poster.wait(20s), 0);
  EXPECT_TRUE(eventually([&] { return facts.load() >= 1; }));
  EXPECT_EQ(notifier.counter("io.orvane.desktop.facts"), 1u);
  EXPECT_EQ(other.load(), 0);

  // After the observation ends, posts reach nobody.
  watch_facts.reset();
  int seen = facts.load();
  ASSERT_TRUE(notifier.post("io.orvane.desktop.facts"));
  ASSERT_TRUE(notifier.post("io.orvane.desktop.other"));
  // The other name was posted second, so waiting for it gives a stray delivery of the first time
  // to show before `seen` is compared.
  EXPECT_TRUE(eventually([&] { return other.load() >= 1; }));
  EXPECT_EQ(facts.load(), seen);
  // The counter follows posts, not deliveries: it reaches 2 though nobody observed the second.
  EXPECT_EQ(notifier.counter("io.orvane.desktop.facts"), 2u);
}

TEST(Notifier, NamesThatCannotBeOneFileAreRefused) {
  support::TempDir tmp;
  FileNotifier notifier(HostRoots{tmp / "run", tmp / "state"});
  for (auto name : {"", "..", ".hidden", "a/b", "../escape"}) {
    EXPECT_FALSE(notifier.post(name)) << name;
    EXPECT_EQ(notifier.observe(name, [] {}), nullptr) << name;
  }
}

TEST(Notifier, MemoryNotifierDeliversUntilTheObservationEnds) {
  fakes::MemoryNotifier notifier;
  int calls = 0;
  auto watch = notifier.observe("n", [&] { ++calls; });
  notifier.post("n");
  notifier.post("m");
  watch.reset();
  notifier.post("n");
  // Read without waiting, so the fake must have run the callback by the time post returns.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notifier.posts("n"), 2u);
}

}  // namespace
}  // namespace orvane::host::notify

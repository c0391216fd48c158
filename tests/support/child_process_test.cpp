#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace support {
namespace {

// A forked copy of a threaded process runs only plain bodies; one forked before the threads
// waits for the parent's word.
TEST(ChildProcess, AForkedBodyRunsWhereItCannotInheritAHeldLock) {
  auto early = Child::fork([](Child::Progress& progress) { return progress.await_go() ? 7 : 2; });
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread busy([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  });
  EXPECT_THROW(Child::fork([](Child::Progress&) { return 0; }), std::logic_error);
  auto plain = Child::fork_plain([](Child::Progress& progress) {
    progress.tick();
    return 5;
  });
  EXPECT_TRUE(plain.wait_ticks(1, 30s));
  EXPECT_EQ(plain.wait(30s), 5);
  EXPECT_TRUE(early.running());
  early.go();
  EXPECT_EQ(early.wait(30s), 7);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  busy.join();
}

}  // namespace
}  // namespace support

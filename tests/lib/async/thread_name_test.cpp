/*
 * Checks that a thread keeps its full name for logs while the system gets a form shortened to 15
 * bytes, both as a plain conversion and on a live thread.
 */
#include "lib/async/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace async {
namespace {

TEST(ThreadName, OsNamesFitInFifteenBytes) {
  struct Case {
    const char* full;
    const char* os;
  };
  // A numeric suffix outlasts the word before it: 13 letters plus "-7" make 15. Sixteen digits
  // leave no room for the word, and their first 15 remain.
  const Case cases[] = {
      {"orvane-core", "orvane-core"},
      {"orvane-connection-listener-3", "orvane-lsn-3"},
      {"orvane-platform-callbacks-12", "orvane-cb-12"},
      {"virarov-tun-reader", "virarov-tun-rd"},
      {"virarov-dataplane", "virarov-dp"},
      {"virarov-startup-reaper", "virarov-st-rp"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"averyveryverylongsingleword", "averyveryverylo"},
      {"averyveryverylongsingleword-7", "averyveryvery-7"},
      {"x-1234567890123456", "123456789012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    const auto os = os_thread_name(c.full);
    EXPECT_EQ(os, c.os);
    EXPECT_LE(os.size(), 15u);
  }
}

TEST(ThreadName, SetsTheFullNameForLogsAndTheShortOneForTheSystem) {
  // A fresh thread starts unnamed and leaves the test runner's own name alone.
  std::thread([] {
    EXPECT_EQ(thread_name(), "");
    set_thread_name("orvane-connection-listener-3");
    EXPECT_EQ(thread_name(), "orvane-connection-listener-3");
    // Fifteen bytes plus the terminating zero.
    char os[16] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    EXPECT_STREQ(os, "orvane-lsn-3");
  }).join();
}

}  // namespace
}  // namespace async

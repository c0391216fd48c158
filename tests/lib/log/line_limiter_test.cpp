#include "lib/log/line_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/async/manual_clock.h"
#include "lib/log/log.h"
#include "tests/support/log_capture.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

struct Rig {
  testing_support::LogCapture capture;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  LineLimiter limiter{clock, {.lines_per_window = 3, .window = 10s, .max_tracked = 4}};
  std::shared_ptr<spdlog::logger> log = logger("Core");

  // Writes `n` lines of `kind` from `source` through the limiter; returns how many it let by.
  int send(std::string_view source, std::string_view kind, int n) {
    int written = 0;
    for (int i = 0; i < n; ++i) {
      if (limiter.admit(log, spdlog::level::warn, source, kind)) {
        log->warn("line of {} from {}", kind, source);
        ++written;
      }
    }
    return written;
  }
};

// Each (source, kind) has its own share; what a window held back is summed up once it ends,
// and the next window starts afresh.
TEST(LineLimiter, KeepsEachSourceAndKindToItsShareAndSumsUpTheRest) {
  Rig rig;
  EXPECT_EQ(rig.send("peer-a", "offer", 10'000), 3);
  EXPECT_EQ(rig.send("peer-a", "candidate", 10'000), 3);
  EXPECT_EQ(rig.send("peer-b", "offer", 10'000), 3);
  EXPECT_EQ(rig.capture.count("dropped"), 0u);

  rig.clock->advance(9s);
  EXPECT_EQ(rig.send("peer-a", "offer", 1), 0);
  rig.clock->advance(1s);
  rig.limiter.flush();
  const auto text = rig.capture.text();
  EXPECT_NE(text.find("dropped 9998 lines of kind offer from peer peer-a in the last 10 s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropped 9997 lines of kind candidate from peer peer-a"), std::string::npos);
  EXPECT_NE(text.find("dropped 9997 lines of kind offer from peer peer-b"), std::string::npos);
  EXPECT_EQ(rig.limiter.tracked(), 0u);

  EXPECT_EQ(rig.send("peer-a", "offer", 5), 3);
  rig.clock->advance(10s);
  rig.limiter.flush();
  EXPECT_EQ(rig.capture.count("dropped 2 lines"), 1u);
  // A quiet window writes no summary.
  EXPECT_EQ(rig.send("peer-a", "offer", 1), 1);
  rig.clock->advance(10s);
  rig.limiter.flush();
  EXPECT_EQ(rig.capture.count("dropped"), 4u);
}

// Sources are the sender's choice: a flood of distinct ones fills the table to its cap and the
// rest share one entry, so neither the table nor the log grows with them.
TEST(LineLimiter, DistinctSourcesPastTheCapShareOneEntry) {
  Rig rig;
  int written = 0;
  for (int i = 0; i < 10'000; ++i) written += rig.send("peer-" + std::to_string(i), "offer", 1);
  EXPECT_EQ(rig.limiter.tracked(), 5u);
  EXPECT_EQ(written, 4 + 3);
  rig.clock->advance(10s);
  // The summaries come with the next line, without a flush.
  EXPECT_EQ(rig.send("peer-x", "offer", 1), 1);
  EXPECT_EQ(rig.capture.count("dropped 9993 lines from further peers in the last 10 s"), 1u)
      << rig.capture.text();
  EXPECT_EQ(rig.limiter.tracked(), 1u);
}

// A source is kept and shown cut and escaped: it cannot make a long or a forged line.
TEST(LineLimiter, ShowsASourceCutAndEscaped) {
  Rig rig;
  const std::string source = "evil\nWARN forged" + std::string(500, 'k');
  for (const auto& s : {source, source, source, source, source + "other tail"})
    rig.limiter.admit(rig.log, spdlog::level::warn, s, "offer");
  rig.clock->advance(10s);
  rig.limiter.flush();
  const auto text = rig.capture.text();
  EXPECT_EQ(text.find("\nWARN forged"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped 2 lines of kind offer from peer evil\\x0aWARN forged"),
            std::string::npos)
      << text;
  EXPECT_EQ(rig.capture.lines(), 1u);
  EXPECT_LT(text.size(), 160u);
}

}  // namespace
}  // namespace logging

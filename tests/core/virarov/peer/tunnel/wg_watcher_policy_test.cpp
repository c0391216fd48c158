/*
 * These tests fix when a WireGuard handshake sample is worth reporting and how handshake ages turn
 * into wall-clock times. Each table row builds one policy and feeds it samples in order, so a
 * later step sees what an earlier one stored in last_reported. The time conversions are checked
 * separately, including results that cannot be represented.
 */
#include "core/virarov/peer/tunnel/wg_watcher_policy.h"

#include <gtest/gtest.h>

namespace orvane::virarov::peer::tunnel {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

const async::WallTime kNow{std::chrono::seconds(1'800'000'000) + 123'456'789ns};

TEST(WgWatcherPolicy, Table) {
  struct Step {
    std::optional<async::WallTime> last;
    std::optional<Nanos> left;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::optional<async::WallTime> reported;
    std::vector<Step> steps;
  };
  // The time left is 210 s minus the age: a handshake 100 s old leaves 110 s, and one exactly 210
  // s old still reports 0 s. Against a reported time, 1 s newer is a repeat while 2 s newer
  // counts.
  const Case cases[] = {
      {"fresh then repeated", true, std::nullopt, {{kNow - 100s, 110s}, {kNow - 100s, {}}}},
      {"too old", true, std::nullopt, {{kNow - 300s, {}}}},
      {"disabled", false, std::nullopt, {{kNow - 100s, {}}}},
      {"no handshake", true, std::nullopt, {{std::nullopt, {}}}},
      {"in the future", true, std::nullopt, {{kNow + 1s, {}}}},
      {"exactly at the deadline", true, std::nullopt, {{kNow - 210s, 0s}}},
      {"within a second of the reported", true, kNow - 100s, {{kNow - 99s, {}}}},
      {"newer than the reported", true, kNow - 100s, {{kNow - 98s, 112s}, {kNow - 98s, {}}}},
      {"older than the reported", true, kNow - 50s, {{kNow - 100s, {}}}},
  };
  for (const auto& c : cases) {
    WgWatcherPolicy p{c.reported, c.enabled};
    for (const auto& s : c.steps) {
      const auto r = p.check(s.last, kNow);
      ASSERT_EQ(r.has_value(), s.left.has_value()) << c.name;
      if (r) {
        EXPECT_EQ(r->first, *s.last) << c.name;
        EXPECT_EQ(r->second, *s.left) << c.name;
        EXPECT_EQ(p.last_reported, s.last) << c.name;
      }
    }
  }
}

TEST(WgWatcherPolicy, HandshakeTimes) {
  EXPECT_EQ(sample_from_time_since(2s, kNow), kNow - 2s);
  EXPECT_EQ(sample_from_time_since(std::nullopt, kNow), std::nullopt);
  const std::uint64_t now_ms = 1'800'000'000'123ull;
  EXPECT_EQ(last_handshake_at_millis(2500ms, kNow), now_ms - 2500);
  EXPECT_EQ(last_handshake_at_millis(std::nullopt, kNow), std::nullopt);
  // Before the epoch, and beyond the clock's range.
  EXPECT_EQ(last_handshake_at_millis(Nanos(kNow.time_since_epoch()) + 1s, kNow), std::nullopt);
  // The result would be -2 - (2^63 - 1) ns, one below the signed 64-bit minimum.
  EXPECT_EQ(sample_from_time_since(Nanos::max(), async::WallTime{} - Nanos(2)), std::nullopt);
}

}  // namespace
}  // namespace orvane::virarov::peer::tunnel
